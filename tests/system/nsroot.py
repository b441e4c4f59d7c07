"""Becomes the root of a throw-away system and starts init in it.

Run as process 1 of fresh PID and mount namespaces (unshare --pid --fork --mount). It
mounts a tmpfs on ROOT, fills it with the executable, its loader and C library, links for
the applets, /dev/console (the test's pseudo-terminal bound over it), /dev/null, /proc and
the test's files, then pivots into it and detaches the old root. After that no mount in
this namespace belongs to the host, so nothing init does at shutdown (kill -1, a remount
read-only) can reach the host. Finally it executes /sbin/init as process 1.

Usage: nsroot.py ROOT EXE CONSOLE PLAN.json
(the plan's "libraries": [source, path inside] pairs of what the executable needs)
"""
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from roots import MS_BIND, copy_into, mount, pivot  # noqa: E402


def main():
    root, exe, console, spec_file = sys.argv[1:5]
    with open(spec_file) as f:
        plan = json.load(f)
    mount("tmpfs", root, "tmpfs", 0, "mode=755")
    for d in ("bin", "sbin", "etc", "dev", "proc", "lib", "tmp"):
        os.mkdir(f"{root}/{d}")
    shutil.copy2(exe, f"{root}/bin/quiver")
    for name in plan["applets"]:
        os.symlink("/bin/quiver", f"{root}/bin/{name}")
    os.symlink("/bin/quiver", f"{root}/sbin/init")
    os.symlink("/bin/quiver", f"{root}/sbin/reboot")
    copy_into(root, plan["libraries"])
    os.mknod(f"{root}/dev/null", 0o20666, os.makedev(1, 3))
    open(f"{root}/dev/console", "w").close()
    mount(console, f"{root}/dev/console", None, MS_BIND)
    for path, host_file in plan.get("bind", {}).items():
        open(f"{root}{path}", "w").close()
        mount(host_file, f"{root}{path}", None, MS_BIND)
    for path, text in plan.get("files", {}).items():
        os.makedirs(os.path.dirname(f"{root}{path}"), exist_ok=True)
        with open(f"{root}{path}", "w") as f:
            f.write(text)
    mount("proc", f"{root}/proc", "proc")

    pivot(root)
    env = plan.get("env", {})
    argv = plan.get("argv", ["init"])
    if plan.get("as_child"):
        # init started as linuxrc by an initial RAM disk's loader: not process 1. This
        # process stays process 1 and only reaps.
        os.symlink("/bin/quiver", "/linuxrc")
        child = os.fork()
        if child == 0:
            os.execve("/linuxrc", argv, env)
        while True:
            try:
                pid, status = os.wait()
            except ChildProcessError:
                os._exit(0)
            if pid == child:
                os._exit(os.waitstatus_to_exitcode(status) & 0xFF)
    os.execve("/sbin/init", argv, env)


main()
