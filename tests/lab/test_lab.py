"""scripts/lab on lab/line.toml: routers booted from the build, joined by veth pairs, with a
management host running Debian's tftpd-hpa, tftp-hpa, rsyslog and iputils ping.

One lab serves most of the module: booted once by root (its routers' roots are still an
unprivileged uid outside), driven with `scripts/lab exec`, ended by a test of its own with
`scripts/lab down`, which must leave the host as it was. Labs of their own check the run
by an unprivileged user (setpriv, over a copy of the build and the topologies that user
can read), a chain of routers with the lab's process killed outright, and the topologies
the lab refuses.
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import EMULATED, EXE, ROOT
from firmware import corrupt, image
from labsupport import (LAB, WAIT, Console, Lab, all_namespaces, as_nobody, assert_answered, host_state,
                        lab_processes, need_lab, running, until)

pytestmark = pytest.mark.root

SHUTDOWN_DONE = ["r1: halted", "r2: halted", "r3: halted"]


@pytest.fixture(scope="module")
def base():
    """The module's directory, open to every user: the build, the topologies, the labs."""
    need_lab()
    d = Path(tempfile.mkdtemp(prefix="qv-lab-", dir="/tmp"))
    try:
        (d / "build").mkdir()
        shutil.copy2(EXE, d / "build" / "quiver")
        shutil.copytree(EXE.parent / "rootfs", d / "build" / "rootfs", symlinks=True)
        shutil.copytree(ROOT / "lab", d / "topologies")
        (d / "files").mkdir()
        (d / "labs").mkdir()
        subprocess.run(["chmod", "-R", "a+rX", str(d)], check=True)
        os.chmod(d / "labs", 0o1777)
        yield d
    finally:
        shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="module")
def line(base):
    """lab/line.toml booted by root; `before` is the host as it was."""
    before = host_state(base / "labs")
    lab = Lab(base / "labs")
    r = lab("up", str(base / "topologies" / "line.toml"), "--build", str(base / "build"))
    assert r.returncode == 0, r.stdout + r.stderr
    lab.table = r.stdout
    lab.before = before
    lab.namespaces_before = all_namespaces()
    lab.processes, lab.namespaces = lab_processes(lab.supervisor())
    lab.cgroup_dirs = [d for name in ("r1", "r2", "r3") for d, _ in lab.cgroups(name).values()]
    try:
        yield lab
    finally:
        if lab.state.exists():
            lab("down")


def test_up_prints_the_table_of_the_lab(line):
    rows = [l.split() for l in line.table.splitlines()[1:7]]
    assert rows == [["mgmt", "host", "eth0", "192.0.2.1/24", "r1:eth0"],
                    ["r1", "namespace", "eth0", "192.0.2.2/24", "mgmt:eth0"],
                    ["r1", "namespace", "eth1", "198.51.100.1/24", "r2:eth0"],
                    ["r2", "namespace", "eth0", "198.51.100.2/24", "r1:eth1"],
                    ["r2", "namespace", "eth1", "203.0.113.1/24", "r3:eth0"],
                    ["r3", "namespace", "eth0", "203.0.113.2/24", "r2:eth1"]], line.table
    # The way to end it names the state directory it was given.
    assert f"scripts/lab --state {line.state} down ends it." in line.table, line.table
    listing = line("list", check=True).stdout
    assert re.search(r"^r2 +namespace +\d+ +running$", listing, re.M), listing
    assert re.search(r"^mgmt +host +\d+ +running$", listing, re.M), listing


@pytest.mark.parametrize("node,command,ttl", [
    # Two hops: r2 forwards, r3 answers from its far address.
    ("r1", "ping -c 2 198.18.3.1", r"56 bytes from 198\.18\.3\.1: icmp_seq=\d+ ttl=63"),
    # iputils ping from the host, through r1 and r2.
    ("mgmt", "ping -c 2 -W 5 198.18.3.1", r"64 bytes from 198\.18\.3\.1: icmp_seq=\d+ ttl=62"),
    ("mgmt", "ping -c 1 -W 5 203.0.113.2", r"ttl=62"),
    ("r3", "ping -c 1 192.0.2.1", r"ttl=62"),
], ids=["r1-r3-far", "host-r3-far", "host-r3", "r3-host"])
def test_ping_across_the_line(line, node, command, ttl):
    assert_answered(line.run(node, command), ttl)


ROUTES = [r"^192\.0\.2\.0 +0\.0\.0\.0 +255\.255\.255\.0 +U +0 +0 +0 eth0$",
          r"^198\.51\.100\.0 +0\.0\.0\.0 +255\.255\.255\.0 +U +0 +0 +0 eth1$",
          r"^203\.0\.113\.0 +198\.51\.100\.2 +255\.255\.255\.0 +UG +0 +0 +0 eth1$",
          r"^198\.18\.3\.1 +198\.51\.100\.2 +255\.255\.255\.255 +UGH +0 +0 +0 eth1$"]


@pytest.mark.parametrize("node,command,expected", [
    ("r1", "route -n", ROUTES),
    ("r2", "route -n", [r"^192\.0\.2\.0 +198\.51\.100\.1 +255\.255\.255\.0 +UG +0 +0 +0 eth0$",
                        r"^198\.51\.100\.0 +0\.0\.0\.0 +255\.255\.255\.0 +U +0 +0 +0 eth0$",
                        r"^203\.0\.113\.0 +0\.0\.0\.0 +255\.255\.255\.0 +U +0 +0 +0 eth1$",
                        r"^198\.18\.3\.1 +203\.0\.113\.2 +255\.255\.255\.255 +UGH +0 +0 +0 eth1$"]),
    ("r1", "ifconfig", [r"^eth0 +Link encap:Ethernet +HWaddr ",
                        r"^ +inet addr:192\.0\.2\.2 +Bcast:192\.0\.2\.255 +Mask:255\.255\.255\.0$",
                        r"^ +inet addr:198\.51\.100\.1 +Bcast:198\.51\.100\.255 +Mask:255\.255\.255\.0$",
                        r"^ +UP BROADCAST RUNNING MULTICAST +MTU:1500 +Metric:1$"]),
    ("r2", "ifconfig eth1", [r"^eth1 +Link encap:Ethernet",
                             r"^ +inet addr:203\.0\.113\.1 +Bcast:203\.0\.113\.255 +Mask:255\.255\.255\.0$"]),
    ("r2", "cat /proc/sys/net/ipv4/ip_forward", [r"^1$"]),
])
def test_routes_and_addresses(line, node, command, expected):
    out = line.run(node, command)
    for pattern in expected:
        assert re.search(pattern, out, re.M), f"{pattern!r} not in:\n{out}"


def test_exec_returns_the_status_and_both_streams(line):
    r = line("exec", "r2", "--", "echo out; echo err >&2; exit 3")
    assert (r.returncode, r.stdout, r.stderr) == (3, "out\n", "err\n")
    r = line("exec", "nowhere", "--", "true")
    assert r.returncode == 1 and "no router or host `nowhere'" in r.stderr


PIPES = dict(stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
BIG = bytes(range(256)) * 1200  # more than a pipe holds, in each direction at once


@pytest.mark.parametrize("node,command,stdin,status,out,err", [
    ("r1", "cat", b"hi\n", 0, b"hi\n", b""),
    ("r1", "echo out; echo err >&2; exit 3", b"", 3, b"out\n", b"err\n"),
    ("r1", "cat; echo done >&2", BIG, 0, BIG, b"done\n"),
    ("r1", "cat", "null", 0, b"", b""),
    ("r1", "cat; echo done", "closed", 0, b"done\n", b""),
    ("r1", "echo before; kill -9 $$", b"", 128 + 9, b"before\n", b""),
    ("mgmt", "cat; echo err >&2; exit 4", b"on mgmt\n", 4, b"on mgmt\n", b"err\n"),
    ("mgmt", "cat", BIG, 0, BIG, b""),
], ids=["stdin", "status-streams", "big", "stdin-null", "stdin-closed", "killed", "host", "host-big"])
def test_exec_streams_and_status(line, node, command, stdin, status, out, err):
    kw = dict(PIPES)
    if stdin == "null":
        kw["stdin"] = subprocess.DEVNULL
    elif stdin == "closed":
        kw["stdin"] = subprocess.DEVNULL
        kw["preexec_fn"] = lambda: os.close(0)
    p = line.start(node, command, **kw)
    got = p.communicate(stdin if isinstance(stdin, bytes) else None, timeout=WAIT * 3)
    assert (p.returncode, got) == (status, (out, err))


@pytest.mark.parametrize("node", ["r1", "mgmt"])
def test_exec_hands_the_command_pipes_of_the_lab(line, node):
    # Not the caller's descriptors: a pipe of the lab's for each stream, stdout and
    # stderr apart.
    p = line.start(node, "ls -l /proc/self/fd/", **PIPES)
    ours = {os.fstat(f.fileno()).st_ino for f in (p.stdin, p.stdout, p.stderr)}
    out, err = p.communicate(b"", timeout=WAIT * 3)
    assert p.returncode == 0, out + err
    fds = dict(re.findall(rb" ([012]) -> (\S+)$", out, re.M))
    pipes = {fd: re.fullmatch(rb"pipe:\[(\d+)\]", target) for fd, target in fds.items()}
    assert sorted(fds) == [b"0", b"1", b"2"] and all(pipes.values()), out
    inodes = {int(m.group(1)) for m in pipes.values()}
    assert len(inodes) == 3 and not inodes & ours, (out, ours)


@pytest.mark.parametrize("node,leak", [("r1", "/tmp/leak"), ("mgmt", "leak")])
def test_what_an_exec_leaves_running_never_reaches_the_caller(line, node, leak):
    # A job left in the background with the exec's streams: once the exec has ended, what
    # the caller writes does not reach it, and what it writes does not reach the caller.
    p = line.start(node, f"rm -f {leak}; exec 3<&0; (exec <&3; read line; echo \"[$line]\" > {leak}; echo leaked; "
                         "echo leaked >&2) & echo started", **PIPES)
    assert p.wait(timeout=WAIT * 3) == 0
    try:
        p.stdin.write(b"typed after the end\n")
        p.stdin.close()
    except BrokenPipeError:
        pass  # nothing reads it any more
    assert (p.stdout.read(), p.stderr.read()) == (b"started\n", b"")
    assert until(lambda: line.run(node, f"cat {leak} 2>/dev/null", status=None), f"{leak} in {node}") == "[]\n"


def test_interrupted_exec_ends_its_command(line):
    p = line.start("r1", "echo started; exec sleep 777", **PIPES)
    try:
        assert p.stdout.readline() == b"started\n"
        p.send_signal(signal.SIGINT)
        assert p.wait(timeout=WAIT) == 130
    finally:
        p.kill()
        p.communicate()
    until(lambda: "sleep 777" not in line.run("r1", "ps"), "the end of the interrupted command")


def test_console_attaches_and_detaches(line):
    console = Console(line, "r2")
    try:
        console.read_until(b"Ctrl-] detaches")
        # The typed line echoes with its quotes; the shell's output has none.
        console.type(b"echo on-the-'r2'-console\r")
        console.read_until(b"on-the-r2-console")
        # One terminal at a time; a host has no console.
        for name, why in (("r2", "is held by another terminal"), ("mgmt", "is a host")):
            r = line("console", name)
            assert (r.returncode, r.stderr) == (1, f"lab: the console of {name} {why}\n")
        console.detach()
    finally:
        console.close()
    # The router runs on, its console free for the next terminal.
    assert line.run("r2", "echo still") == "still\n"
    assert re.search(r"^r2 +namespace +\d+ +running$", line("list").stdout, re.M)


def test_logger_on_r3_reaches_the_collector(line):
    nonce = f"lab-{os.getpid()}-{time.monotonic_ns()}"
    line.run("r3", f"logger -t labtest -p local3.warning {nonce}")
    # Named by the sender's address, through the lab's hosts file.
    pattern = re.compile(rf"^\w{{3}} +\d+ [\d:]{{8}} r3 local3\.warning +labtest: {nonce}$", re.M)
    until(lambda: pattern.search(line.run("mgmt", "cat syslog")), "the line at mgmt's collector")


def put_image(line, base, data, name):
    """tftp-hpa on mgmt puts a file into r2; r2's console shows what its tftpd said."""
    path = base / "files" / name
    path.write_bytes(data)
    path.chmod(0o644)
    said = len(line.console("r2"))
    r = line("exec", "mgmt", "--", f"printf 'binary\\nrexmt 1\\ntimeout 10\\nput {path} firmware.bin\\nquit\\n' | tftp 198.51.100.2")
    # Each request gets a tftpd of its own, which ends with the transfer (or 20 s after the
    # client's last packet).
    until(lambda: "Total upload size" in line.console("r2")[said:] or "last timeout" in line.console("r2")[said:],
          "tftpd's last line", timeout=WAIT + 30)
    return r, line.console("r2")[said:]


def flash_image(line):
    # The router's cat of a binary file, as the exec hands it over.
    return subprocess.run(line.prefix + ["/usr/bin/python3", str(LAB), "--state", str(line.state), "exec", "r2",
                                         "--", "cat /var/flash/image"], capture_output=True).stdout


def test_firmware_put_into_r2_is_stored_and_a_corrupt_one_refused(line, base):
    good = image(bytes((i * 13 + 1) & 0xFF for i in range(20000)))
    r, said = put_image(line, base, good, "good.bin")
    assert "Total upload size: 20256 bytes" in said, said
    # tftpd checks and stores the image after that line.
    until(lambda: flash_image(line) == good, "the image stored")
    bad = corrupt(good, 300)  # the payload no longer matches the tag's CRC
    at = len(line.console("r2"))
    put_image(line, base, bad, "bad.bin")
    said = until(lambda: [t for t in [line.console("r2")[at:]] if "Tftp Image failed" in t], "the image's check")[0]
    assert "Total upload size: 20256 bytes" in said and "Tftp Image failed: Illegal image." in said, said
    assert flash_image(line) == good


def test_r2_fetches_its_configuration_from_mgmt(line, base):
    out = line.run("r2", "tftp -g -t c -f router.xml 192.0.2.1")
    expected = (base / "topologies" / "line" / "router.xml").read_text()
    assert f"Got image via tftp, total image size: {len(expected)}" in out
    assert line.run("r2", "cat /var/flash/config") == expected


# The lossy link r1:eth1 -- r2:eth0 drops the same packets every run: every 4th datagram
# from mgmt to r2 (the request and the blocks) and every 5th from r2 to mgmt (the ACKs).
LOSSY = [("r2", "eth0", "ip saddr 192.0.2.1 ip daddr 198.51.100.2", 4),
         ("r1", "eth1", "ip saddr 198.51.100.2 ip daddr 192.0.2.1", 5)]


def nft_in(line, router, *words, input=None):
    """nft in a router's network namespace."""
    return subprocess.run(["nsenter", "-t", str(line.init(router)), "-n", "--", "nft", *words], input=input,
                          capture_output=True, text=True, check=True).stdout


def test_upload_through_a_lossy_link_is_whole_or_refused(line, base):
    earlier = flash_image(line)
    assert earlier
    for router, ifname, match, nth in LOSSY:
        nft_in(line, router, "-f", "-",
               input=f"table inet lossy {{\n chain pre {{\n  type filter hook prerouting priority -300;\n"
                     f"  iifname \"{ifname}\" {match} meta l4proto udp numgen inc mod {nth} == {nth - 1} "
                     f"counter drop\n }}\n}}\n")
    try:
        new = image(bytes((i * 31 + 7) & 0xFF for i in range(6000)))
        r, said = put_image(line, base, new, "lossy.bin")
        # Both ways lost packets: blocks and ACKs were sent again.
        for router, *_ in LOSSY:
            listing = nft_in(line, router, "list", "table", "inet", "lossy")
            assert int(re.search(r"counter packets (\d+)", listing).group(1)) > 0, listing
    finally:
        for router, *_ in LOSSY:
            nft_in(line, router, "delete", "table", "inet", "lossy")
    if "Total upload size: 6256 bytes" in said:
        # tftpd stores the image after that line.
        until(lambda: flash_image(line) == new, "the image stored")
    else:
        # Failed with its messages; the earlier image is kept whole.
        assert flash_image(line) == earlier
        assert "last timeout" in said, said


@pytest.fixture(scope="module")
def respawn(line):
    """r2's syslogd killed outright: init starts another; lines logged before and after."""
    nonce = f"{os.getpid()}-{time.monotonic_ns()}"
    line.run("r2", f"logger -t labtest before-{nonce}")
    until(lambda: f"before-{nonce}" in line.run("r2", "logread"), "the line in r2's ring")
    pid_of = lambda: re.findall(r"^ *(\d+) .*/sbin/syslogd", line.run("r2", "ps"), re.M)
    old = pid_of()
    line.run("r2", "killall -9 syslogd")
    new = until(lambda: [p for p in pid_of() if p not in old], "syslogd's respawn")
    line.run("r2", f"logger -t labtest after-{nonce}")
    logged = lambda: [t for t in [line.run("r2", "logread")] if f"after-{nonce}" in t]
    return old, new, nonce, until(logged, "the line after the respawn")[0]


def test_syslogd_killed_is_respawned_by_init(respawn):
    old, new, nonce, log = respawn
    assert len(old) == 1 and len(new) == 1
    assert re.search(rf" r2 user\.notice labtest: after-{nonce} +\d+$", log, re.M), log


def test_logread_keeps_the_lines_from_before_the_kill(respawn):
    old, new, nonce, log = respawn
    assert f"before-{nonce}" in log, log


# ---------------------------------------------------------------- limits

# The lab's defaults for a router; under emulation each process carries its emulator.
DEFAULT_MEMORY = (128 if EMULATED else 64) << 20
FULL = "No space left on device"


@pytest.mark.parametrize("router,memory,pids,root,var", [
    ("r1", DEFAULT_MEMORY, 256, 8192, 4096),  # the lab's defaults, /var as the router's fstab says
    ("r3", 96 << 20, 64, 6144, 2048),         # its keys in lab/line.toml
])
def test_limits_of_each_router(line, router, memory, pids, root, var):
    init = line.init(router)
    cgroups = line.cgroups(router)
    assert (cgroups["memory"][1], cgroups["pids"][1]) == (memory, pids), cgroups
    assert re.search(rf"^Max processes +{pids} +{pids} ", Path(f"/proc/{init}/limits").read_text(), re.M)
    sizes = {r.split()[-1]: int(r.split()[1]) for r in line.run(router, "df").splitlines()[1:]}
    assert (sizes["/"], sizes["/var"]) == (root, var)
    # What the lab starts in the router is held by the same limits.
    assert line.run(router, "cat /proc/self/cgroup") == Path(f"/proc/{init}/cgroup").read_text()
    assert re.search(rf"^Max processes +{pids} +{pids} ", line.run(router, "cat /proc/self/limits"), re.M)


@pytest.fixture(scope="module")
def r3_hog(line, hog):
    """tests/hog.c's program in r3's /tmp, brought by the exec's input."""
    with open(hog, "rb") as f:
        r = line("exec", "r3", "--", "cat > /tmp/hog && chmod 755 /tmp/hog", stdin=f)
    assert r.returncode == 0, r.stderr
    return "/tmp/hog"


def test_fork_flood_stops_at_the_routers_limit_while_the_others_go_on(line, r3_hog):
    pids = line.cgroups("r3")["pids"][0]
    flood = subprocess.Popen(line.command("exec", "r3", "--", f"{r3_hog} fork 1000"), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        said = flood.stdout.readline()
        # r3 full: its children wait for the flood's end, which waits for a line.
        current = (pids / "pids.current").read_text().strip()
        other = line.run("r2", "ps")
        host = subprocess.run(["true"]).returncode
    finally:
        flood.communicate("\n", timeout=WAIT)
    m = re.fullmatch(r"forked (\d+): Resource temporarily unavailable\n", said)
    assert m and 20 < int(m.group(1)) < 64 and current == "64", (said, current)
    assert "/sbin/syslogd" in other and host == 0
    assert flood.returncode == 0 and line.run("r3", "echo again") == "again\n"


def test_memory_flood_is_killed_inside_the_router(line, r3_hog):
    memory = line.cgroups("r3")["memory"][0]
    r = line("exec", "r3", "--", f"{r3_hog} memory 1024")
    taken = [int(n) for n in re.findall(r"^\d+$", r.stdout, re.M)]
    assert r.returncode != 0 and 0 < taken[-1] < 96, (r.returncode, r.stdout[-200:], r.stderr)
    # The kernel's OOM killer of r3's cgroup ended it.
    events = (memory / "memory.oom_control") if (memory / "memory.oom_control").exists() else memory / "memory.events"
    assert int(re.search(r"^oom_kill (\d+)$", events.read_text(), re.M).group(1)) >= 1
    assert line.run("r3", "echo alive") == "alive\n"
    assert "ttl=64" in line.run("r2", "ping -c 1 203.0.113.2")


@pytest.mark.parametrize("path,most", [("/var/fill", 2 << 20), ("/tmp/fill", 6 << 20)])
def test_tmpfs_fills_at_its_size(line, path, most):
    r = line("exec", "r3", "--", f"cat /dev/zero > {path}; ls -l {path}; rm {path}")
    size = int(re.search(r"^\S+ +\d+ \w+ +\w+ +(\d+) ", r.stdout, re.M).group(1))
    assert FULL in r.stderr and (size == most if path == "/var/fill" else 0 < size < most), (r.stdout, r.stderr)


def test_console_file_keeps_its_newest_part(line):
    kept = line.state / "r2.console", line.state / "r2.console.1"
    line.run("r2", "cat /dev/zero > /dev/console 2>/dev/null &")
    try:
        until(lambda: kept[1].exists() and kept[0].stat().st_size > 1 << 18, "the console file's turn")
    finally:
        pid = re.search(r"^ *(\d+) .*cat /dev/zero", line.run("r2", "ps"), re.M).group(1)
        line.run("r2", f"kill {pid}")
    nonce = f"after-{os.getpid()}-{time.monotonic_ns()}"
    line.run("r2", f"echo {nonce} > /dev/console")
    until(lambda: nonce in line.console("r2"), "the line after the flood")
    assert all(f.stat().st_size <= 1 << 20 for f in kept), [f.stat().st_size for f in kept]
    assert line.run("r2", "echo still") == "still\n"


def test_routers_of_a_root_lab_are_unprivileged_and_apart(line):
    listing = line("list", check=True).stdout
    init = int(re.search(r"^r1 +namespace +(\d+)", listing, re.M).group(1))
    uid = re.search(r"^Uid:\s+(.*)$", Path(f"/proc/{init}/status").read_text(), re.M).group(1).split()
    assert "0" not in uid, uid
    # Each router's ids are a range of its own, apart from the lab's and from each other's.
    lab_uid = int(re.search(r"^Uid:\s+(\d+)", Path(f"/proc/{line.supervisor()}/status").read_text(), re.M).group(1))
    ranges = sorted(tuple(int(w) for w in Path(f"/proc/{line.init(name)}/{m}").read_text().split())
                    for name in ("r1", "r2", "r3") for m in ("uid_map",))
    assert [(inside, count) for inside, _, count in ranges] == [(0, 65536)] * 3, ranges
    starts = [start for _, start, _ in ranges]
    assert all(b - a >= 65536 for a, b in zip(starts, starts[1:])) and starts[0] > lab_uid, (lab_uid, ranges)
    assert Path(f"/proc/{line.init('r1')}/gid_map").read_text().split() == Path(f"/proc/{line.init('r1')}/uid_map").read_text().split()
    # A router sees its own processes only, and its kill reaches no other router.
    assert not re.search(r"rsyslogd|in\.tftpd|sleep infinity|syslogd -n -C -R", line.run("r1", "ps"))
    assert "ttl=64" in line.run("r2", "ping -c 1 198.51.100.1")
    line.run("r3", "kill -9 -1", status=None)
    assert "ttl=64" in line.run("r2", "ping -c 1 198.51.100.1")


def test_down_leaves_the_host_as_it_was(line, base):
    # What a command leaves running in the background goes with the lab too.
    line.run("mgmt", "sleep 1000 >/dev/null 2>&1 &")
    line.run("r1", "sleep 1000 >/dev/null 2>&1 &")
    processes, _ = lab_processes(line.supervisor())
    sleeping = [p for p, _ in processes if b"sleep\x001000\x00" in Path(f"/proc/{p}/cmdline").read_bytes()]
    assert len(sleeping) == 2, sleeping
    r = line("down", check=True)
    # Each router went through init's shutdown sequence to its halt.
    assert r.stdout.splitlines() == SHUTDOWN_DONE
    assert host_state(base / "labs") == line.before
    assert not line.state.exists()
    assert not running(line.processes | processes), "processes of the lab outlived it"
    assert not (line.namespaces - line.namespaces_before) & all_namespaces(), "namespaces outlived the lab"
    assert line.cgroup_dirs and not any(d.exists() or d.parent.exists() for d in line.cgroup_dirs)


def etc_granting_nobody(tmp_path, count):
    """The command prefix of a mount namespace in which a copy of the host's /etc grants
    nobody `count' subordinate ids: the host's files stay as they are."""
    etc = tmp_path / "etc"
    subprocess.run(["cp", "-a", "/etc", str(etc)], check=True)
    for name in ("subuid", "subgid"):
        (etc / name).write_text(f"nobody:300000:{count}\n")
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", 'mount --bind "$0" /etc && exec "$@"',
            str(etc)]


@pytest.mark.parametrize("who", ["user", "user-with-subordinate-ids"])
def test_lab_of_an_unprivileged_user(base, tmp_path, who):
    if who != "user" and not shutil.which("newuidmap"):
        pytest.skip("no newuidmap (Debian's uidmap)")
    # Enough subordinate ids for the lab's own range and one for each of its three routers.
    prefix = [] if who == "user" else etc_granting_nobody(tmp_path, 4 * 65536)
    lab = Lab(base / "labs", prefix + as_nobody([]), name="nobody")
    before = host_state(base / "labs")
    r = lab("up", str(base / "topologies" / "line.toml"), "--build", str(base / "build"))
    assert r.returncode == 0, r.stdout + r.stderr
    try:
        # What limits an ordinary user can give: RLIMIT_NPROC, counted in each router's own
        # namespace; ids of their own only from a big enough subordinate range.
        for name, pids in (("r1", 256), ("r3", 64)):
            assert re.search(rf"^Max processes +{pids} +{pids} ",
                             Path(f"/proc/{lab.init(name)}/limits").read_text(), re.M)
        maps = {Path(f"/proc/{lab.init(name)}/uid_map").read_text() for name in ("r1", "r2", "r3")}
        sliced = "a range of 65536 ids of its own" in r.stdout
        assert len(maps) == (3 if sliced else 1) and (sliced or who == "user"), (maps, r.stdout)
        assert "ttl=62" in lab.run("mgmt", "ping -c 1 -W 5 198.18.3.1")
        lab.run("r3", "logger -t labtest -p daemon.err as-nobody")
        until(lambda: re.search(r" r3 daemon\.err +labtest: as-nobody$", lab.run("mgmt", "cat syslog"), re.M),
              "the line at mgmt's collector")
    finally:
        r = lab("down")
    assert r.returncode == 0 and r.stdout.splitlines() == SHUTDOWN_DONE, r.stdout + r.stderr
    assert host_state(base / "labs") == before


def test_lab_of_root_from_a_directory_only_root_may_enter(base, tmp_path):
    """Root's usual checkout (a clone in /root) is closed to the lab's process, an
    unprivileged uid outside: `up' copies what the lab reads first."""
    private = tmp_path / "private"
    (private / "scripts").mkdir(parents=True)
    for name in ("lab", "rootboot.py", "roots.py", "limits.py", "toolkit.py", "board-image", "targets.py"):
        shutil.copy2(ROOT / "scripts" / name, private / "scripts" / name)
    shutil.copytree(ROOT / "scripts" / "quiverlab", private / "scripts" / "quiverlab",
                    ignore=shutil.ignore_patterns("__pycache__"))
    (private / "cmake").mkdir()
    shutil.copy2(ROOT / "cmake" / "targets.txt", private / "cmake" / "targets.txt")
    shutil.copytree(base / "topologies", private / "lab")
    shutil.copytree(base / "build", private / "build", symlinks=True)
    private.chmod(0o700)
    lab = Lab(base / "labs", name="private", script=private / "scripts" / "lab")
    lab("up", str(private / "lab" / "line.toml"), "--build", str(private / "build"), check=True)
    try:
        # The routers booted from the build and the host serves the topology's files.
        out = lab.run("r2", "tftp -g -t c -f router.xml 192.0.2.1")
        assert "Got image via tftp" in out
    finally:
        r = lab("down")
    assert r.returncode == 0 and not lab.state.exists(), r.stdout + r.stderr


def test_state_directory_out_of_the_labs_reach_is_refused(base, tmp_path):
    # Root's pytest directories are closed to others; the lab's root is another uid outside.
    closed = tmp_path / "closed"
    closed.mkdir(mode=0o700)
    lab = Lab(closed)
    r = lab("up", str(base / "topologies" / "line.toml"), "--build", str(base / "build"))
    assert r.returncode == 1 and "Traceback" not in r.stderr, r.stderr
    assert r.stderr.startswith(f"lab: {lab.state}: the lab's process, uid ") and "may not enter it" in r.stderr
    assert not lab.state.exists()


def test_chain_and_the_lab_process_killed_outright(base):
    lab = Lab(base / "labs", name="chain")
    before = host_state(base / "labs")
    lab("up", str(base / "topologies" / "chain.toml"), "--set", "n=4", "--build", str(base / "build"), check=True)
    supervisor = lab.supervisor()
    processes, _ = lab_processes(supervisor)
    cgroups = [d for n in range(1, 5) for d, _ in lab.cgroups(f"r{n}").values()]
    # r1 to r4's far end of link 3: three hops.
    assert "ttl=62" in lab.run("r1", "ping -c 1 198.18.3.2")
    os.kill(supervisor, signal.SIGKILL)
    until(lambda: not running(processes), "the end of every router with the lab's process")
    r = lab("down")
    assert r.returncode == 0 and not lab.state.exists(), r.stderr
    assert host_state(base / "labs") == before
    # The routers' cgroups, left by the lab's process, went with `down'.
    assert cgroups and not any(d.exists() or d.parent.exists() for d in cgroups)


@pytest.mark.parametrize("address", ["10.0.0.1/24", "172.16.5.1/24", "192.168.1.1/24", "8.8.8.0/24",
                                     "2001:db9::1/64"])
def test_addresses_outside_the_lab_ranges_are_refused(base, tmp_path, address):
    topo = tmp_path / "t.toml"
    topo.write_text(f'[routers.r1]\n[routers.r2]\n[[link]]\nends = ["r1:eth0 {address}", "r2:eth0 198.51.100.2/24"]\n')
    lab = Lab(tmp_path)
    r = lab("up", str(topo), "--build", str(base / "build"))
    assert r.returncode == 1
    assert r.stderr.startswith(f"lab: address {address} is outside the lab's ranges (192.0.2.0/24"), r.stderr
    assert not lab.state.exists()


def test_vlan_refused_where_the_kernel_has_no_8021q(base, tmp_path):
    if os.path.exists("/proc/net/vlan"):
        pytest.skip("this kernel has 802.1Q")
    topo = tmp_path / "t.toml"
    topo.write_text('[routers.r1]\n[routers.r2]\n[[link]]\nends = ["r1:eth0 198.51.100.1/24", '
                    '"r2:eth0 198.51.100.2/24"]\nvlan = 10\n')
    r = Lab(tmp_path)("up", str(topo), "--build", str(base / "build"))
    assert r.returncode == 1
    assert r.stderr == ("lab: link 1 (r1:eth0 - r2:eth0): vlan 10 refused: this kernel has no 802.1Q "
                        "support (no /proc/net/vlan; CONFIG_VLAN_8021Q is not set)\n")


def test_graph_draws_routers_hosts_and_links(base, tmp_path):
    if not shutil.which("dot"):
        pytest.skip("Graphviz's dot is missing (scripts/setup installs it)")
    out = tmp_path / "line.svg"
    r = Lab(tmp_path)("graph", str(base / "topologies" / "line.toml"), "-o", str(out))
    assert r.returncode == 0, r.stderr
    svg = out.read_text()
    assert svg.lstrip().startswith("<?xml") and "<svg" in svg
    texts = re.findall(r"<text[^>]*>([^<]*)</text>", svg)
    for word in ["mgmt", "r1", "r2", "r3", "eth0", "eth1", "192.0.2.1/24", "198.51.100.2/24", "203.0.113.2/24"]:
        assert word in texts, (word, texts)
    assert len(re.findall(r'<g id="edge\d+" class="edge">', svg)) == 3


@pytest.mark.parametrize("routers,link,board,message", [
    # A VLAN between a board and a router on this kernel is still this kernel's business.
    ('[routers.r1]\n[routers.r2]\nkind = "board"\n', "vlan = 10\n", None,
     "lab: link 1 (r1:eth0 - r2:eth0): vlan 10 refused: this kernel has no 802.1Q support"),
    ('[routers.r1]\nkind = "board"\ntftpd = true\n[routers.r2]\n', "", None,
     "lab: router r1: tftpd = true needs a router in namespaces"),
    ('[routers.r1]\nkind = "board"\n[routers.r2]\n', "", "nowhere",
     "lab: no board kernel in {board}: scripts/board-kernel {board} builds it\n"),
    ('[routers.r1]\nkind = "vm"\n[routers.r2]\n', "", None,
     "lab: router r1: kind `vm' is not one this lab boots (namespace, board)\n"),
], ids=["vlan-namespace-board", "tftpd-on-board", "no-board-kernel", "unknown-kind"])
def test_board_topologies_refused(base, tmp_path, routers, link, board, message):
    if "vlan" in link and os.path.exists("/proc/net/vlan"):
        pytest.skip("this kernel has 802.1Q")
    topo = tmp_path / "t.toml"
    topo.write_text(routers + '[[link]]\nends = ["r1:eth0 198.51.100.1/24", "r2:eth0 198.51.100.2/24"]\n' + link)
    lab = Lab(tmp_path)
    extra = ["--board", str(tmp_path / board)] if board else []
    r = lab("up", str(topo), "--build", str(base / "build"), *extra)
    assert r.returncode == 1
    assert r.stderr.startswith(message.format(board=tmp_path / (board or ""))), r.stderr
    assert not lab.state.exists()


@pytest.mark.parametrize("keys,options,status,message", [
    ('memory = "lots"', [], 1, "lab: router r1: memory: `lots' is not a size in bytes, or with K, M or G (64M)\n"),
    ("pids = 0", [], 1, "lab: router r1: pids: 0 is out of range (8 to 4194304)\n"),
    ("var-size = true", [], 1, "lab: router r1: var-size: `True' is not a size in bytes"),
    ('kind = "board"\nmemory = "64M"', [], 1, "lab: router r1: memory: a board has the limits of its machine"),
    ("", ["--pids", "many"], 2, "lab up: error: argument --pids: `many' is not a number of processes\n"),
    ('root-size = "1M"', [], 1, "lab: router r1: the root's files do not fit its tmpfs of 1024 KiB (root-size)\n"),
], ids=["memory", "pids", "var-size", "board", "option", "root-too-small"])
def test_limit_keys_refused(base, tmp_path, keys, options, status, message):
    topo = tmp_path / "t.toml"
    topo.write_text(f'[routers.r1]\n{keys}\n[routers.r2]\n[[link]]\nends = ["r1:eth0 198.51.100.1/24", '
                    '"r2:eth0 198.51.100.2/24"]\n')
    lab = Lab(base / "labs", name="refused")  # where the lab's root may write, for the boot that fails
    r = lab("up", str(topo), "--build", str(base / "build"), "--board", str(tmp_path), *options)
    if r.returncode == 0:
        lab("down")
    assert r.returncode == status and message in r.stderr and "Traceback" not in r.stderr, r.stderr
    assert not lab.state.exists()
