"""A network namespace of the test's own, for the network configuration applets.

A holder process (`unshare --net sleep`) keeps the namespace alive; commands run in it
through `nsenter --net`, so nothing they do reaches the host's interfaces or routes.
The namespace starts with only its own loopback interface; ending the holder removes
the namespace with every interface and route the test made.

`fake_proc` runs a command in a namespace whose /proc is a tmpfs holding only the files
the test gives (for example a /proc/net/vlan/config the kernel does not have, or a route
table it would never write); that mount namespace is private and dies with the command.
"""
import json
import os
import shlex
import shutil
import subprocess
import time

import pytest

from conftest import command

# Builds the fake /proc inside the private mount namespace, then runs the command.
FAKE_PROC = r"""
set -e
ip link set lo up
mount -t tmpfs fakeproc /proc
cp -R "$QV_FAKE_PROC/." /proc/
exec "$@"
"""


def can_build():
    if os.geteuid() != 0:
        return "needs root"
    for tool in ("unshare", "nsenter", "ip"):
        if not shutil.which(tool):
            return f"{tool} is missing"
    return None


class NetNamespace:
    def __init__(self, qv):
        self.qv = qv
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "3600"])
        own = os.readlink("/proc/self/ns/net")
        path = f"/proc/{self.holder.pid}/ns/net"
        for _ in range(200):
            try:
                if os.readlink(path) != own:
                    break
            except OSError:
                pass
            time.sleep(0.01)
        else:
            raise RuntimeError("network namespace did not appear")
        self.enter = ["nsenter", f"--net={path}"]
        self.sh("ip link set lo up")

    def close(self):
        self.holder.kill()
        self.holder.wait()

    def host(self, *cmd, input=None, check=True):
        """A peer program (iproute2, net-tools, python) inside the namespace."""
        r = subprocess.run([*self.enter, *cmd], capture_output=True, text=True, input=input,
                           timeout=60, env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"})
        if check:
            assert r.returncode == 0, (cmd, r.stdout, r.stderr)
        return r

    def sh(self, line):
        for part in line.split(";"):
            self.host(*shlex.split(part))

    def ip_json(self, *args):
        return json.loads(self.host("ip", "-j", *args).stdout)

    def read(self, path):
        return self.host("cat", path).stdout

    def run(self, name, *args, check=None, env=None):
        """Runs a Quiver applet inside the namespace."""
        cmd, argv0 = command(self.qv.bindir, name, [str(a) for a in args])
        kwargs = {}
        if argv0 is not None:
            kwargs["executable"] = cmd[0]
            cmd = [argv0, *cmd[1:]]
        r = subprocess.run([*self.enter, *cmd], capture_output=True, text=True, timeout=60,
                           env=self.qv.env(env), **kwargs)
        if check is not None:
            assert r.returncode == check, (args, r.returncode, r.stdout, r.stderr)
        return r

    def popen(self, *cmd, **kw):
        return subprocess.Popen([*self.enter, *cmd], **kw)


def fake_proc(qv, tmp_path, files, name, *args):
    """Runs applet `name` with a /proc that holds only `files` ({relative path: text})."""
    root = tmp_path / "proc"
    for rel, text in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    root.mkdir(exist_ok=True)
    cmd, argv0 = command(qv.bindir, name, [str(a) for a in args])
    if argv0 is not None:
        pytest.skip("no binfmt handler for MIPS: qemu would be started without its /proc")
    # The peers' mount and cp, not the applets of the same names.
    env = qv.env({"QV_FAKE_PROC": str(root), "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
    return subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", "sh", "-c",
                           FAKE_PROC, "fakeproc", *cmd], capture_output=True, text=True,
                          timeout=60, env=env)
