"""ifconfig, route, vconfig, smuxctl and sendarp inside network namespaces of the tests' own.

Every change is checked with iproute2 in the same namespace, every listing against the
/proc/net files read there and, where the formats agree, beside net-tools' ifconfig and
route run on the same namespace. The peer ends of the veth pairs stay down unless a test
needs traffic, so that no packet changes the counters between two readings.
"""
import re
import socket
import struct
import time

import pytest

from conftest import EMULATED, usage_text
from netns import NetNamespace, can_build, fake_proc

pytestmark = pytest.mark.root

QEMU_IN6 = ("qemu user emulation translates the IPv6 requests (in6_ifreq, in6_rtmsg) as the "
            "IPv4 records of the same number")
QEMU_TXQLEN = "qemu user emulation translates SIOCGIFTXQLEN/SIOCSIFTXQLEN as 16-bit values"


@pytest.fixture
def ns(qv):
    reason = can_build()
    if reason:
        pytest.skip(reason)
    n = NetNamespace(qv)
    yield n
    n.close()


def veth(ns, a, b, up_a=True):
    ns.sh(f"ip link add {a} type veth peer name {b}")
    if up_a:
        ns.sh(f"ip link set {a} up")


def link(ns, name):
    return ns.ip_json("-d", "addr", "show", "dev", name)[0]


def addresses(ns, name, family="inet"):
    return {(a["local"], a["prefixlen"], a.get("broadcast"), a.get("label"))
            for a in link(ns, name)["addr_info"] if a["family"] == family}


# ---------------------------------------------------------------- the interface display

def parse_listing(text):
    """Our ifconfig listing as {name: fields}."""
    out = {}
    for block in text.strip("\n").split("\n\n"):
        lines = block.split("\n")
        name, rest = lines[0][:15].strip(), lines[0][16:]
        f = {"encap": re.match(r"Link encap:(.*?)  ", rest).group(1), "inet6": set(), "lines": lines}
        m = re.search(r"HWaddr (\S+)", rest)
        f["hw"] = m and m.group(1)
        for line in lines[1:]:
            if m := re.match(r" {16}inet addr:(\S+) (?: Bcast:(\S+) )? Mask:(\S+)$", line):
                f["inet"] = m.groups()
            elif m := re.match(r" {10}inet6 addr: (\S+)/(\d+) Scope:(\w+)$", line):
                f["inet6"].add((m.group(1), int(m.group(2)), m.group(3)))
            elif m := re.match(r" {16}((?:[A-Z]+ )+|\[NO FLAGS\] ) MTU:(\d+)  Metric:(\d+)$", line):
                f["flags"] = m.group(1).split() if m.group(1) != "[NO FLAGS] " else []
                f["mtu"], f["metric"] = int(m.group(2)), int(m.group(3))
            elif m := re.match(r" {16}RX packets:(\d+) errors:(\d+) dropped:(\d+) overruns:(\d+) frame:(\d+)$", line):
                f["rx"] = tuple(map(int, m.groups()))
            elif m := re.match(r" {16}TX packets:(\d+) errors:(\d+) dropped:(\d+) overruns:(\d+) carrier:(\d+)$", line):
                f["tx"] = tuple(map(int, m.groups()))
            elif m := re.match(r" {16}collisions:(\d+) (?:txqueuelen:(\d+) )?$", line):
                f["collisions"], f["txqueuelen"] = int(m.group(1)), m.group(2) and int(m.group(2))
            elif m := re.match(r" {16}RX bytes:(\d+) \((\d+)\.(\d) (\w*)B\)  TX bytes:(\d+) \((\d+)\.(\d) (\w*)B\)$", line):
                f["bytes"] = (int(m.group(1)), int(m.group(5)))
                f["scaled"] = (m.group(2, 3, 4), m.group(6, 7, 8))
            else:
                raise AssertionError(f"unexpected line {line!r} in\n{block}")
        out[name] = f
    return out


def proc_net_dev(text):
    """/proc/net/dev as {name: (rx 8 fields, tx 8 fields)}."""
    out = {}
    for line in text.splitlines()[2:]:
        name, counters = line.split(":", 1)
        v = list(map(int, counters.split()))
        out[name.strip()] = v
    return out


def net_tools_listing(text):
    """net-tools' ifconfig -a as {name: fields}, the fields both listings show."""
    out = {}
    for block in text.strip("\n").split("\n\n"):
        name = block.split(":", 1)[0] if not re.match(r"^\S+: flags", block) else block.split(": flags")[0]
        m = re.search(r"flags=\d+<([^>]*)>  mtu (\d+)", block)
        f = {"flags": set(m.group(1).split(",")) - {""}, "mtu": int(m.group(2)), "inet6": set()}
        if m := re.search(r"inet (\S+)  netmask (\S+)(?:  broadcast (\S+))?", block):
            f["inet"] = (m.group(1), m.group(3), m.group(2))
        for m in re.finditer(r"inet6 (\S+)  prefixlen (\d+)  scopeid 0x\w+<(\w+)>", block):
            f["inet6"].add((m.group(1), int(m.group(2)), m.group(3).capitalize()))
        if m := re.search(r"ether (\S+)", block):
            f["hw"] = m.group(1).upper()
        if m := re.search(r"txqueuelen (\d+)", block):
            f["txqueuelen"] = int(m.group(1))
        out[name] = f
    return out


def stable(ns, *cmd):
    """Runs an applet and reads /proc/net/dev around it until no counter moved."""
    for _ in range(5):
        before = ns.read("/proc/net/dev")
        r = ns.run(*cmd)
        if ns.read("/proc/net/dev") == before:
            return r, proc_net_dev(before)
    raise AssertionError("counters kept moving")


@pytest.fixture
def display_ns(ns):
    # eth2 sorts before eth10 only when the numbers are compared by value; eth10 and eth9
    # stay down (the peers), so no packet moves the counters.
    veth(ns, "eth2", "eth10")
    veth(ns, "eth1", "eth9")
    ns.sh("ip addr add 10.1.0.1/24 brd 10.1.0.255 dev eth2;"
          "ip addr add 10.1.5.1/24 dev eth2 label eth2:1;"
          "ip addr add 172.16.0.1/16 dev eth1;"
          "ip -6 addr add fd00:1::1/64 dev eth2 nodad;"
          "ip -6 addr add fd00:2::1/80 dev eth2 nodad;"
          "ip link set eth1 mtu 1400 txqueuelen 33")
    return ns


def test_listing_all_interfaces_in_name_order_with_fields_of_the_kernel(display_ns):
    ns = display_ns
    r, dev = stable(ns, "ifconfig", "-a")
    assert r.returncode == 0 and r.stderr == ""
    ours = parse_listing(r.stdout)
    # The alias comes from SIOCGIFCONF, after the names of /proc/net/dev.
    assert list(ours) == ["eth1", "eth2", "eth2:1", "eth9", "eth10", "lo"]
    peer = net_tools_listing(ns.host("ifconfig", "-a").stdout)
    for name, f in ours.items():
        base = name.split(":")[0]
        kernel = link(ns, base)
        assert set(f["flags"]) == peer[name]["flags"], name
        assert f["mtu"] == kernel["mtu"] == peer[name]["mtu"]
        assert f["metric"] == 1
        if base != "lo":
            assert f["encap"] == "Ethernet" and f["hw"] == kernel["address"].upper() == peer[name]["hw"]
        else:
            assert f["encap"] == "Local Loopback" and f["hw"] is None
        assert f.get("inet") == peer[name].get("inet"), name
        if ":" not in name:
            assert f["inet6"] == peer[name]["inet6"]
            v = dev[name]
            assert f["rx"] == (v[1], v[2], v[3], v[4], v[5]) and f["tx"] == (v[9], v[10], v[11], v[12], v[15])
            assert f["bytes"] == (v[0], v[8]) and f["collisions"] == v[13]
        else:
            assert "rx" not in f and f["inet6"] == set()  # an alias has no counters
    assert ours["eth2"]["inet"] == ("10.1.0.1", "10.1.0.255", "255.255.255.0")
    assert ours["eth2:1"]["inet"] == ("10.1.5.1", "0.0.0.0", "255.255.255.0")
    assert ours["eth2"]["inet6"] >= {("fd00:1::1", 64, "Global"), ("fd00:2::1", 80, "Global")}
    assert ("::1", 128, "Host") in ours["lo"]["inet6"]
    assert ours["eth9"]["flags"] == ["BROADCAST", "MULTICAST"] and "inet" not in ours["eth9"]
    assert ours["eth2"]["lines"][0] == f"{'eth2':<15} Link encap:Ethernet  HWaddr {ours['eth2']['hw']}  "


def test_listing_without_a_shows_interfaces_that_are_up_and_a_named_one_even_down(display_ns):
    ns = display_ns
    r = ns.run("ifconfig", check=0)
    assert list(parse_listing(r.stdout)) == ["eth1", "eth2", "eth2:1", "lo"]
    r = ns.run("ifconfig", "eth10", check=0)
    (f,) = parse_listing(r.stdout).values()
    assert f["flags"] == ["BROADCAST", "MULTICAST"] and r.stdout.startswith("eth10 ")


SEND_FRAMES = r"""
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((sys.argv[1], 0))
s.send(b"\xff" * 6 + bytes(6) + b"\x88\xb5" + bytes(int(sys.argv[2]) - 14))
"""


def test_listing_byte_counts_scaled(ns):
    # One frame of known size out of eth2; nothing else moves on a pair without addresses.
    veth(ns, "eth2", "eth3")
    ns.host("sysctl", "-qw", "net.ipv6.conf.eth2.disable_ipv6=1", "net.ipv6.conf.eth3.disable_ipv6=1")
    ns.sh("ip link set eth3 up")
    ns.host("/usr/bin/python3", "-c", SEND_FRAMES, "eth2", "1500")
    r, dev = stable(ns, "ifconfig", "eth2")
    (f,) = parse_listing(r.stdout).values()
    tx, rx = dev["eth2"][8], dev["eth2"][0]
    assert tx >= 1500 and f["bytes"] == (rx, tx)
    assert f["scaled"][1] == (str(tx // 1024), str(tx % 1024 * 10 // 1024), "Ki")
    assert rx < 1024 and f["scaled"][0] == (str(rx), "0", "")


@pytest.mark.parametrize("args, message", [
    (["nosuch"], "ifconfig: nosuch: error fetching interface information: Device not found\n\n"),
    (["abcdefghijklmnop"], "ifconfig: interface name `abcdefghijklmnop' too long (at most 15 characters)\n"),
    (["abcdefghijklmnop", "up"], "ifconfig: interface name `abcdefghijklmnop' too long (at most 15 characters)\n"),
])
def test_display_errors(ns, args, message):
    r = ns.run("ifconfig", *args, check=1)
    assert r.stderr == message and r.stdout == ""


def test_display_from_proc_net_dev_in_each_layout(qv, tmp_path, ns):
    """The three layouts of /proc/net/dev, served by a /proc of the test's own."""
    del ns  # only makes sure namespaces can be built
    layouts = {
        2: ("Inter-|   Receive                                                |  Transmit\n"
            " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
            "    lo:    1536       3    4    5    6     7          8         9   2097152      10   11   12   13    14      15         16\n"),
        1: ("Inter-|   Receive                           |  Transmit\n"
            " face |bytes    packets errs drop fifo frame|bytes    packets errs drop fifo colls carrier\n"
            "    lo:    1536       3    4    5    6     7   2097152      10   11   12   13    14      15\n"),
        0: ("Inter-|   Receive                  |  Transmit\n"
            " face |packets errs drop fifo frame|packets errs drop fifo colls carrier\n"
            "    lo:       3    4    5    6     7      10   11   12   13    14      15\n"),
    }
    for version, text in layouts.items():
        (tmp_path / str(version)).mkdir()
        r = fake_proc(qv, tmp_path / str(version), {"net/dev": text}, "ifconfig", "lo")
        assert r.returncode == 0, r.stderr
        (f,) = parse_listing(r.stdout).values()
        assert f["rx"] == (3, 4, 5, 6, 7) and f["tx"] == (10, 11, 12, 13, 15) and f["collisions"] == 14
        if version:
            assert f["bytes"] == (1536, 2097152)
            assert f["scaled"] == (("1", "5", "Ki"), ("2", "0", "Mi"))
        else:
            assert f["bytes"] == (0, 0) and f["scaled"][0] == ("0", "0", "")
    # Without the file the list comes from SIOCGIFCONF, with no counters.
    (tmp_path / "none").mkdir()
    r = fake_proc(qv, tmp_path / "none", {}, "ifconfig")
    assert r.returncode == 0
    assert r.stderr == "ifconfig: Warning: cannot open /proc/net/dev. Limited output.: No such file or directory\n"
    (f,) = parse_listing(r.stdout).values()
    assert "rx" not in f and f["inet"][0] == "127.0.0.1"


# ---------------------------------------------------------------- ifconfig: settings

def flags_of(ns, name):
    return set(link(ns, name)["flags"])


def test_address_netmask_and_broadcast_plus_bring_the_interface_up(ns):
    veth(ns, "eth0", "eth1", up_a=False)
    ns.run("ifconfig", "eth0", "192.168.1.1", "netmask", "255.255.255.0", "broadcast", "+", check=0)
    assert addresses(ns, "eth0") == {("192.168.1.1", 24, "192.168.1.255", "eth0")}
    assert "UP" in flags_of(ns, "eth0")
    # "+" needs an address and a netmask earlier in the same command.
    r = ns.run("ifconfig", "eth0", "broadcast", "+", check=1)
    assert r.stderr == ""
    assert addresses(ns, "eth0") == {("192.168.1.1", 24, "192.168.1.255", "eth0")}
    ns.run("ifconfig", "eth0", "10.0.0.1", "netmask", "255.0.0.0", "broadcast", "10.0.0.127", check=0)
    assert addresses(ns, "eth0") == {("10.0.0.1", 8, "10.0.0.127", "eth0")}
    ns.run("ifconfig", "eth0", "default", check=0)
    assert addresses(ns, "eth0") == set()


def test_alias_address_and_alias_ending_in_dash(ns):
    veth(ns, "eth0", "eth1", up_a=False)
    ns.run("ifconfig", "eth0", "10.0.0.1", check=0)
    ns.run("ifconfig", "eth0:7", "10.4.0.2", check=0)
    assert ("10.4.0.2", 8, "10.255.255.255", "eth0:7") in addresses(ns, "eth0")
    ns.run("ifconfig", "eth0", "down", check=0)
    ns.run("ifconfig", "eth0:8-", "10.5.0.2", check=0)
    assert ("10.5.0.2", 8, "10.255.255.255", "eth0:8-") in addresses(ns, "eth0")
    assert "UP" not in flags_of(ns, "eth0")


def test_parameters_and_flags_in_word_order(ns):
    veth(ns, "eth0", "eth1")
    words = ["mtu", "1400", "promisc", "-arp", "allmulti", "hw", "ether", "0:1:2:a:B:c", "mtu", "0x500"]
    ns.run("ifconfig", "eth0", *words, check=0)
    k = link(ns, "eth0")
    assert k["mtu"] == 0x500 and k["address"] == "00:01:02:0a:0b:0c"
    assert {"PROMISC", "NOARP", "ALLMULTI", "UP"} <= set(k["flags"])
    ns.run("ifconfig", "eth0", "-promisc", "arp", "-allmulti", "-multicast", "down", check=0)
    assert set(link(ns, "eth0")["flags"]) - {"M-DOWN"} == {"BROADCAST"}
    ns.run("ifconfig", "eth0", "multicast", "up", "hw", "ether", "020304050607", check=0)
    k = link(ns, "eth0")
    assert {"MULTICAST", "UP"} <= set(k["flags"]) and k["address"] == "02:03:04:05:06:07"


@pytest.mark.skipif(EMULATED, reason=QEMU_TXQLEN)
def test_txqueuelen_set_and_listed(ns):
    veth(ns, "eth0", "eth1")
    ns.run("ifconfig", "eth0", "txqueuelen", "77", check=0)
    assert link(ns, "eth0")["txqlen"] == 77
    (f,) = parse_listing(ns.run("ifconfig", "eth0", check=0).stdout).values()
    assert f["txqueuelen"] == 77 == net_tools_listing(ns.host("ifconfig", "eth0").stdout)["eth0"]["txqueuelen"]


@pytest.mark.parametrize("words, errors, stderr", [
    (["-up"], 1, ""),
    (["-metric", "-mtu", "-down"], 3, ""),
    (["hw", "ether", "0:1:2:3:4:5:6"], 1, "ifconfig: invalid hw-addr 0:1:2:3:4:5:6\n"),
    (["hw", "ether", "0:1:2:3:4:g"], 1, "ifconfig: invalid hw-addr 0:1:2:3:4:g\n"),
    (["hw", "ether", "001:2:3:4:5:6"], 1, "ifconfig: invalid hw-addr 001:2:3:4:5:6\n"),
    (["add", "10.0.0.1/129"], 1, ""),
    (["add", "10.0.0.1/x"], 1, ""),
    (["pointopoint", "10.0.0.9"], 1, "SIOCSIFDSTADDR: Cannot assign requested address\n"),
    (["add"], 0, ""),
    (["-broadcast", "-pointopoint", "trailers", "-dynamic"], 0, ""),
])
def test_words_that_fail_count_and_change_nothing(ns, words, errors, stderr):
    veth(ns, "eth0", "eth1")
    ns.sh("ip link set eth0 address 02:00:00:00:00:01")
    before = link(ns, "eth0")
    r = ns.run("ifconfig", "eth0", *words, check=errors)
    assert r.stderr == stderr
    after = link(ns, "eth0")
    for key in ("mtu", "address", "addr_info"):
        assert after[key] == before[key]


@pytest.mark.parametrize("words", [
    ["10.0.0.1", "netmask", "255.0.0.0", "netmask", "255.0.0.0"],
    ["mtu"], ["mtu", "12x"], ["mtu", "-5"], ["metric", "99999999999"],
    ["hw", "ieee", "0:1:2:3:4:5"], ["hw", "ether"], ["broadcast"],
])
def test_usage_errors(ns, words):
    veth(ns, "eth0", "eth1")
    r = ns.run("ifconfig", "eth0", *words, check=1)
    assert r.stderr == usage_text("ifconfig")


@pytest.mark.skipif(EMULATED, reason=QEMU_IN6)
def test_ipv6_add_and_del(ns):
    veth(ns, "eth0", "eth1")
    ns.run("ifconfig", "eth0", "add", "fd00::5", check=0)
    ns.run("ifconfig", "eth0", "add", "fd00:1::6/64", check=0)
    ns.run("ifconfig", "eth0", "fd00:2::7/96", check=0)
    got = {(a, p) for a, p, _, _ in addresses(ns, "eth0", "inet6")}
    assert {("fd00::5", 0), ("fd00:1::6", 64), ("fd00:2::7", 96)} <= got
    ns.run("ifconfig", "eth0", "del", "fd00:1::6/64", "del", "fd00::5", check=0)
    got = {(a, p) for a, p, _, _ in addresses(ns, "eth0", "inet6")}
    assert ("fd00:1::6", 64) not in got and ("fd00::5", 0) not in got
    r = ns.run("ifconfig", "eth0", "del", "fd00:9::1/64", check=1)
    assert r.stderr.startswith("SIOCDIFADDR: ")
    r = ns.run("ifconfig", "nosuch0", "add", "fd00::1", check=1)
    assert r.stderr == "SIOGIFINDEX: No such device\n"


# ---------------------------------------------------------------- route

@pytest.fixture
def route_ns(ns):
    veth(ns, "eth0", "eth1")
    ns.sh("ip link set eth1 up;ip addr add 10.1.0.1/24 dev eth0;ip -6 addr add fd00::1/64 dev eth0 nodad")
    return ns


def routes(ns, *family):
    return {r["dst"]: r for r in ns.ip_json(*family, "route")}


def test_ipv4_routes_added_and_deleted(route_ns):
    ns = route_ns
    ns.run("route", "add", "-net", "10.2.0.0", "netmask", "255.255.0.0", "gw", "10.1.0.254", "metric", "5", check=0)
    ns.run("route", "add", "10.3.3.3", "dev", "eth0", check=0)
    ns.run("route", "add", "-host", "10.3.3.4", "eth0", check=0)
    ns.run("route", "add", "default", "gateway", "10.1.0.1", check=0)
    ns.run("route", "add", "-net", "10.8.0.0", "netmask", "255.255.0.0", "reject", check=0)
    ns.run("route", "add", "-net", "10.7.0.0", "netmask", "255.255.0.0", "device", "eth0",
           "mss", "1400", "window", "65536", "irtt", "30", check=0)
    got = routes(ns)
    assert got["10.2.0.0/16"]["gateway"] == "10.1.0.254" and got["10.2.0.0/16"]["metric"] == 5
    assert got["10.3.3.3"]["dev"] == "eth0" and got["10.3.3.4"]["dev"] == "eth0"
    assert got["default"]["gateway"] == "10.1.0.1" and "metric" not in got["default"]
    assert got["10.8.0.0/16"]["type"] == "unreachable"
    assert "10.7.0.0/16" in got
    detail = ns.host("ip", "route", "show", "10.7.0.0/16").stdout
    # The kernel keeps the MSS less the 40 bytes of IPv4 and TCP headers.
    assert "advmss 1360" in detail and "window 65536" in detail
    for target in (["-net", "10.2.0.0", "netmask", "255.255.0.0"], ["10.3.3.3"], ["-host", "10.3.3.4"],
                   ["default"], ["-net", "10.8.0.0", "netmask", "255.255.0.0", "reject"]):
        ns.run("route", "delete" if target[0] == "default" else "del", *target, check=0)
    assert set(routes(ns)) == {"10.1.0.0/24", "10.7.0.0/16"}
    r = ns.run("route", "del", "10.3.3.3", check=1)
    assert r.stderr == "route: SIOCDELRT: No such process\n"


@pytest.mark.parametrize("args, message", [
    (["add", "10.0.0.0", "netmask", "255.0.0.0", "gw", "10.1.0.2"], "netmask 00ffffff and host route conflict"),
    (["add", "-net", "10.0.0.0", "netmask", "255.0.255.0"], "bogus netmask 255.0.255.0"),
    (["add", "-net", "10.1.0.0", "netmask", "255.0.0.0"], "netmask and route address conflict"),
    (["add", "-net", "10.0.0.0", "gw", "default"], "gateway default is a NETWORK"),
    (["add", "-net", "10.0.0.0", "netmask", "255.0.0.0", "dev", "nosuch0"], "SIOCADDRT: No such device"),
    (["add", "-net", "10.0.0.0", "netmask", "255.0.0.0", "dev", "abcdefghijklmnop"],
     "interface name `abcdefghijklmnop' too long (at most 15 characters)"),
    (["add", "-net", "999.1.1.1"], "resolving 999.1.1.1"),
    (["add", "-net", "10.0.0.0", "netmask", "255.x"], "resolving 255.x"),
])
def test_ipv4_route_errors(route_ns, args, message):
    r = route_ns.run("route", *args, check=1)
    assert r.stderr == f"route: {message}\n"
    assert set(routes(route_ns)) == {"10.1.0.0/24"}


@pytest.mark.parametrize("args", [
    ["add"], ["flush", "10.0.0.0"], ["add", "-net"],
    ["add", "-net", "10.0.0.0", "netmask", "255.0.0.0", "netmask", "255.0.0.0"],
    ["add", "10.0.0.1", "gw", "10.1.0.2", "gw", "10.1.0.3"],
    ["add", "10.0.0.1", "eth0", "metric", "1"], ["add", "10.0.0.1", "dev", "eth0", "eth0"],
    ["add", "10.0.0.1", "metric"], ["add", "10.0.0.1", "metric", "5x"], ["add", "10.0.0.1", "metric", "32767"],
    ["add", "10.0.0.1", "mss", "63"], ["add", "10.0.0.1", "window", "127"], ["add", "10.0.0.1", "irtt", "-1"],
    ["-A", "inet7"], ["-A", "inet6", "add", "fd01::/64", "reject"],
    ["-A", "inet6", "add", "fd01::/64", "netmask", "ffff::"], ["-A", "inet6", "add", "fd01::/129"],
    ["-A", "inet6", "add", "fd01::/64", "mss", "100"], ["-x"],
])
def test_route_usage_errors(route_ns, args):
    r = route_ns.run("route", *args, check=1)
    # An unknown option (also "-1") gets the option parser's own line first.
    assert r.stderr.endswith(usage_text("route"))
    assert r.stderr == usage_text("route") or "invalid option" in r.stderr


def proc_route_rows(text):
    rows = []
    for line in text.splitlines()[1:]:
        f = line.split()
        addr = [socket.inet_ntoa(struct.pack("=I", int(x, 16))) for x in (f[1], f[2], f[7])]
        rows.append((f[0], *addr, int(f[3], 16), int(f[6])))
    return rows


def test_ipv4_listings_agree_with_proc_and_net_tools(route_ns):
    ns = route_ns
    ns.run("route", "add", "-net", "10.2.0.0", "netmask", "255.255.0.0", "gw", "10.1.0.254", "metric", "5", check=0)
    ns.run("route", "add", "10.3.3.3", "dev", "eth0", check=0)
    ns.run("route", "add", "default", "gw", "10.1.0.1", check=0)
    ns.run("route", "add", "-net", "10.8.0.0", "netmask", "255.255.0.0", "reject", check=0)
    numeric = ns.run("route", "-n", check=0).stdout
    peer = ns.host("route", "-n").stdout.splitlines()
    lines = numeric.splitlines()
    assert lines[:2] == peer[:2] == ["Kernel IP routing table",
                                      "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface"]
    # net-tools writes "-" for the parts of a rejecting route; everything else agrees.
    for ours, theirs in zip(lines[2:], peer[2:], strict=True):
        if "!" in ours:
            assert ours == "10.8.0.0        0.0.0.0         255.255.0.0     !     0      0        0 *"
        else:
            assert ours == theirs
    flags = {"10.2.0.0": "UG", "10.3.3.3": "UH", "0.0.0.0": "UG", "10.1.0.0": "U", "10.8.0.0": "!"}
    for line, (dev, dst, gw, mask, fl, metric) in zip(lines[2:], proc_route_rows(ns.read("/proc/net/route")), strict=True):
        assert line.split() == [dst, gw, mask, flags[dst], str(metric), "0", "0", dev]

    names = ns.run("route", check=0).stdout.splitlines()
    assert names[2].startswith("default         10.1.0.1        0.0.0.0         UG ")
    assert names[3].startswith("10.1.0.0        *               255.255.255.0   U ")
    ext = ns.run("route", "-n", "-e", check=0).stdout.splitlines()
    assert ext[1] == "Destination     Gateway         Genmask         Flags   MSS Window  irtt Iface"
    assert ext[2] == "0.0.0.0         10.1.0.1        0.0.0.0         UG        0 0          0 eth0"


@pytest.mark.skipif(EMULATED, reason=QEMU_IN6)
def test_ipv6_routes_added_and_deleted(route_ns):
    ns = route_ns
    ns.run("route", "-A", "inet6", "add", "fd01::/64", "gw", "fd00::2", "metric", "7", check=0)
    ns.run("route", "-A", "inet6", "add", "fd02::9", "dev", "eth0", check=0)
    ns.run("route", "-A", "inet6", "add", "fd03::/48", "mod", "dyn", "eth0", check=0)
    got = routes(ns, "-6")
    assert got["fd01::/64"]["gateway"] == "fd00::2" and got["fd01::/64"]["metric"] == 7
    assert got["fd02::9"]["dev"] == "eth0" and got["fd02::9"]["metric"] == 1
    assert got["fd03::/48"]["dev"] == "eth0"
    ns.run("route", "-A", "inet6", "del", "fd01::/64", "gw", "fd00::2", "metric", "7", check=0)
    ns.run("route", "-A", "inet6", "del", "fd02::9", "dev", "eth0", check=0)
    assert "fd01::/64" not in routes(ns, "-6") and "fd02::9" not in routes(ns, "-6")
    r = ns.run("route", "-A", "inet6", "add", "fd04::/64", "dev", "nosuch0", check=1)
    assert r.stderr == "route: SIOGIFINDEX: No such device\n"
    r = ns.run("route", "-A", "inet6", "add", "fd04::/64", "dev", "abcdefghijklmnop", check=1)
    assert "too long" in r.stderr


def test_ipv6_listing_agrees_with_proc(route_ns):
    ns = route_ns
    ns.host("ip", "-6", "route", "add", "fd01::/64", "via", "fd00::2", "metric", "7")
    for _ in range(5):  # reference counts move while the kernel works on the links
        table = ns.read("/proc/net/ipv6_route")
        lines = ns.run("route", "-A", "inet6", check=0).stdout.splitlines()
        if ns.read("/proc/net/ipv6_route") == table:
            break
    assert lines[:2] == ["Kernel IPv6 routing table",
                         f"{'Destination':<44}{'Next Hop':<40}Flags Metric Ref    Use Iface"]
    expected = []
    for line in table.splitlines():
        f = line.split()
        flags = int(f[8], 16)
        if not flags & 1:
            continue
        text = lambda h: socket.inet_ntop(socket.AF_INET6, bytes.fromhex(h))
        letters = "U" + "".join(c for bit, c in ((2, "G"), (4, "H"), (0x10000, "D"), (0x40000, "A"), (0x1000000, "C")) if flags & bit)
        expected.append(f"{text(f[0]) + '/' + str(int(f[1], 16)):<43} {text(f[4]):<39} {letters:<5} "
                        f"{int(f[5], 16) - (1 << 32) if int(f[5], 16) >= 1 << 31 else int(f[5], 16):<6} "
                        f"{int(f[6], 16):<2} {int(f[7], 16):>7} {f[9]:<8}")
    assert lines[2:] == expected
    assert any(l.startswith("fd01::/64 ") and " fd00::2 " in l and " UG " in l for l in lines)


def test_listings_from_tables_of_the_tests_own(qv, tmp_path, ns):
    del ns
    route = ("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
             "eth0\t0000000A\t00000000\t0000\t0\t0\t0\t000000FF\t0\t0\t0\n"
             "eth0\t0000010A\t0100000A\t003F\t1\t2\t3\t00FFFFFF\t1400\t5\t6\n")
    (tmp_path / "a").mkdir()
    r = fake_proc(qv, tmp_path / "a", {"net/route": route}, "route", "-n", "-e")
    assert r.returncode == 0, r.stderr
    # The route without RTF_UP is not listed; all five flag letters are.
    assert r.stdout.splitlines()[2:] == [
        "10.1.0.0        10.0.0.1        255.255.255.0   UGHRDM 1400 5          6 eth0"]
    bad = {"net/ipv6_route": "fd01000000000000000000000000000 40 "
                             "00000000000000000000000000000000 00 00000000000000000000000000000000 "
                             "00000001 00000000 00000000 00000001 eth0\n"}
    (tmp_path / "b").mkdir()
    r = fake_proc(qv, tmp_path / "b", bad, "route", "-A", "inet6")
    assert r.returncode == 1 and r.stderr == "route: fscanf\n"
    (tmp_path / "c").mkdir()
    r = fake_proc(qv, tmp_path / "c", {}, "route")
    assert r.returncode == 1 and r.stderr == "route: /proc/net/route: No such file or directory\n"


# ---------------------------------------------------------------- vconfig and smuxctl

VLAN = {"net/vlan/config": "VLAN Dev name    | VLAN ID\nName-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD\n"}
# The kernel has no 802.1Q support and no overlay request; qemu passes neither request on.
NO_VLAN = "Function not implemented" if EMULATED else "Package not installed"


def test_vconfig_without_vlan_support_fails_before_the_command(ns):
    for args in (["add", "eth0", "5"], ["bogus", "x"], ["add", "eth0", "4096"]):
        r = ns.run("vconfig", *args, check=1)
        assert r.stderr == "vconfig: open /proc/net/vlan/config: No such file or directory\n"
    assert ns.run("vconfig", "add", check=1).stderr == usage_text("vconfig")


@pytest.mark.parametrize("args, stderr", [
    (["add", "eth0", "5"], f"vconfig: socket or ioctl error for add: {NO_VLAN}\n"),
    (["ADD", "eth0", "4095"], f"vconfig: socket or ioctl error for ADD: {NO_VLAN}\n"),
    (["rem", "eth0.5"], f"vconfig: socket or ioctl error for rem: {NO_VLAN}\n"),
    (["set_flag", "eth0.5", "1"], f"vconfig: socket or ioctl error for set_flag: {NO_VLAN}\n"),
    (["set_egress_map", "eth0.5", "4294967295", "7"], f"vconfig: socket or ioctl error for set_egress_map: {NO_VLAN}\n"),
    (["Set_Ingress_Map", "eth0.5", "0", "0"], f"vconfig: socket or ioctl error for Set_Ingress_Map: {NO_VLAN}\n"),
    (["set_name_type", "vlan_plus_vid_no_pad"], f"vconfig: socket or ioctl error for set_name_type: {NO_VLAN}\n"),
    (["nfmark_to_priority", "eth0", "29"], f"vconfig: socket or ioctl error for nfmark_to_priority: {NO_VLAN}\n"),
    (["add", "abcdefghijklmnop", "5"], "vconfig: if_name >= 16 chars\n\n"),
    (["add", "eth0", "4096"], "usage"), (["add", "eth0", "-1"], "usage"), (["add", "eth0"], "usage"),
    (["set_flag", "eth0.5", "2", "1"], "usage"), (["set_flag", "eth0.5", "2"], "usage"),
    (["set_egress_map", "eth0.5", "1", "8"], "usage"), (["set_egress_map", "eth0.5", "4294967296", "1"], "usage"),
    (["nfmark_to_priority", "eth0", "30"], "usage"), (["set_name_type", "PLUS_VID"], "usage"),
    (["bogus", "eth0"], "usage"), (["rem"], "usage"),
])
def test_vconfig_arguments_with_vlan_support_present(qv, tmp_path, args, stderr):
    if can_build():
        pytest.skip(can_build())
    r = fake_proc(qv, tmp_path, VLAN, "vconfig", *args)
    assert r.returncode == 1
    assert r.stderr == (usage_text("vconfig") if stderr == "usage" else stderr)


@pytest.mark.parametrize("args, stderr", [
    (["add", "pppoe", "eth0", "smux0"], "smuxctl: socket or ioctl error for pppoe: {}\n"),
    (["add", "IPOE", "eth0", "smux0"], "smuxctl: socket or ioctl error for IPOE: {}\n"),
    (["add", "bridge", "eth0", "smux0"], "smuxctl: socket or ioctl error for bridge: {}\n"),
    (["rem", "smux0"], "smuxctl: socket or ioctl error for rem: {}\n"),
    (["add", "pppoe", "abcdefghijklmnop", "smux0"], "smuxctl: interface name `abcdefghijklmnop' too long (at most 15 characters)\n"),
    (["rem", "abcdefghijklmnop"], "smuxctl: interface name `abcdefghijklmnop' too long (at most 15 characters)\n"),
    (["add", "pppoe", "eth0"], "usage"), (["add", "pppoa", "eth0", "smux0"], "usage"),
    (["rem", "smux0", "x"], "usage"), (["del", "smux0"], "usage"), (["add"], "usage"),
])
def test_smuxctl(ns, args, stderr):
    r = ns.run("smuxctl", *args, check=1)
    # The request number is the router kernel's own: this kernel's sockets do not know it.
    err = "Function not implemented" if EMULATED else "Inappropriate ioctl for device"
    assert r.stderr == (usage_text("smuxctl") if stderr == "usage" else stderr.format(err))


# ---------------------------------------------------------------- sendarp

CAPTURE = r"""
import socket, sys, select
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0806))
s.bind((sys.argv[1], 0))
print("ready", flush=True)
r, _, _ = select.select([s], [], [], float(sys.argv[2]))
print(s.recv(2048).hex() if r else "none", flush=True)
"""


def capture(ns, device, seconds, run):
    p = ns.popen("/usr/bin/python3", "-c", CAPTURE, device, str(seconds), stdout=-1, text=True)
    assert p.stdout.readline() == "ready\n"
    result = run()
    out = p.stdout.readline().strip()
    p.wait(timeout=30)
    return result, None if out == "none" else bytes.fromhex(out)


def test_sendarp_frame_on_the_peer_end(ns):
    veth(ns, "eth0", "eth1")
    veth(ns, "src0", "src1")
    ns.sh("ip link set eth1 up;ip link set src0 address 02:11:22:33:44:55;ip addr add 10.6.0.7/24 dev src0")
    r, frame = capture(ns, "eth1", 20, lambda: ns.run("sendarp", "-s", "src0", "-d", "eth0", check=0))
    assert r.stdout == r.stderr == ""
    assert len(frame) == 60
    src_mac = bytes.fromhex("021122334455")
    fields = struct.unpack("!6s6sHHHBBH6s4s6s4s18s", frame)
    assert fields == (b"\xff" * 6, src_mac, 0x0806, 1, 0x0800, 6, 4, 1, src_mac,
                      socket.inet_aton("10.6.0.7"), bytes(6), socket.inet_aton("10.6.0.7"), bytes(18))


@pytest.mark.parametrize("args, stderr, code", [
    (["-s", "src0"], "usage", 1), (["-d", "eth0"], "usage", 1), ([], "usage", 1),
    (["-s", "src0", "-d", "nosuch0"], "", 0),    # no such destination: silent
    (["-s", "eth0", "-d", "eth0"], "", 0),       # no IPv4 address: silent
    (["-s", "abcdefghijklmnop", "-d", "eth0"], "sendarp: interface name `abcdefghijklmnop' too long (at most 15 characters)\n", 1),
])
def test_sendarp_refusals_send_nothing(ns, args, stderr, code):
    veth(ns, "eth0", "eth1")
    veth(ns, "src0", "src1")
    ns.sh("ip link set eth1 up;ip addr add 10.6.0.7/24 dev src0")
    r, frame = capture(ns, "eth1", 1, lambda: ns.run("sendarp", *args))
    assert frame is None and r.returncode == code
    assert r.stderr == (usage_text("sendarp") if stderr == "usage" else stderr)
