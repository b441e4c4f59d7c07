"""Two network namespaces of the test's own, joined by a veth pair.

"near" is where the applet runs: a network namespace with its own loopback, and a
private mount namespace with a fresh tmpfs over /var (for /var/pingPid, /var/loopback and
the log socket /var/log/log) and the test's own /etc/hosts and /etc/nsswitch.conf bound
over the host's (in that namespace only). "far" is the peer: only a network namespace.
Each is held by a holder process that lives until the pair is closed; commands enter
them with nsenter, and the test opens sockets in them from a thread that has joined the
namespace (a socket stays in the namespace it was made in).

Addresses: near 10.231.0.1/24 and fe80::1 on qv0, far 10.231.0.2/24 and fe80::2 on qv1.
"""
import ctypes
import os
import shutil
import socket
import subprocess
import sys
import threading
from pathlib import Path

from conftest import command
from netns import can_build  # noqa: F401  (the same needs: root, unshare, nsenter, ip)

CLONE_NEWNET = 0x40000000
NEAR_V4, FAR_V4 = "10.231.0.1", "10.231.0.2"
NEAR_LL, FAR_LL = "fe80::1", "fe80::2"
NEAR_IF, FAR_IF = "qv0", "qv1"

libc = ctypes.CDLL(None, use_errno=True)

NEAR_HOLDER = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
work = sys.argv[1]
def check(r, what):
    if r != 0:
        print("failed", what, os.strerror(ctypes.get_errno()), flush=True)
        sys.exit(1)
check(libc.mount(b"none", b"/", None, 0x4000 | (1 << 18), None), "make-rprivate")
check(libc.mount(b"tmpfs", b"/var", b"tmpfs", 0, b"size=1m,mode=755"), "tmpfs /var")
os.mkdir("/var/log")
for name in ("hosts", "nsswitch.conf"):
    check(libc.mount(f"{work}/{name}".encode(), f"/etc/{name}".encode(), None, 0x1000, None), name)
print("ready", flush=True)
sys.stdin.read()
"""
FAR_HOLDER = 'import sys; print("ready", flush=True); sys.stdin.read()'


def _holder(args):
    p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline().strip()
    if line != "ready":
        p.kill()
        p.wait()
        raise RuntimeError(f"namespace holder: {line or 'no answer'}")
    return p


class NetPair:
    def __init__(self, workdir, bindir, hosts=""):
        self.workdir = Path(workdir)
        self.bindir = bindir
        (self.workdir / "hosts").write_text("127.0.0.1 localhost\n::1 localhost6\n" + hosts)
        (self.workdir / "nsswitch.conf").write_text("hosts: files\n")
        self.near = _holder(["unshare", "--net", "--mount", sys.executable, "-c", NEAR_HOLDER,
                             str(self.workdir)])
        self.far = _holder(["unshare", "--net", sys.executable, "-c", FAR_HOLDER])
        self._check_still_ours()
        self.ip("near", "link", "set", "lo", "up")
        self.ip("far", "link", "set", "lo", "up")
        self.ip("near", "link", "add", NEAR_IF, "type", "veth", "peer", "name", FAR_IF)
        self.ip("near", "link", "set", FAR_IF, "netns", str(self.far.pid))
        for side, dev, v4, ll in (("near", NEAR_IF, NEAR_V4, NEAR_LL), ("far", FAR_IF, FAR_V4, FAR_LL)):
            self.ip(side, "addr", "add", f"{v4}/24", "dev", dev)
            self.ip(side, "-6", "addr", "add", f"{ll}/64", "dev", dev, "nodad")
            self.ip(side, "link", "set", dev, "up")

    def pid(self, side):
        return (self.near if side == "near" else self.far).pid

    def _check_still_ours(self):
        # The holders are our children: their pids cannot name other processes, and their
        # namespaces must not be the host's.
        for p in (self.near, self.far):
            assert p.poll() is None, "namespace holder has ended"
            assert os.readlink(f"/proc/{p.pid}/ns/net") != os.readlink("/proc/self/ns/net")
        assert os.readlink(f"/proc/{self.near.pid}/ns/mnt") != os.readlink("/proc/self/ns/mnt")

    def enter(self, side):
        self._check_still_ours()
        flags = ["-n", "-m"] if side == "near" else ["-n"]
        return ["nsenter", "-t", str(self.pid(side)), *flags, "--"]

    def ip(self, side, *args):
        subprocess.run([*self.enter(side), "ip", *args], check=True, capture_output=True)

    def sysctl(self, side, name, value):
        path = "/proc/sys/" + name.replace(".", "/")
        subprocess.run([*self.enter(side), "sh", "-c", f"echo {value} > {path}"], check=True)

    def var(self, path=""):
        """The host's way to a path under the near side's private /var."""
        self._check_still_ours()
        return Path(f"/proc/{self.near.pid}/root/var") / path

    def applet(self, name, *args, bindir=None):
        """The command line that runs an applet of ours on the near side (from bindir: a
        directory of the near side's, else the test's)."""
        cmd, argv0 = command(bindir or self.bindir, name, [str(a) for a in args])
        assert argv0 is None
        return [*self.enter("near"), *cmd]

    def env(self, extra=None):
        env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL": "C",
               "QEMU_LD_PREFIX": os.environ.get("QEMU_LD_PREFIX", "/usr/mips-linux-gnu")}
        env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
        env.update(extra or {})
        return env

    def run(self, name, *args, env=None, timeout=60, user=None):
        """Runs an applet on the near side; user: a numeric uid (and gid) to run as, from
        a copy of the executable in /var/bin (the test's own directories are root's)."""
        if user is not None:
            bindir = self.var("bin")
            if not bindir.exists():
                bindir.mkdir(mode=0o755)
                shutil.copy2(self.bindir / "quiver", bindir / "quiver")
            os.symlink("quiver", bindir / name) if not (bindir / name).exists() else None
            name = f"/var/bin/{name}"
        cmd = self.applet(name, *args, bindir=Path("/var/bin") if user is not None else None)
        if user is not None:
            cmd[cmd.index("--"):cmd.index("--")] = ["-S", str(user), "-G", str(user)]
        return subprocess.run(cmd, capture_output=True, text=True, env=self.env(env),
                              timeout=timeout)

    def popen(self, name, *args, env=None):
        return subprocess.Popen(self.applet(name, *args), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=self.env(env))

    def peer(self, *args, timeout=60):
        """A peer program (iputils ping, ...) on the near side."""
        return subprocess.run([*self.enter("near"), *args], capture_output=True, text=True,
                              env=self.env(), timeout=timeout)

    def socket(self, side, *args):
        """A socket made inside the side's network namespace."""
        self._check_still_ours()
        result = {}

        def make():
            fd = os.open(f"/proc/{self.pid(side)}/ns/net", os.O_RDONLY)
            try:
                if libc.setns(fd, CLONE_NEWNET) != 0:
                    result["error"] = OSError(ctypes.get_errno(), "setns")
                    return
            finally:
                os.close(fd)
            result["socket"] = socket.socket(*args)

        t = threading.Thread(target=make)
        t.start()
        t.join()
        if "error" in result:
            raise result["error"]
        return result["socket"]

    def close(self):
        for p in (self.near, self.far):
            if p.poll() is None:
                p.stdin.close()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
