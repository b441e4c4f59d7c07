"""A network namespace of the test's own, with a private mount namespace beside it.

A holder process unshares both, brings up the namespace's loopback and mounts a fresh
tmpfs on /var/log (so the program's log socket /var/log/log belongs to the test, never to
the host) and hides a host /dev/log, if there is one, from the peers. The test thread
joins the network namespace while the fixture lives, so that its own sockets and every
program it starts talk only to that loopback; programs run through nsenter into the
mount namespace. Nothing of the host is mounted, bound or changed.
"""
import ctypes
import os
import socket
import subprocess
import sys
import time

CLONE_NEWNS, CLONE_NEWNET = 0x00020000, 0x40000000

HOLDER = r"""
import ctypes, os, subprocess, sys
libc = ctypes.CDLL(None, use_errno=True)
def check(result, what):
    if result != 0:
        print("failed", what, ctypes.get_errno(), flush=True)
        sys.exit(1)
check(libc.unshare(0x00020000 | 0x40000000), "unshare")
check(libc.mount(b"none", b"/", None, 0x4000 | (1 << 18), None), "make-rprivate")
check(libc.mount(b"tmpfs", b"/var/log", b"tmpfs", 0, b"mode=755,size=1m"), "tmpfs on /var/log")
if os.path.lexists("/dev/log"):
    check(libc.mount(b"/dev/null", b"/dev/log", None, 0x1000, None), "hide /dev/log")
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
print("ready", flush=True)
sys.stdin.read()
"""

libc = ctypes.CDLL(None, use_errno=True)


class NetNamespace:
    def __init__(self):
        self.holder = subprocess.Popen([sys.executable, "-c", HOLDER], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True)
        line = self.holder.stdout.readline()
        if line.strip() != "ready":
            self.holder.kill()
            raise RuntimeError(f"network namespace: {line.strip()}")
        self.pid = self.holder.pid
        self.own = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        theirs = os.open(f"/proc/{self.pid}/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        try:
            if libc.setns(theirs, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(theirs)
        self.log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.log.bind(f"/proc/{self.pid}/root/var/log/log")

    def close(self):
        self.log.close()
        libc.setns(self.own, CLONE_NEWNET)
        os.close(self.own)
        self.holder.stdin.close()
        self.holder.wait(10)

    def prefix(self, cwd="/"):
        """Put before a command line to run it in the mount namespace (entering it resets
        the working directory, so it is given again)."""
        return ["nsenter", "-t", str(self.pid), "-m", f"--wdns={cwd}", "--"]

    def logged(self):
        """The log lines sent so far, without their priority prefix."""
        lines = []
        self.log.setblocking(False)
        while True:
            try:
                lines.append(self.log.recv(4096).decode("latin-1"))
            except BlockingIOError:
                return lines

    def nft(self, ruleset):
        subprocess.run(self.prefix() + ["nft", "-f", "-"], input=ruleset, text=True, check=True)


def wait_for(predicate, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return False
