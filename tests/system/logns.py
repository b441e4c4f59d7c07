"""A throw-away system for the logging daemons: private mount, IPC, PID, UTS and network
namespaces with a tmpfs root of their own.

A holder process (nsholder.py), process 1 of the new PID namespace, mounts a fresh tmpfs, fills it
with the executable, its links and loader, util-linux's logger with its libraries,
/dev/null, /proc, and tmpfs mounts on /var/log and /var/run, sets the host name, brings
up loopback, pivots into the new root and detaches the old one. Nothing the daemons do
there can reach the host's log socket, log files, shared memory or interfaces. Commands
run inside through nsenter. The test reaches the namespace's files (and the log socket)
through /proc/HOLDER/root, and its shared memory and loopback by entering the IPC or
network namespace for a moment (setns), always returning to its own.
"""
import contextlib
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

from mountns import SANITIZER_OPTIONS, _copy_file, _stage_program
import roots  # noqa: E402  (on the path conftest gives)

CLONE_NEWIPC, CLONE_NEWNET = 0x08000000, 0x40000000
libc = ctypes.CDLL(None, use_errno=True)

# The holder: builds the root, pivots into it, keeps the namespaces until its input closes.
HOLDER = Path(__file__).with_name("nsholder.py")


def _stage_peer_logger(stage):
    """util-linux's logger and the libraries it loads, at their host paths."""
    exe = shutil.which("logger", path="/usr/bin:/bin")
    _copy_file(exe, stage / "usr/bin/logger")
    roots.copy_into(str(stage), roots.libraries(exe))


def _children(pid):
    try:
        return [int(p) for p in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except OSError:
        return []


def _setns(path, kind):
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, kind) != 0:
            err = ctypes.get_errno()
            raise OSError(err, f"setns {path}: {os.strerror(err)}")
    finally:
        os.close(fd)


class LogSystem:
    def __init__(self, workdir, hostname="router.lan"):
        self.workdir = Path(workdir)
        stage = self.workdir / "stage"
        _stage_program(stage)
        _stage_peer_logger(stage)
        mountpoint = self.workdir / "root"
        mountpoint.mkdir()
        self.unshare = subprocess.Popen(
            ["unshare", "--mount", "--ipc", "--pid", "--uts", "--net", "--fork", "--propagation",
             "private", sys.executable, str(HOLDER), "logs", str(mountpoint), str(stage), hostname],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.unshare.stdout.readline().strip()
        if line != "ready":
            self.unshare.kill()
            self.unshare.wait()
            raise RuntimeError(f"namespace holder: {line or 'no answer'}")
        kids = _children(self.unshare.pid)
        assert len(kids) == 1, kids
        self.pid = kids[0]
        self.root = Path(f"/proc/{self.pid}/root")
        self._check_still_ours()

    def _check_still_ours(self):
        # The holder is our grandchild behind unshare, which waits for it: while unshare
        # runs, the pid names the holder. Refuse to go on unless its namespaces and root
        # are not the host's.
        assert self.unshare.poll() is None, "namespace holder has ended"
        for ns in ("mnt", "ipc", "pid", "net"):
            assert os.readlink(f"/proc/{self.pid}/ns/{ns}") != os.readlink(f"/proc/self/ns/{ns}")
        assert os.stat(self.root).st_dev != os.stat("/").st_dev

    def path(self, inside):
        """The host's way to a path inside."""
        self._check_still_ours()
        return self.root / str(inside).lstrip("/")

    def _cmd(self, name, args, user=None):
        self._check_still_ours()
        cmd = ["nsenter", "-t", str(self.pid), "-m", "-i", "-p", "-u", "-n", "-r", "-w"]
        if user is not None:
            cmd += ["-S", str(user), "-G", str(user)]
        return cmd + ["--", name if "/" in name else f"/bin/{name}", *[str(a) for a in args]]

    def _env(self):
        env = {"PATH": "/bin:/usr/bin", "LC_ALL": "C", "TZ": "UTC"}
        env.update({k: v for k, v in os.environ.items() if k in SANITIZER_OPTIONS})
        return env

    def run(self, name, *args, input=None, timeout=60, check=None, user=None, text=True):
        r = subprocess.run(self._cmd(name, args, user), input=input, capture_output=True,
                           text=text, env=self._env(), timeout=timeout)
        if check is not None:
            assert r.returncode == check, (r.returncode, r.stdout, r.stderr)
        return r

    def popen(self, name, *args, user=None, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        return Process(self, subprocess.Popen(self._cmd(name, args, user), env=self._env(), **kw))

    @contextlib.contextmanager
    def entered(self, kind):
        """The test process inside the namespace's IPC or network namespace for a moment."""
        name = {CLONE_NEWIPC: "ipc", CLONE_NEWNET: "net"}[kind]
        self._check_still_ours()
        own = os.open(f"/proc/self/ns/{name}", os.O_RDONLY)
        try:
            _setns(f"/proc/{self.pid}/ns/{name}", kind)
            try:
                yield
            finally:
                if libc.setns(own, kind) != 0:
                    raise OSError(ctypes.get_errno(), "cannot return to the test's own namespace")
        finally:
            os.close(own)

    def close(self):
        if self.unshare.poll() is None:
            self.unshare.stdin.close()  # the holder ends, and with it every process inside
            try:
                self.unshare.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.unshare.kill()
                self.unshare.wait()


class Process:
    """A command started inside through nsenter; signals go to the command itself."""

    def __init__(self, system, popen):
        self.system, self.popen = system, popen

    @property
    def pid(self):
        """Host pid of the command (nsenter's child)."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            kids = _children(self.popen.pid)
            if kids:
                return kids[0]
            if self.popen.poll() is not None:
                return None
            time.sleep(0.01)
        raise TimeoutError("command did not start")

    def kill(self, sig):
        pid = self.pid
        if pid is not None:
            os.kill(pid, sig)

    def wait(self, timeout=30):
        return self.popen.wait(timeout=timeout)

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.popen.poll() is None:
            self.kill(sig)
        try:
            return self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill(signal.SIGKILL)
            return self.popen.wait(timeout=timeout)
