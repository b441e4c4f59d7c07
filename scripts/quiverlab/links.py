"""What a link is: a veth pair between two nodes' network namespaces, each end named by
the topology, with an optional VLAN and a share of packets dropped."""
import subprocess

from .util import LabError


def interfaces(topo, node):
    """(interface, addresses, the other end, vlan) of a node, in link order."""
    out = []
    for link in topo["links"]:
        a, b = link["ends"]
        for me, other in ((a, b), (b, a)):
            if me["node"] == node:
                out.append((me["ifname"], me["addresses"], f"{other['node']}:{other['ifname']}", link["vlan"]))
    return out


def connect(link, nodes):
    """Makes the link's veth pair, each end in its node's network namespace, and readies
    the ends that meet a board's card."""
    a, b = link["ends"]
    na, nb = nodes[a["node"]], nodes[b["node"]]
    r = subprocess.run(["ip", "link", "add", a["ifname"], "netns", str(na.pid()), "type", "veth",
                        "peer", "name", b["ifname"], "netns", str(nb.pid())], capture_output=True, text=True)
    if r.returncode != 0:
        raise LabError(f"link {a['node']}:{a['ifname']} - {b['node']}:{b['ifname']}: {r.stderr.strip()}")
    for (me, node), other in (((a, na), nb), ((b, nb), na)):
        end_towards(node, me["ifname"], other)


def end_towards(node, ifname, other):
    """A board's end of a link is up and carries no address of the lab's. An end that
    sends towards a board finishes checksums and segments itself: a veth hands its peer
    frames with the checksum left to the hardware and TCP segments of up to 64 KiB, and a
    board's card takes neither."""
    if node.relays_frames:
        words = ["ip", "link", "set", ifname, "up"]
    elif other.relays_frames:
        words = ["ethtool", "-K", ifname, "tx", "off", "tso", "off", "gso", "off"]
    else:
        return
    r = subprocess.run(["nsenter", "-t", str(node.pid()), "-n", "--"] + words, capture_output=True, text=True)
    if r.returncode != 0:
        raise LabError(f"{node.name}:{ifname}: {words[0]}: {r.stderr.strip()}")


def dropping(pid, ifname, percent):
    """Random drops of what arrives on an interface, at the first hook a packet meets in
    the namespace (nftables); None, or the error."""
    table = f"lab_loss_{ifname.replace('.', '_')}"
    chance = "" if percent >= 100 else f"numgen random mod 100 < {percent} "  # nft: mod 100 is 0-99
    rules = f"table inet {table}\ndelete table inet {table}\n"
    if percent > 0:
        rules += (f"table inet {table} {{\n chain pre {{\n  type filter hook prerouting priority -300;\n"
                  f"  iifname \"{ifname}\" {chance}drop\n }}\n}}\n")
    r = subprocess.run(["nsenter", "-t", str(pid), "-n", "--", "nft", "-f", "-"], input=rules,
                       capture_output=True, text=True)
    return None if r.returncode == 0 else r.stderr.strip()


def set_loss(topo, nodes, name, ifname, percent):
    """Random drops on both ends of a link; the reply to the request."""
    for link in topo["links"]:
        a, b = link["ends"]
        if (name, ifname) in ((a["node"], a["ifname"]), (b["node"], b["ifname"])):
            break
    else:
        return {"error": f"{name}:{ifname} is no end of a link"}
    for end in (a, b):
        why = nodes[end["node"]].drop(end["ifname"], percent)
        if why:
            return {"error": f"nft in {end['node']}: {why}"}
    return {"status": 0}
