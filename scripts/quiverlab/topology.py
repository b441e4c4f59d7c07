"""A topology: a TOML file of routers, hosts and links, read and checked as data before
anything runs, then shown as a table or a picture."""
import ipaddress
import os
import re
import tomllib

import limits

from . import engines
from .links import interfaces
from .util import LabError, columns

NAME = re.compile(r"^[a-z][a-z0-9-]{0,14}$")
IFNAME = re.compile(r"^[a-z][a-z0-9.]{0,14}$")
# The lab's addresses: documentation and benchmarking ranges, never a network of the machine.
LAB_RANGES = [ipaddress.ip_network(n) for n in
              ("192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24", "198.18.0.0/15", "2001:db8::/32")]


def expand_chain(topo):
    """[chain] n = N: routers r1..rN in a line, link i on 198.18.0.0/15 (i.0/24 onwards),
    each router with forwarding on and a route to every link it is not on."""
    chain = topo.pop("chain")
    n = int(chain.get("n", 50))
    if not 2 <= n <= 500:
        raise LabError(f"chain: n must be 2 to 500, not {n}")
    net = lambda i: ipaddress.ip_address("198.18.0.0") + 256 * i
    routers = topo.setdefault("routers", {})
    links = topo.setdefault("link", [])
    for i in range(1, n):
        links.append({"ends": [f"r{i}:eth1 {net(i) + 1}/24", f"r{i + 1}:eth0 {net(i) + 2}/24"]})
    for k in range(1, n + 1):
        lines = ["echo 1 > /proc/sys/net/ipv4/ip_forward"]
        for j in range(1, n):
            if j in (k - 1, k):
                continue
            gw = net(k - 1) + 1 if j < k else net(k) + 2
            lines.append(f"route add -net {net(j)} netmask 255.255.255.0 gw {gw}")
        routers.setdefault(f"r{k}", {}).setdefault("rcS", "\n".join(lines) + "\n")
    return topo


def in_lab_range(text):
    try:
        iface = ipaddress.ip_interface(text)
    except ValueError:
        raise LabError(f"`{text}' is not an address with a prefix length (198.51.100.1/24)")
    if not any(iface.ip in r for r in LAB_RANGES):
        raise LabError(f"address {text} is outside the lab's ranges (192.0.2.0/24, 198.51.100.0/24, "
                       "203.0.113.0/24, 198.18.0.0/15, 2001:db8::/32): a lab never uses the "
                       "machine's own networks")
    return iface


def vlan_support():
    """Why this kernel cannot tag frames, or None when it can."""
    if os.path.exists("/proc/net/vlan"):
        return None
    return "this kernel has no 802.1Q support (no /proc/net/vlan; CONFIG_VLAN_8021Q is not set)"


def check_router(name, r):
    """A router's settings as its kind takes them."""
    kind = r.setdefault("kind", "namespace")
    engine = engines.KINDS.get(kind)
    if engine is None:
        raise LabError(f"router {name}: kind `{kind}' is not one this lab boots ({', '.join(engines.KINDS)})")
    r.setdefault("rcS", "")
    r.setdefault("tftpd", False)
    if r["tftpd"] and engine.TFTPD_REFUSED:
        raise LabError(f"router {name}: tftpd = true {engine.TFTPD_REFUSED}")
    for key in ("acl",):
        if key in r and not isinstance(r[key], list):
            raise LabError(f"router {name}: {key} is a list of lines")
    given = [key for key in limits.KEYS if key in r]
    if given and engine.LIMITS_REFUSED:
        raise LabError(f"router {name}: {', '.join(given)}: {engine.LIMITS_REFUSED}")
    for key in given:
        try:
            r[key] = limits.parse(key, r[key])
        except ValueError as e:
            raise LabError(f"router {name}: {key}: {e}")


def check_link(n, link, routers, hosts, seen):
    ends = link.get("ends", [])
    if len(ends) != 2:
        raise LabError(f"link {n}: ends = [\"NODE:IF ADDRESS/LEN\", \"NODE:IF ADDRESS/LEN\"]")
    parsed = []
    for end in ends:
        words = end.split()
        node, _, ifname = words[0].partition(":") if words else ("", "", "")
        if node not in routers and node not in hosts:
            raise LabError(f"link {n}: `{end}' names no router or host")
        if not IFNAME.match(ifname) or (node, ifname) in seen:
            raise LabError(f"link {n}: `{end}': interface name missing, malformed or used twice")
        seen.add((node, ifname))
        parsed.append({"node": node, "ifname": ifname, "addresses": [str(in_lab_range(a)) for a in words[1:]]})
    vlan = link.get("vlan")
    if vlan is not None:
        if not isinstance(vlan, int) or not 1 <= vlan <= 4094:
            raise LabError(f"link {n}: vlan is a number from 1 to 4094")
        # Ends that tag on a kernel of their own need nothing of the machine's.
        own = all(e["node"] in routers and engines.KINDS[routers[e["node"]]["kind"]].TAGS_ITSELF for e in parsed)
        why = None if own else vlan_support()
        if why:
            raise LabError(f"link {n} ({ends[0].split()[0]} - {ends[1].split()[0]}): vlan {vlan} refused: {why}")
    return {"ends": parsed, "vlan": vlan}


def load(path, settings=()):
    """The checked topology: {routers, hosts, links}; raises LabError."""
    try:
        with open(path, "rb") as f:
            topo = tomllib.load(f)
    except OSError as e:
        raise LabError(f"cannot read {path}: {e.strerror}")
    except tomllib.TOMLDecodeError as e:
        raise LabError(f"{path}: {e}")
    for setting in settings:
        key, _, value = setting.partition("=")
        if "chain" not in topo or not value:
            raise LabError(f"--set {setting}: only a [chain] topology takes KEY=VALUE")
        topo["chain"][key] = int(value) if value.isdigit() else value
    if "chain" in topo:
        topo = expand_chain(topo)
    base = os.path.dirname(os.path.abspath(path))
    routers, hosts = topo.get("routers", {}), topo.get("hosts", {})
    for name in list(routers) + list(hosts):
        if not NAME.match(name):
            raise LabError(f"node name `{name}': lower-case letters, digits and -, at most 15")
        if name in routers and name in hosts:
            raise LabError(f"`{name}' is both a router and a host")
    for name, r in routers.items():
        check_router(name, r)
    for name, h in hosts.items():
        h.setdefault("routes", [])
        if "tftp" in h:
            h["tftp"] = os.path.join(base, h["tftp"])
            if not os.path.isdir(h["tftp"]):
                raise LabError(f"host {name}: tftp directory {h['tftp']} does not exist")
    seen = set()
    links = [check_link(n, link, routers, hosts, seen) for n, link in enumerate(topo.get("link", []), 1)]
    if not routers:
        raise LabError(f"{path}: no routers")
    return {"routers": routers, "hosts": hosts, "links": links}


def engines_of(topo):
    """The engines the topology's routers need, each once."""
    return list(dict.fromkeys(engines.KINDS[r["kind"]] for r in topo["routers"].values()))


def table(topo):
    rows = [("NODE", "KIND", "INTERFACE", "ADDRESS", "LINK")]
    for node in list(topo["hosts"]) + list(topo["routers"]):
        kind = topo["routers"][node]["kind"] if node in topo["routers"] else "host"
        for ifname, addrs, other, vlan in interfaces(topo, node) or [("-", [], "-", None)]:
            shown = f"{ifname}.{vlan}" if vlan else ifname
            rows.append((node, kind, shown, " ".join(addrs) or "-", other))
    return columns(rows)


def graph(topo):
    """The topology in Graphviz's language."""
    q = lambda s: '"' + s.replace('"', r'\"') + '"'
    out = ["graph lab {", '  graph [rankdir=LR, ranksep=2.4, fontname="Helvetica"];',
           '  node [fontname="Helvetica", margin="0.2,0.1"];',
           '  edge [fontname="Helvetica", fontsize=9, labeldistance=5, labelangle=20];']
    for name, r in topo["routers"].items():
        out.append(f"  {q(name)} [shape=box, style=rounded, label={q(name + chr(10) + r['kind'])}];")
    for name in topo["hosts"]:
        out.append(f"  {q(name)} [shape=ellipse, label={q(name + chr(10) + 'host')}];")
    for link in topo["links"]:
        a, b = link["ends"]
        label = lambda e: e["ifname"] + "".join("\n" + x for x in e["addresses"])
        extra = f", label={q('vlan ' + str(link['vlan']))}" if link["vlan"] else ""
        out.append(f"  {q(a['node'])} -- {q(b['node'])} [taillabel={q(label(a))}, "
                   f"headlabel={q(label(b))}{extra}];")
    return "\n".join(out) + "\n}\n"
