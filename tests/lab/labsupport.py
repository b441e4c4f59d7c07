"""What the lab's tests share: scripts/lab run with a state directory of its own, the
processes and namespaces a lab leaves, the host's state it must not change, a console on a
pseudo-terminal, and waiting for what a router does in its own time."""
import os
import pty
import re
import select
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import EMULATED, EXE, ROOT, TARGET, cgroup_limits, require_applets
import roots  # noqa: E402  (on the path conftest gives)

LAB = ROOT / "scripts" / "lab"
NOBODY = 65534
WAIT = 120 if EMULATED else 30


def as_nobody(command):
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
            "--inh-caps=-all"] + command


def until(probe, what, timeout=WAIT):
    """Calls probe until it returns something true; returns that."""
    deadline = time.monotonic() + timeout
    while True:
        result = probe()
        if result or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert result, f"{what} did not happen"
    return result


def lab_processes(supervisor):
    """(pid, start time, namespace inodes) of the lab's process and all below it."""
    parents, info = {}, {}
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            stat = (d / "stat").read_text()
            fields = stat[stat.rindex(")") + 2:].split()
            parents[int(d.name)] = int(fields[1])
            inodes = {os.readlink(d / "ns" / n) for n in ("net", "mnt", "pid", "user", "uts", "ipc")}
            info[int(d.name)] = (fields[19], inodes)
        except (OSError, ValueError):
            continue
    ours = {supervisor}
    grew = True
    while grew:
        more = {p for p, pp in parents.items() if pp in ours and p not in ours}
        ours |= more
        grew = bool(more)
    return {(p, info[p][0]) for p in ours if p in info}, set().union(*(info[p][1] for p in ours if p in info))


def all_namespaces():
    found = set()
    for d in Path("/proc").iterdir():
        if d.name.isdigit():
            for n in ("net", "mnt", "pid", "user", "uts", "ipc"):
                try:
                    found.add(os.readlink(d / "ns" / n))
                except OSError:
                    pass
    return found


def running(pids):
    alive = set()
    for pid, start in pids:
        try:
            stat = Path(f"/proc/{pid}/stat").read_text()
        except OSError:
            continue
        if stat[stat.rindex(")") + 2:].split()[19] == start:
            alive.add(pid)
    return alive


def host_network():
    """What the lab must not change in the test's own network namespace."""
    return [subprocess.run(["ip", "-o"] + words, capture_output=True, text=True).stdout
            for words in (["link"], ["addr"], ["route", "show", "table", "all"], ["-6", "route", "show", "table", "all"])]


def host_state(base):
    return (sorted(Path("/proc/self/mounts").read_text().splitlines()), host_network(),
            sorted(p.name for p in base.iterdir()))


class Lab:
    """scripts/lab with a state directory of its own, run by a given user."""

    def __init__(self, base, prefix=(), name="lab", script=LAB):
        self.state = base / name
        self.prefix = list(prefix)
        self.script = script

    def command(self, *args):
        return self.prefix + ["/usr/bin/python3", str(self.script), "--state", str(self.state), *args]

    def __call__(self, *args, timeout=WAIT * 3, check=False, stdin=None):
        r = subprocess.run(self.command(*args), capture_output=True, text=True, timeout=timeout, stdin=stdin,
                           env={"PATH": os.environ["PATH"], "HOME": "/"})
        if check:
            assert r.returncode == 0, r.stdout + r.stderr
        return r

    def run(self, node, command, status=0):
        r = self("exec", node, "--", command)
        if status is not None:
            assert r.returncode == status, f"{node}: {command}: {r.returncode}\n{r.stdout}{r.stderr}"
        return r.stdout

    def start(self, node, command, **kw):
        """`scripts/lab exec NODE -- COMMAND` as a process of the test's, in bytes."""
        return subprocess.Popen(self.prefix + ["/usr/bin/python3", str(self.script), "--state", str(self.state), "exec",
                                               node, "--", command], env={"PATH": os.environ["PATH"], "HOME": "/"},
                                **kw)

    def supervisor(self):
        return int((self.state / "pid").read_text())

    def console(self, router):
        return (self.state / f"{router}.console").read_text(errors="replace")

    def init(self, router):
        """The host's pid of a router's init."""
        return int(re.search(rf"^{router} +namespace +(\d+)", self("list", check=True).stdout, re.M).group(1))

    def cgroups(self, router):
        """{controller: (directory, limit)} of the router's memory and pids cgroups."""
        return cgroup_limits(Path(f"/proc/{self.init(router)}/cgroup").read_text())


def need_lab():
    require_applets("init", "sh", "ifconfig", "route", "ping", "syslogd", "logger", "logread", "tftpd",
                    "tftp", "echo", "mkdir", "killall", "ps", "cat", "ls")
    for tool in ("nsenter", "in.tftpd", "tftp", "rsyslogd", "nft", "ping"):
        if not shutil.which(tool, path=os.environ["PATH"] + ":/usr/sbin:/sbin"):
            pytest.skip(f"{tool} is missing (scripts/setup installs it)")
    if EMULATED and not roots.runs_inside(EXE):
        pytest.skip(f"booting {TARGET} routers under qemu user emulation needs the binfmt handler with the F flag")
    if not (EXE.parent / "rootfs").is_dir():
        pytest.skip(f"no root file system beside {EXE} (built by the rootfs target)")


def assert_answered(out, reply):
    """A ping's output (ours or iputils') with the reply line and no request lost."""
    assert re.search(reply, out), out
    assert re.search(r"\b[12] (packets )?received, 0% packet loss", out), out


class Console:
    """`scripts/lab console NAME` on a pseudo-terminal of the test's own."""

    def __init__(self, lab, name):
        self.name = name
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execv("/usr/bin/python3", ["python3", str(LAB), "--state", str(lab.state), "console", name])
        self.seen = b""

    def read_until(self, text):
        deadline = time.monotonic() + WAIT
        while text not in self.seen and time.monotonic() < deadline:
            if select.select([self.fd], [], [], 0.2)[0]:
                try:
                    self.seen += os.read(self.fd, 4096)
                except OSError:
                    break
        assert text in self.seen, self.seen

    def type(self, line):
        os.write(self.fd, line)

    def detach(self):
        self.type(b"\x1d")
        self.read_until(f"lab: detached from {self.name}".encode())
        assert os.waitpid(self.pid, 0)[1] == 0

    def close(self):
        os.close(self.fd)
