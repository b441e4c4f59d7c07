"""scripts/lab on lab/line-board.toml: r2 and r3 are emulated MIPS boards (qemu's Malta
machine with the board's kernel and the MIPS build as its whole user space), r1 a router
in namespaces, mgmt a host with Debian's tftpd-hpa, rsyslog and iputils ping.

The boards' cards reach the links' veth ends through the lab's relay, and the r2-r3 link
is an 802.1Q trunk carrying VLAN 10, tagged by the boards' own kernels (the machine's
has no 802.1Q). One lab, booted by root, serves the module; the boards are driven
through their serial consoles (`scripts/lab exec` and `console`), and the last test
ends the lab with `scripts/lab down`, which must leave the host as it was.
"""
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import EXE, ROOT, TARGET
from labsupport import Console, Lab, assert_answered, all_namespaces, host_network, lab_processes, need_lab, running, until

BOARD = Path(os.environ.get("QV_BOARD", ROOT / "build" / "ci" / "board"))
BANNER = "init started:  Quiver v1.00 (2010.04.07-11:35+0000) multi-call binary"
ASKFIRST = "Please press Enter to activate this console."
SHELL_BANNER = "Built-in shell (msh)"
R2_ETH0, R2_ETH1 = "52:54:00:b0:02:00", "52:54:00:b0:02:01"


def unavailable():
    """Why the boards cannot boot here, or None."""
    if TARGET != "mips":
        return "the boards run the MIPS build (QUIVER_TARGET=mips)"
    if (BOARD / "unavailable").exists():
        return f"no board kernel: {(BOARD / 'unavailable').read_text().strip()}"
    if not (BOARD / "current" / "vmlinux").exists():
        return f"no board kernel in {BOARD}: run scripts/board-kernel {BOARD}"
    for tool in ("qemu-system-mips", "ethtool"):
        if not shutil.which(tool, path=os.environ["PATH"] + ":/usr/sbin:/sbin"):
            return f"{tool} is missing (scripts/setup installs it)"
    if not (EXE.parent / "cmake_install.cmake").exists():
        return f"{EXE.parent} is no build tree: the boards' image installs it"
    return None


pytestmark = [pytest.mark.root, pytest.mark.skipif(unavailable() is not None, reason=unavailable() or "")]


@pytest.fixture(scope="module")
def lab():
    need_lab()
    base = Path(tempfile.mkdtemp(prefix="qv-boardlab-", dir="/tmp"))
    os.chmod(base, 0o755)
    before = (host_network(), sorted(Path("/proc/self/mounts").read_text().splitlines()))
    namespaces = all_namespaces()
    lab = Lab(base)
    started = time.monotonic()
    r = lab("up", str(ROOT / "lab" / "line-board.toml"), "--build", str(EXE.parent), "--board", str(BOARD))
    assert r.returncode == 0, r.stdout + r.stderr
    lab.seconds = time.monotonic() - started
    lab.table, lab.before, lab.namespaces_before = r.stdout, before, namespaces
    lab.processes, lab.namespaces = lab_processes(lab.supervisor())
    try:
        yield lab
    finally:
        if lab.state.exists():
            lab("down")
        shutil.rmtree(base, ignore_errors=True)


def in_order(text, marks):
    at = [text.find(m) for m in marks]
    return -1 not in at and at == sorted(at)


def test_up_boots_both_boards_and_prints_the_lab(lab):
    rows = [l.split() for l in lab.table.splitlines()[1:7]]
    assert rows[3:] == [["r2", "board", "eth0", "198.51.100.2/24", "r1:eth1"],
                        ["r2", "board", "eth1.10", "203.0.113.1/24", "r3:eth0"],
                        ["r3", "board", "eth0.10", "203.0.113.2/24", "r2:eth1"]], lab.table
    listing = lab("list", check=True).stdout
    for name in ("r2", "r3"):
        assert re.search(rf"^{name} +board +\d+ +running$", listing, re.M), listing
        # A real kernel booted, then init, its console shell and the router's prompt.
        text = lab.console(name)
        assert in_order(text, ["Linux version", "Run /sbin/init as init process", BANNER, ASKFIRST,
                               SHELL_BANNER, f"{name}# "]), text[-3000:]


@pytest.mark.parametrize("node,command,reply", [
    # The host through r1 (namespace) and r2 (the board's kernel) onto the VLAN 10 trunk.
    ("mgmt", "ping -c 2 -W 5 198.18.3.1", r"64 bytes from 198\.18\.3\.1: icmp_seq=\d+ ttl=62"),
    ("mgmt", "ping -c 1 -W 5 203.0.113.2", r"ttl=62"),
    # r1 and r3 each other, across the trunk.
    ("r1", "ping -c 2 203.0.113.2", r"56 bytes from 203\.0\.113\.2: icmp_seq=\d+ ttl=63"),
    ("r3", "ping -c 2 192.0.2.2", r"56 bytes from 192\.0\.2\.2: icmp_seq=\d+ ttl=63"),
], ids=["host-r3-far", "host-r3", "r1-r3", "r3-r1"])
def test_ping_through_the_boards(lab, node, command, reply):
    assert_answered(lab.run(node, command), reply)


@pytest.mark.parametrize("node,command,expected", [
    ("r2", "ifconfig", [rf"^eth0 +Link encap:Ethernet +HWaddr {R2_ETH0.upper()}",
                        r"^ +inet addr:198\.51\.100\.2 +Bcast:198\.51\.100\.255 +Mask:255\.255\.255\.0$",
                        rf"^eth1 +Link encap:Ethernet +HWaddr {R2_ETH1.upper()}",
                        rf"^eth1\.10 +Link encap:Ethernet +HWaddr {R2_ETH1.upper()}",
                        r"^ +inet addr:203\.0\.113\.1 +Bcast:203\.0\.113\.255 +Mask:255\.255\.255\.0$"]),
    ("r2", "route -n", [r"^192\.0\.2\.0 +198\.51\.100\.1 +255\.255\.255\.0 +UG +0 +0 +0 eth0$",
                        r"^203\.0\.113\.0 +0\.0\.0\.0 +255\.255\.255\.0 +U +0 +0 +0 eth1\.10$",
                        r"^198\.18\.3\.1 +203\.0\.113\.2 +255\.255\.255\.255 +UGH +0 +0 +0 eth1\.10$"]),
    ("r3", "route -n", [r"^192\.0\.2\.0 +203\.0\.113\.1 +255\.255\.255\.0 +UG +0 +0 +0 eth0\.10$",
                        r"^198\.51\.100\.0 +203\.0\.113\.1 +255\.255\.255\.0 +UG +0 +0 +0 eth0\.10$"]),
    ("r2", "cat /proc/net/vlan/config", [r"^eth1\.10 +\| 10 +\| eth1$"]),
    ("r3", "cat /proc/net/vlan/config", [r"^eth0\.10 +\| 10 +\| eth0$"]),
    ("r3", "cat /proc/sys/net/ipv4/ip_forward; cat /proc/modules",
     [r"^1$", r"^8021q ", r"^garp ", r"^stp ", r"^llc "]),
])
def test_the_boards_show_their_set_up(lab, node, command, expected):
    out = lab.run(node, command)
    for pattern in expected:
        assert re.search(pattern, out, re.M), f"{pattern!r} not in:\n{out}"


def test_exec_and_console_reach_a_board_through_its_serial_line(lab):
    # The status of the line, its output with the error stream (one serial line for both),
    # and the console shell unchanged by `exit' or `cd'.
    r = lab("exec", "r2", "--", "echo out; echo err >&2; cd /tmp; exit 3")
    assert (r.returncode, r.stdout) == (3, "out\nerr\n"), r.stdout + r.stderr
    assert lab.run("r2", "pwd") == "/\n"
    r = lab("exec", "r2", "--", "echo a\necho b")
    assert r.returncode == 1 and "lab: the board r2 takes one line per exec" in r.stderr, r.stderr
    console = Console(lab, "r3")
    try:
        console.read_until(b"Ctrl-] detaches")
        # While the console is held, exec is refused rather than typed into it.
        r = lab("exec", "r3", "--", "true")
        assert r.returncode == 1 and "held by another terminal" in r.stderr, r.stderr
        console.type(b"echo on-the-'r3'-board\r")
        console.read_until(b"on-the-r3-board")
        console.detach()
    finally:
        console.close()
    assert lab.run("r3", "echo still") == "still\n"


def test_logger_on_r3_reaches_the_collector_through_r2(lab):
    nonce = f"board-{os.getpid()}-{time.monotonic_ns()}"
    lab.run("r3", f"logger -t labtest -p local3.warning {nonce}")
    pattern = re.compile(rf"^\w{{3}} +\d+ [\d:]{{8}} r3 local3\.warning +labtest: {nonce}$", re.M)
    until(lambda: pattern.search(lab.run("mgmt", "cat syslog")), "the line at mgmt's collector")


def test_r2_fetches_its_configuration_from_mgmt(lab):
    # UDP from the host, forwarded by r1 onto a board's link: whole, checksums and all.
    out = lab.run("r2", "tftp -g -t c -f router.xml 192.0.2.1")
    expected = (ROOT / "lab" / "line" / "router.xml").read_text()
    assert f"Got image via tftp, total image size: {len(expected)}" in out, out
    assert lab.run("r2", "cat /var/flash/config") == expected


CAPTURE = r"""
import socket, sys, select, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0806))
s.bind((sys.argv[1], 0))
print("ready", flush=True)
end = time.monotonic() + 30
while time.monotonic() < end:
    if select.select([s], [], [], 1)[0]:
        frame = s.recv(2048)
        if frame[6:12].hex(":") == sys.argv[2] and frame[28:32] == frame[38:42]:  # gratuitous
            print(frame.hex(), flush=True)
            break
else:
    print("none", flush=True)
"""


def test_sendarp_from_r2_is_seen_on_r1s_side(lab):
    r1 = re.search(r"^r1 +namespace +(\d+)", lab("list", check=True).stdout, re.M).group(1)
    p = subprocess.Popen(["nsenter", "-t", r1, "-n", "--", "/usr/bin/python3", "-c", CAPTURE, "eth1", R2_ETH0],
                         stdout=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline() == "ready\n"
        assert lab.run("r2", "sendarp -s eth0 -d eth0") == ""
        frame = bytes.fromhex(p.stdout.readline().strip().replace("none", ""))
    finally:
        p.kill()
        p.wait()
    # The board's frame as its card sent it: a broadcast ARP request for its own address,
    # padded to the least Ethernet length.
    mac, ip = bytes.fromhex(R2_ETH0.replace(":", "")), socket.inet_aton("198.51.100.2")
    assert len(frame) == 60, frame.hex()
    assert struct.unpack("!6s6sHHHBBH6s4s6s4s18s", frame) == (
        b"\xff" * 6, mac, 0x0806, 1, 0x0800, 6, 4, 1, mac, ip, bytes(6), ip, bytes(18))


def test_loss_on_a_link_to_a_board(lab):
    # The board's end drops in the relay (its frames never meet that namespace's netfilter).
    def received():
        return re.search(r"RX packets:(\d+)", lab.run("r2", "ifconfig eth0")).group(1)

    lab("loss", "r1:eth1", "100", check=True)
    try:
        before = received()
        assert lab("exec", "mgmt", "--", "ping -c 2 -W 1 198.51.100.2").returncode == 1
        assert received() == before
    finally:
        lab("loss", "r1:eth1", "0", check=True)
    assert "ttl=63" in lab.run("mgmt", "ping -c 1 -W 5 198.51.100.2")


def test_rmmod_all_after_vconfig_rem_leaves_no_module(lab):
    out = lab.run("r3", "vconfig rem eth0.10 && rmmod -a && cat /proc/modules && ls /proc/net")
    assert not re.search(r"^(8021q|garp|stp|llc) ", out, re.M), out
    assert "vlan" not in out.split()


def test_down_powers_the_boards_off_and_leaves_the_host_as_it_was(lab):
    # The console files go with the state directory: held open, they stay readable.
    consoles = {name: open(lab.state / f"{name}.console", "rb") for name in ("r2", "r3")}
    r = lab("down", check=True)
    assert r.stdout.splitlines() == ["r2: powered off", "r3: powered off", "r1: halted"]
    for name, f in consoles.items():
        text = f.read().decode(errors="replace").replace("\r", "")
        f.close()
        shutdown = text[text.rfind(SHELL_BANNER):]
        assert in_order(shutdown, ["The system is going down NOW !!", "Sending SIGTERM to all processes.",
                                   "Sending SIGKILL to all processes.", "reboot: Power down"]), shutdown[-2000:]
    assert (host_network(), sorted(Path("/proc/self/mounts").read_text().splitlines())) == lab.before
    assert not lab.state.exists()
    assert not running(lab.processes), "processes of the lab outlived it"
    assert not (lab.namespaces - lab.namespaces_before) & all_namespaces(), "namespaces outlived the lab"
