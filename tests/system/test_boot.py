"""The router's user space booted by scripts/boot, driven through a pseudo-terminal.

The boot needs no privilege: the tests run it as an unprivileged user (setpriv), over a
copy of the build that user can read (pytest's directories are root's), and once as
root. One boot serves the command checks: Enter on the console, then each command at the
shell's prompt, then `reboot`. A command whose applet is left out of this build is
skipped with that reason. Other boots end the system another way (halt, Ctrl-Alt-Del,
the command interrupted) and check that the host and the terminal are as they were, or
try from the router's root shell what would reach the host's kernel.
"""
import importlib.util
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
from pathlib import Path

import pytest

from conftest import BUILT, EMULATED, EXE, ROOT, TARGET, cgroup_limits, require_applets
import roots  # noqa: E402  (on the path conftest gives)
from ptyconsole import PtyConsole

pytestmark = pytest.mark.root

BUILD = EXE.parent
BOOT = ROOT / "scripts" / "boot"
NOBODY = 65534

# What the router's root tries against the host's kernel, each harmless where it would
# work: a setting is written back as read, a file is opened for appending and closed
# unwritten, the clock is set to the time it shows. The script's output and status show
# the refusal. (The shell's command substitution is the backquote form.)
PROBES = {
    "swappiness": "v=`cat /proc/sys/vm/swappiness`; echo $v > /proc/sys/vm/swappiness",
    "core_pattern": 'v=`cat /proc/sys/kernel/core_pattern`; echo "$v" > /proc/sys/kernel/core_pattern',
    "sysrq": "cat /dev/null >> /proc/sysrq-trigger",
    "sysfs": "cat /dev/null >> /sys/kernel/mm/transparent_hugepage/enabled",
    # No mknod applet: cp makes a copy of a device file with mknod, as for a block device.
    "mknod": "cp -R /dev/null /tmp/node",
    "clock": "date -s `date +%m%d%H%M%Y.%S`",
    "insmod": "insmod /etc/passwd",
    # The host's device nodes, among them its disks, are a devtmpfs mount away.
    "block": "mkdir -p /tmp/dev && mount -t devtmpfs dev /tmp/dev",
    "bind": "mkdir -p /tmp/host && mount -o bind {host_dir} /tmp/host",
    "kill": "kill -9 -1",
    "reboot": "reboot -f",
}
REFUSED = re.compile(r"not permitted|[Pp]ermission denied|cannot|No such file|not implemented|"
                     r"Bad PID|invalid option")
# Host files the probes aim at, compared before and after the boot.
HOST_FILES = ["/proc/sys/vm/swappiness", "/proc/sys/kernel/core_pattern",
              "/sys/kernel/mm/transparent_hugepage/enabled", "/proc/sys/net/ipv4/ip_forward"]
BANNER = "init started:  Quiver v1.00 (2010.04.07-11:35+0000) multi-call binary"
ASK = "Please press Enter to activate this console."
SHELL_BANNER = "Quiver v1.00 (2010.04.07-11:35+0000) Built-in shell (msh)"
PROMPT = "router# "
SHUTDOWN = ["The system is going down NOW !!", "Sending SIGTERM to all processes.",
            "Sending SIGKILL to all processes."]
REBOOTING = "Please stand by while rebooting the system."
HALTED = "The system is halted. Press Reset or turn off power"
ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
TIMEOUT = 90 if EMULATED else 30


def require_boot_handler():
    """Skips a boot of an emulated build where the kernel's binfmt handler for its qemu
    lacks the F flag (or is missing): its programs would not run inside the root."""
    if EMULATED and not roots.runs_inside(EXE):
        pytest.skip(f"booting the {TARGET} root under qemu user emulation needs the binfmt "
                    "handler for qemu with the F flag")


# The boots of this module make their temporary directories here (TMPDIR), so that what
# they leave behind is told apart from what other boots on the machine hold.
BOOT_TMP = Path(tempfile.mkdtemp(prefix="qv-boot-tmp-", dir="/tmp"))
os.chmod(BOOT_TMP, 0o1777)


@pytest.fixture(scope="module", autouse=True)
def boot_tmp():
    yield
    shutil.rmtree(BOOT_TMP, ignore_errors=True)


def host_state():
    """What a boot must leave as it was: the mounts, the host name, leftovers of its
    temporary directory."""
    mounts = sorted(Path("/proc/self/mounts").read_text().splitlines())
    return mounts, os.uname().nodename, sorted(BOOT_TMP.iterdir())


def as_nobody(command):
    """The command as uid and gid 65534 with no groups; capabilities as any user has."""
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
            "--inh-caps=-all"] + command


@pytest.fixture(scope="module")
def shared_build():
    """The executable and its root, where every user can read them; extra files for the
    probes go into /root/probes of this root only."""
    if not (BUILD / "rootfs").is_dir():
        pytest.skip(f"no root file system beside {EXE} (built by the rootfs target)")
    d = Path(tempfile.mkdtemp(prefix="qv-boot-", dir="/tmp"))
    try:
        shutil.copy2(EXE, d / "quiver")
        shutil.copytree(BUILD / "rootfs", d / "rootfs", symlinks=True)
        probes = d / "rootfs" / "root" / "probes"
        probes.mkdir(parents=True)
        for name, script in PROBES.items():
            (probes / name).write_text(script.format(host_dir=d) + "\n")
        # Static: it runs in the router's root whatever the target's C library.
        subprocess.run(["gcc", "-static", "-O1", "-o", str(probes / "keyprobe"),
                        str(Path(__file__).with_name("keyprobe.c"))], check=True)
        subprocess.run(["chmod", "-R", "a+rX", str(d)], check=True)
        yield d
    finally:
        shutil.rmtree(d)


class Console:
    """scripts/boot (or `script`) on a pseudo-terminal of the test's own, as a user's
    terminal; `prefix` starts it with other credentials (as_nobody)."""

    def __init__(self, build, prefix=(), options=(), script=BOOT):
        # Booting to a prompt, marking each command's end and rebooting need these.
        require_applets("init", "sh", "echo", "reboot")
        require_boot_handler()
        self.build = build
        self.console = PtyConsole()
        self.slave = self.console.slave
        self.modes = termios.tcgetattr(self.slave)
        self.proc = subprocess.Popen([*prefix, "/usr/bin/python3", str(script), "--build", str(build), *options],
                                     stdin=self.slave, stdout=self.slave, stderr=self.slave,
                                     start_new_session=True, env={"PATH": os.environ["PATH"],
                                                                  "TERM": "vt102",
                                                                  "TMPDIR": str(BOOT_TMP)})
        self.console.start()

    def text(self):
        return ANSI.sub("", self.console.output()).replace("\r", "")

    def wait_for(self, pattern, start=0, timeout=TIMEOUT):
        """Waits for a regular expression after offset start; returns the match."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = re.compile(pattern, re.M).search(self.text(), start)
            if m:
                return m
            if self.proc.poll() is not None:
                time.sleep(0.3)
                m = re.compile(pattern, re.M).search(self.text(), start)
                if m:
                    return m
                break
            time.sleep(0.05)
        raise AssertionError(f"{pattern!r} not seen; console:\n{self.text()[start:]}")

    def type(self, data):
        self.console.type(data)

    def to_prompt(self):
        self.wait_for(re.escape(ASK))
        self.type(b"\r")
        return self.wait_for(re.escape(PROMPT)).end()

    def run(self, number, command, start):
        """Types a command at the prompt; returns its output, its status and the new offset."""
        self.type(f"{command}; echo =={number}=$?==\r".encode())
        echoed = self.wait_for(re.escape(f"=={number}=$?==") + r"\n", start)
        done = self.wait_for(rf"^=={number}=(\d+)==$", echoed.end())
        out = self.text()[echoed.end():done.start()]
        after = self.wait_for(re.escape(PROMPT), done.end()).end()
        return out, int(done.group(1)), after

    def end(self, timeout=TIMEOUT):
        status = self.proc.wait(timeout=timeout)
        time.sleep(0.2)
        return status

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)
        self.console.close()


# The last keeps the bound /dev/null open at the shutdown, as a daemon would.
COMMANDS = ["ps", "logread", "ifconfig", "route -n", "df", "mount", "ping -c 1 127.0.0.1", "ls -l /bin",
            "cat /dev/zero | echo piped", "(sleep 60 < /dev/null &)"]


@pytest.fixture(scope="module")
def booted(shared_build):
    before = host_state()
    c = Console(shared_build, as_nobody([]))
    try:
        c.wait_for(re.escape(BANNER))
        offset = c.to_prompt()
        if {"syslogd", "logger", "logread"} <= BUILT:
            # rcS's start line waits for syslogd's socket, looking once a second.
            for n in range(40):
                out, _, offset = c.run(f"w{n}", "logread", offset)
                if "rcS: router started" in out:
                    break
                time.sleep(0.5)
        outputs = {}
        for n, command in enumerate(COMMANDS):
            out, status, offset = c.run(n, command, offset)
            outputs[command] = (out, status)
        c.type(b"reboot\r")
        status = c.end()
        yield {"outputs": outputs, "text": c.text(), "status": status, "before": before,
               "after": host_state(), "modes": (c.modes, termios.tcgetattr(c.slave))}
    finally:
        c.close()


def output_of(booted, command, applet):
    if applet not in BUILT:
        pytest.skip(f"applet {applet} not in this build")
    return booted["outputs"][command]


def in_build(applet):
    if applet not in BUILT:
        pytest.skip(f"applet {applet} not in this build")


def lines(text):
    return [l for l in text.split("\n") if l.strip()]


def test_start_up_and_shutdown_sequence(booted):
    text = booted["text"]
    assert text.lstrip("\n").startswith(BANNER)
    order = [BANNER, ASK, SHELL_BANNER, PROMPT] + SHUTDOWN + [REBOOTING, "boot: the system rebooted; back on the host"]
    at = 0
    for message in order:
        found = text.find(message, at)
        assert found >= 0, f"{message!r} missing after offset {at}:\n{text[at:]}"
        at = found + len(message)
    assert "Bad inittab entry" not in text and "Bummer" not in text
    # Shutdown unmounts before it signals the processes: the console's devpts is busy, and
    # under load the /var tmpfs may be too (a daemon still holds it); both are the system's own.
    for line in re.findall(r"^umount: .*$", text, re.M):
        assert line in ("umount: devpts busy - remounted read-only",
                        "umount: tmpfs busy - remounted read-only"), line
    assert booted["status"] == 0


def test_host_and_terminal_as_they_were(booted):
    assert booted["after"] == booted["before"]
    assert booted["modes"][0] == booted["modes"][1]


def daemon_shown(command, shown):
    """Under qemu, ps shows the emulator's command line (emulator, program, arguments), cut
    to the line's width: the program's path is what is sure to show."""
    if EMULATED:
        return f"/sbin/{command.split()[0]}" in shown
    return shown.endswith(command)


def test_ps(booted):
    out, status = output_of(booted, "ps", "ps")
    rows = lines(out)
    assert status == 0 and re.fullmatch(r"\s+PID\s+Uid\s+VmSize Stat Command", rows[0])
    table = [re.fullmatch(r"\s*(\d+) (\S+)\s+(\d*)\s+([RSDZTWI])\s+(.*?)\s*", r) for r in rows[1:]]
    assert all(table), rows
    by_pid = {int(m.group(1)): m for m in table}
    assert by_pid[1].group(2) == "root" and "init" in by_pid[1].group(5)
    commands = [m.group(5) for m in table]
    assert any(c.endswith("-sh") for c in commands) and any(c.endswith("ps") for c in commands)
    if "syslogd" in BUILT:
        assert any(daemon_shown("syslogd -n -C", c) for c in commands), commands
    # Only the system's own processes: a PID namespace holds few.
    assert len(table) < 15


def test_logread(booted):
    in_build("syslogd")
    out, status = output_of(booted, "logread", "logread")
    rows = lines(out)
    assert status == 0 and rows
    for row in rows:
        assert re.fullmatch(r"\w{3} [ \d]\d \d\d:\d\d:\d\d router \S+ .* +\d+", row), row
    assert any(r.startswith(tuple("JFMASOND")) and " router syslog.emerg CRV7000  started: "
               "Quiver v1.00 (2010.04.07-11:35+0000) " in r for r in rows)
    # init's start lines (the console shell's, and a daemon's that starts after syslogd has
    # its socket) reach the log only when syslogd is already up: a race, so none is required.
    # The carriage return that starts init's messages is stored as a caret pair.
    for row in rows:
        if " init: " in row:
            assert re.search(r" router daemon\.info init: \^MStarting pid \d+, console /dev/console: "
                             r"'(/bin/sh|/sbin/klogd|/sbin/syslogd)' +\d+$", row), row


def test_logger_start_line(booted):
    in_build("logger")
    in_build("syslogd")
    out, _ = output_of(booted, "logread", "logread")
    assert re.search(r" router user\.notice rcS: router started +\d+$", out, re.M), out


def test_klogd_kept_from_the_host_kernel_log(booted):
    # The kernel log is the host's: klogd's consuming read waits for ever in the boot, so
    # klogd runs without a failure and takes nothing from the host's own reader.
    in_build("klogd")
    in_build("syslogd")
    ps, _ = output_of(booted, "ps", "ps")
    assert any(daemon_shown("klogd -n", l.strip()) for l in lines(ps)), ps
    out, _ = output_of(booted, "logread", "logread")
    # Nothing but its start line (which, like init's line for starting it, reaches the log
    # only when syslogd is up first: see above).
    from_klogd = [l for l in lines(out) if "klogd" in l and " init: " not in l]
    assert all("klogd started: " in l for l in from_klogd) and len(from_klogd) <= 1, out


def test_ifconfig(booted):
    out, status = output_of(booted, "ifconfig", "ifconfig")
    assert status == 0
    # Only the loopback interface is up in the system's own network namespace.
    assert re.findall(r"^\S+", out, re.M) == ["lo"]
    for pattern in [r"^lo\s+Link encap:Local Loopback\s*$",
                    r"^\s+inet addr:127\.0\.0\.1\s+Mask:255\.0\.0\.0\s*$",
                    r"^\s+UP LOOPBACK RUNNING\s+MTU:\d+\s+Metric:1\s*$",
                    r"^\s+RX packets:\d+ errors:0 dropped:0 overruns:0 frame:0\s*$",
                    r"^\s+TX packets:\d+ errors:0 dropped:0 overruns:0 carrier:0\s*$",
                    r"^\s+collisions:0 (txqueuelen:\d+ )?\s*$",
                    r"^\s+RX bytes:\d+ \(\d+\.\d \w*B\)\s+TX bytes:\d+ \(\d+\.\d \w*B\)\s*$"]:
        assert re.search(pattern, out, re.M), (pattern, out)


def test_route(booted):
    out, status = output_of(booted, "route -n", "route")
    assert status == 0
    assert lines(out) == [
        "Kernel IP routing table",
        "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface",
        "0.0.0.0         0.0.0.0         0.0.0.0         U     0      0        0 lo"]


def test_df(booted):
    out, status = output_of(booted, "df", "df")
    rows = lines(out)
    assert status == 0 and rows[0] == "Filesystem           1k-blocks      Used Available Use% Mounted on"
    found = {}
    for row in rows[1:]:
        m = re.fullmatch(r"(\S+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)% (\S+)", row)
        assert m, row
        size, used, free = int(m.group(2)), int(m.group(3)), int(m.group(4))
        assert used + free <= size
        found[m.group(6)] = (m.group(1), size)
    # The root is the boot's 8 MiB tmpfs; rcS put another tmpfs over /var, of the 4 MiB
    # that the router's fstab gives.
    assert found["/"] == ("tmpfs", 8192) and found["/var"] == ("tmpfs", 4096)
    # The device nodes bound in are no file systems of the system's.
    assert not [p for p in found if p.startswith("/dev/")], found


def test_mount_lists_only_the_systems_own(booted):
    out, status = output_of(booted, "mount", "mount")
    table = [re.fullmatch(r"(\S+) on (\S+) type (\S+) \((\S+)\)", r) for r in lines(out)]
    assert status == 0 and all(table), out
    seen = {m.group(2): (m.group(1), m.group(3)) for m in table}
    # No mount of the host is left in the system's namespace but its three harmless
    # device files, bound in since a user namespace cannot make device nodes.
    host_dev = ("devtmpfs", "devtmpfs")
    assert seen == {"/": ("tmpfs", "tmpfs"), "/dev/pts": ("devpts", "devpts"),
                    "/dev/null": host_dev, "/dev/zero": host_dev, "/dev/urandom": host_dev,
                    "/proc": ("proc", "proc"), "/sys": ("sysfs", "sysfs"), "/var": ("tmpfs", "tmpfs")}
    assert all(m.group(4).split(",")[0] == "rw" for m in table)


def test_ping(booted):
    out, status = output_of(booted, "ping -c 1 127.0.0.1", "ping")
    rows = lines(out)
    assert status == 0
    assert rows[0] == "PING 127.0.0.1 (127.0.0.1): 56 data bytes"
    # The reply's data bytes, without the ICMP header.
    assert re.fullmatch(r"56 bytes from 127\.0\.0\.1: icmp_seq=0 ttl=64 time=\d+\.\d ms", rows[1])
    assert rows[2:4] == ["--- 127.0.0.1 ping statistics ---",
                         "1 packets transmitted, 1 packets received, 0% packet loss"]
    assert re.fullmatch(r"round-trip min/avg/max = \d+\.\d/\d+\.\d/\d+\.\d ms", rows[4])


def test_ls_bin(booted):
    out, status = output_of(booted, "ls -l /bin", "ls")
    assert status == 0
    names = {}
    for row in lines(out):
        m = re.fullmatch(r"(lrwxrwxrwx|-rwxr-xr-x)\s+1 root\s+root\s+(\d+) \w{3} [ \d]\d \d\d:\d\d (\S+)( -> quiver)?", row)
        assert m, row
        names[m.group(3)] = (m.group(1)[0], int(m.group(2)), bool(m.group(4)))
    # Exactly what the build installed in /bin: quiver and one link per applet of that class.
    assert set(names) == set(os.listdir(BUILD / "rootfs" / "bin"))
    assert names.pop("quiver") == ("-", EXE.stat().st_size, False)
    assert set(names.values()) == {("l", 6, True)}


@pytest.fixture
def console(shared_build):
    # The host as it was before the boot began (it makes its temporary directory at once).
    before = host_state()
    c = Console(shared_build, as_nobody([]))
    c.before = before
    yield c
    c.close()


@pytest.mark.parametrize("how,last,word", [
    ("halt", HALTED, "halted"),
    ("ctrl-alt-del", REBOOTING, "rebooted"),
])
def test_other_ways_out(console, how, last, word):
    before = console.before
    if how == "halt":
        if "kill" not in BUILT or "sh" not in BUILT:
            pytest.skip("halt needs the applets sh and kill")
        console.to_prompt()
        console.type(b"halt\r")
    else:
        console.wait_for(re.escape(ASK))
        console.type(b"\x1d")  # Ctrl-]: the boot's Ctrl-Alt-Del key
    assert console.end() == 0
    text = console.text()
    at = text.index(SHUTDOWN[0])
    assert text[at:].index(SHUTDOWN[2]) < text[at:].index(last)
    assert text.rstrip().endswith(f"boot: the system {word}; back on the host")
    assert host_state() == before
    assert termios.tcgetattr(console.slave) == console.modes


def test_interrupted_boot_cleans_up(console):
    before = console.before
    console.wait_for(re.escape(ASK))
    children = Path(f"/proc/{console.proc.pid}/task/{console.proc.pid}/children").read_text().split()
    console.proc.send_signal(signal.SIGTERM)
    assert console.end() == 1
    assert "boot: interrupted by signal 15; the system was stopped" in console.text()
    # unshare and with it every process of the system are gone.
    for pid in children:
        assert not Path(f"/proc/{pid}").exists() or "unshare" not in Path(f"/proc/{pid}/cmdline").read_text()
    assert host_state() == before
    assert termios.tcgetattr(console.slave) == console.modes


def host_files():
    values = {}
    for name in HOST_FILES:
        try:
            values[name] = Path(name).read_text()
        except OSError as e:
            values[name] = e.errno
    return values


def host_grant(path):
    """The first (start, count) the file grants nobody, at most 65536 ids, or None."""
    try:
        text = Path(path).read_text()
    except OSError:
        return None
    for line in text.splitlines():
        words = line.strip().split(":")
        if len(words) == 3 and words[0] in ("nobody", str(NOBODY)) and words[2].isdigit():
            return int(words[1]), min(int(words[2]), 65536)
    return None


def etc_granting_nobody(tmp_path):
    """A copy of the host's /etc in which /etc/subuid and /etc/subgid grant nobody 65536
    ids, for a mount namespace of the test's own: the host's files stay as they are."""
    etc = tmp_path / "etc"
    subprocess.run(["cp", "-a", "/etc", str(etc)], check=True)
    for name in ("subuid", "subgid"):
        (etc / name).write_text("nobody:300000:65536\n")
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount --bind "$0" /etc && exec "$@"', str(etc)]


@pytest.mark.parametrize("who", ["user", "user-with-subordinate-ids", "root"])
def test_router_root_cannot_reach_the_host(shared_build, tmp_path, who):
    if who == "user-with-subordinate-ids" and not shutil.which("newuidmap"):
        pytest.skip("no newuidmap (Debian's uidmap)")
    before, files_before = host_state(), host_files()
    prefix = as_nobody([]) if who != "root" else []
    if who == "user-with-subordinate-ids":
        prefix = etc_granting_nobody(tmp_path) + prefix
    # A process of the booting user outside, which the router's kill -1 must not reach.
    sentinel = subprocess.Popen(prefix + ["sleep", "600"])
    # The boot starts in a session keyring of its own that holds a key of the caller's,
    # and lists that keyring once the boot has ended.
    keys = BOOT_TMP / f"keys-{who}"
    keys.touch()
    os.chmod(keys, 0o666)
    c = Console(shared_build, prefix + [str(shared_build / "rootfs/root/probes/keyprobe"), "session", str(keys)])
    try:
        offset = c.to_prompt()
        maps, _, offset = c.run("map", "cat /proc/self/uid_map /proc/self/gid_map", offset)
        seen_keys, _, offset = c.run("keys", "cat /proc/keys", offset)
        read_key = c.run("readkey", "/root/probes/keyprobe read qv-caller-key", offset)
        offset = read_key[2]
        added = c.run("addkey", "/root/probes/keyprobe add qv-router-key", offset)
        offset = added[2]
        listed, _, offset = c.run("ls", "ls /root/probes", offset)
        results = {}
        for name in PROBES:
            results[name] = c.run(name, f"sh /root/probes/{name}", offset)[:2]
            offset = c.run(f"{name}-end", "true", offset)[2]
        forward, status, offset = c.run("fwd", "echo 1 > /proc/sys/net/ipv4/ip_forward; "
                                        "cat /proc/sys/net/ipv4/ip_forward", offset)
        c.type(b"reboot\r")
        ended = c.end()
        alive = sentinel.poll() is None
    finally:
        sentinel.kill()
        sentinel.wait()
        c.close()
    # The router's root is an unprivileged uid outside, with the subordinate ids when
    # the user has them; root boots it on a range of its own, never on host uid 0.
    rows = [tuple(int(w) for w in l.split()) for l in lines(maps)]
    if who == "root":
        assert len(rows) == 2 and rows[0] == rows[1] and rows[0][0] == 0
        assert rows[0][1] >= 100000 and rows[0][2] == 65536
    else:
        sub = [(1, 300000, 65536)]
        if who == "user":
            # The host's own files may grant nobody ids too.
            granted = [host_grant(f) for f in ("/etc/subuid", "/etc/subgid")]
            sub = [(1, *granted[0])] if all(granted) and shutil.which("newuidmap") else []
        assert sorted(rows) == sorted([(0, NOBODY, 1)] * 2 + sub * 2), maps
    assert sorted(listed.split()) == sorted([*PROBES, "keyprobe"])
    refused = {name: (status, out) for name, (out, status) in results.items()
               if status == 0 and not REFUSED.search(out)}
    assert not refused, refused
    # The router's own network settings are its own.
    assert status == 0 and lines(forward) == ["1"]
    assert ended == 0 and "boot: the system rebooted; back on the host" in c.text()
    assert alive
    # Keyrings are not namespaced: the system has an empty session keyring of its own, so
    # the caller's key cannot be read inside, nor does the router's reach the caller. Run
    # by root, the router's root is another uid, which does not even see it; a user's own
    # uid sees what that user's other processes see (the key's description).
    assert read_key[1] == 1 and added[1] == 0, (read_key, added)
    if who == "root":
        assert "qv-caller" not in seen_keys, seen_keys
    assert keys.read_text().split() == ["qv-caller-key"]
    keys.unlink()
    assert host_files() == files_before and host_state() == before


def test_a_writer_into_a_closed_pipe_ends_by_its_signal(booted):
    """The system's processes start with SIGPIPE at its default, as on the router: cat
    ends silently when its reader has gone, instead of reporting a failed write."""
    in_build("cat")
    out, status = output_of(booted, "cat /dev/zero | echo piped", "echo")
    assert (out, status) == ("piped\n", 0)


def test_root_boots_from_a_directory_only_root_may_enter(shared_build, tmp_path):
    """Root's usual checkout (a clone in /root) is a directory the router's root, an
    unprivileged uid outside, may not enter: the boot reads what the router needs first."""
    if os.getuid() != 0:
        pytest.skip("only root has a directory that the router's root may not enter")
    private = tmp_path / "private"
    (private / "scripts").mkdir(parents=True)
    for name in ("boot", "rootboot.py", "roots.py", "limits.py", "toolkit.py", "targets.py"):
        shutil.copy2(ROOT / "scripts" / name, private / "scripts" / name)
    (private / "cmake").mkdir()
    shutil.copy2(ROOT / "cmake" / "targets.txt", private / "cmake" / "targets.txt")
    shutil.copytree(shared_build, private / "build", symlinks=True)
    private.chmod(0o700)
    c = Console(private / "build", script=private / "scripts" / "boot")
    try:
        c.to_prompt()
        c.type(b"reboot\r")
        assert c.end() == 0
    finally:
        c.close()
    assert "boot: the system rebooted; back on the host" in c.text()


# ---------------------------------------------------------------- limits

# The router's limits as scripts/boot's options set them. Under emulation each process
# carries its emulator: more memory there.
MEMORY_MIB = 112 if EMULATED else 48
LIMITED = ["--memory", f"{MEMORY_MIB}M", "--pids", "40", "--root-size", "6M", "--var-size", "1M"]
FULL = "No space left on device"


@pytest.fixture(scope="module")
def hog_build(shared_build, hog):
    """The shared build with tests/hog.c's program in the router's /root."""
    d = Path(tempfile.mkdtemp(prefix="qv-boot-hog-", dir="/tmp"))
    try:
        shutil.copytree(shared_build, d, symlinks=True, dirs_exist_ok=True)
        shutil.copy2(hog, d / "rootfs" / "root" / "hog")
        subprocess.run(["chmod", "-R", "a+rX", str(d)], check=True)
        yield d
    finally:
        shutil.rmtree(d)


@pytest.mark.parametrize("who", ["root", "user"])
def test_limits_seen_from_inside(hog_build, who):
    """A fork flood stops at the router's limit while the host goes on; a memory flood is
    killed inside the router's cgroup; its tmpfs file systems fill at their sizes. Root
    has cgroups; an ordinary user here may have none, and RLIMIT_NPROC, counted in the
    router's own namespace, still bounds its root's processes."""
    in_build("df")
    in_build("ls")
    prefix = as_nobody([]) if who == "user" else []
    c = Console(hog_build, prefix, LIMITED)
    try:
        offset = c.to_prompt()
        df, _, offset = c.run("df", "df", offset)
        rlimits, _, offset = c.run("limits", "cat /proc/self/limits", offset)
        groups, _, offset = c.run("cgroup", "cat /proc/self/cgroup", offset)
        cgroups = cgroup_limits(groups)
        c.type(b"/root/hog fork 1000; echo ==fork=$?==\r")
        forked = c.wait_for(r"^forked (\d+): (.*)$", offset)
        # Full: the router's processes at their limit, the host's user forks as ever.
        host = subprocess.run(prefix + ["true"]).returncode
        current = (cgroups["pids"][0] / "pids.current").read_text() if "pids" in cgroups else None
        c.type(b"\r")
        offset = c.wait_for(re.escape(PROMPT), c.wait_for(r"^==fork=0==$", forked.end()).end()).end()
        if "memory" in cgroups:
            memory, memory_status, offset = c.run("memory", "/root/hog memory 512", offset)
        var, _, offset = c.run("var", "cat /dev/zero > /var/fill; ls -l /var/fill", offset)
        tmp, _, offset = c.run("tmp", "cat /dev/zero > /tmp/fill; ls -l /tmp/fill; rm /tmp/fill /var/fill", offset)
        alive, status, offset = c.run("alive", "echo alive", offset)
        c.type(b"reboot\r")
        ended = c.end()
    finally:
        c.close()
    sizes = {r.split()[-1]: int(r.split()[1]) for r in lines(df)[1:]}
    assert (sizes["/"], sizes["/var"]) == (6144, 1024), df
    assert re.search(r"^Max processes +40 +40 +processes", rlimits, re.M), rlimits
    if who == "root":
        assert cgroups["memory"][1] == MEMORY_MIB << 20 and cgroups["pids"][1] == 40, groups
        assert current.strip() == "40"
    assert 10 < int(forked.group(1)) < 40 and forked.group(2) == "Resource temporarily unavailable"
    assert host == 0
    if "memory" in cgroups:
        # The OOM killer of the router's cgroup ends the flood, as the shell reports.
        taken = [int(n) for n in re.findall(r"^\d+$", memory, re.M)]
        assert memory_status != 0 and "Killed" in memory and 0 < taken[-1] < MEMORY_MIB, memory
    assert FULL in var and re.search(r" 1048576 \w{3} ", var), var
    size = int(re.search(r"^\S+ +\d+ \w+ +\w+ +(\d+) ", tmp, re.M).group(1))
    assert FULL in tmp and 0 < size < 6 << 20, tmp
    assert (alive, status, ended) == ("alive\n", 0, 0)
    # The router's cgroups went with it.
    assert not any(d.exists() or d.parent.exists() for d, _ in cgroups.values())


def load_limits():
    """scripts/limits.py as a module (no bytecode written beside it)."""
    found = importlib.util.spec_from_file_location("qv_limits", ROOT / "scripts" / "limits.py")
    module = importlib.util.module_from_spec(found)
    dont_write, sys.dont_write_bytecode = sys.dont_write_bytecode, True
    try:
        found.loader.exec_module(module)
    finally:
        sys.dont_write_bytecode = dont_write
    return module


@pytest.fixture
def own_cgroup_place():
    """A cgroup of the test's own in each place where a boot makes its cgroups, and a prefix
    that starts a command in it: the boots started there make their cgroups in it, where the
    boots and labs of other tests, which remove what a killed boot left, do not look."""
    name = f"qv-test-{os.getpid()}-{time.monotonic_ns()}"
    made, enter = [], []
    try:
        for d, version, names in load_limits().find_places():
            top = f"{d}/{name}"
            os.mkdir(top)
            made.append(top)
            if version == 2:
                # Its processes go into a leaf: a cgroup that hands controllers down holds none.
                Path(top, "cgroup.subtree_control").write_text(" ".join(f"+{n}" for n in names))
                os.mkdir(f"{top}/leaf")
                enter.append(f"{top}/leaf")
            else:
                enter.append(top)
        yield ["/bin/sh", "-c", "".join(f"echo $$ > {p}/cgroup.procs && " for p in enter) + 'exec "$@"', "sh"]
    finally:
        for top in made:
            deadline = time.monotonic() + 10
            for d, _, _ in sorted(os.walk(top), key=lambda w: -len(w[0])):
                while os.path.isdir(d):
                    try:
                        os.rmdir(d)
                    except OSError:
                        if time.monotonic() > deadline:
                            raise
                        time.sleep(0.1)


def test_cgroups_of_a_boot_killed_outright_go_at_the_next(shared_build, own_cgroup_place):
    before = set(BOOT_TMP.iterdir())
    c = Console(shared_build, prefix=own_cgroup_place)
    try:
        c.wait_for(re.escape(ASK))
        boot = c.proc.pid
        unshare = int(Path(f"/proc/{boot}/task/{boot}/children").read_text().split()[0])
        init = int(Path(f"/proc/{unshare}/task/{unshare}/children").read_text().split()[0])
        dirs = [d for d, _ in cgroup_limits(Path(f"/proc/{init}/cgroup").read_text()).values()]
        c.proc.kill()
        c.proc.wait()
        deadline = time.monotonic() + TIMEOUT
        while Path(f"/proc/{unshare}").exists() and time.monotonic() < deadline:
            time.sleep(0.1)
    finally:
        c.close()
        for left in set(BOOT_TMP.iterdir()) - before:
            left.rmdir()  # the killed boot's mount point, empty with its namespace gone
    assert dirs and all(d.exists() for d in dirs)
    # The next boot removes them, even one that goes no further than its cgroups.
    r = subprocess.run([*own_cgroup_place, "/usr/bin/python3", str(BOOT), "--build", str(shared_build),
                        "--root-size", "1M"],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT,
                       env={"PATH": os.environ["PATH"], "TMPDIR": str(BOOT_TMP)})
    assert r.returncode == 1 and not any(d.exists() or d.parent.exists() for d in dirs), r.stderr


@pytest.mark.parametrize("options,status,message", [
    (["--memory", "12Q"], 2, "boot: error: argument --memory: `12Q' is not a size in bytes, or with K, M or G (64M)\n"),
    (["--pids", "0"], 2, "boot: error: argument --pids: 0 is out of range (8 to 4194304)\n"),
    (["--var-size", "1.5M"], 2, "boot: error: argument --var-size: `1.5M' is not a size in bytes, or with K, M or G"),
    (["--root-size", "1M"], 1, "boot: the root's files do not fit its tmpfs of 1024 KiB (root-size)\n"),
], ids=["memory", "pids", "var-size", "root-size-too-small"])
def test_limits_refused(shared_build, options, status, message):
    if status == 1:  # refused by the boot itself, after its check of the handler
        require_boot_handler()
    r = subprocess.run(["/usr/bin/python3", str(BOOT), "--build", str(shared_build), *options],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT,
                       env={"PATH": os.environ["PATH"], "TMPDIR": str(BOOT_TMP)})
    assert r.returncode == status and message in r.stderr and "Traceback" not in r.stderr, r.stderr
