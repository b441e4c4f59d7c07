"""The holder of a throw-away system: makes its root (a fresh tmpfs filled from a staged
tree, entered with pivot_root, the host's root detached), says "ready", then keeps the
namespaces alive until its standard input closes.

    nsholder.py mounts ROOT STAGE SOURCE
        in a mount namespace of its own (mountns.py): the tmpfs named SOURCE; then
        serves set-up requests, one per line ("mount\tSOURCE\tTARGET\tTYPE\tFLAGS\tDATA",
        "umount\tTARGET\tFLAGS"), each answered by 0 or the errno
    nsholder.py logs ROOT STAGE HOSTNAME
        as process 1 of the namespaces unshare made (logns.py): tmpfs on /var/log and
        /var/run, the host name, loopback up; reaps the orphans

After the pivot it touches no module it has not imported yet: the host's files are out
of reach. A failure is one line, "failed WHY".
"""
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import roots  # noqa: E402


def mounts(root, stage, source):
    roots.unshare(roots.CLONE_NEWNS)
    roots.make_private()
    roots.mount(source, root, "tmpfs", 0, "size=16m,mode=755")
    shutil.copytree(stage, root, symlinks=True, dirs_exist_ok=True)
    os.mknod(f"{root}/dev/null", 0o20666, os.makedev(1, 3))
    os.mknod(f"{root}/dev/zero", 0o20666, os.makedev(1, 5))
    roots.mount("proc", f"{root}/proc", "proc")
    roots.pivot(root, ".old")
    print("ready", flush=True)
    for line in sys.stdin:
        op, *args = line.rstrip("\n").split("\t")
        if op == "mount":
            src, target, fstype, flags, data = args
            r = roots.libc.mount(src.encode() or None, target.encode(), fstype.encode() or None,
                                 int(flags), data.encode() or None)
        elif op == "umount":
            r = roots.libc.umount2(args[0].encode(), int(args[1]))
        else:
            r = -1
        print(0 if r == 0 else ctypes.get_errno(), flush=True)


def logs(root, stage, hostname):
    assert os.getpid() == 1
    roots.make_private()
    roots.mount("qvlogroot", root, "tmpfs", 0, "size=64m,mode=755")
    shutil.copytree(stage, root, symlinks=True, dirs_exist_ok=True)
    for d in ("/dev", "/etc", "/proc", "/var/log", "/var/run", "/tmp"):
        os.makedirs(root + d, exist_ok=True)
    os.mknod(f"{root}/dev/null", 0o20666, os.makedev(1, 3))
    roots.mount("proc", f"{root}/proc", "proc")
    for d in ("/var/log", "/var/run"):
        roots.mount("tmpfs", root + d, "tmpfs", 0, "size=48m,mode=755")
    socket.sethostname(hostname)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    roots.pivot(root, ".old")
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)  # orphans of the namespace end here
    print("ready", flush=True)
    sys.stdin.read()


def main():
    kind, root, stage, last = sys.argv[1:5]
    try:
        {"mounts": mounts, "logs": logs}[kind](root, stage, last)
    except (OSError, subprocess.CalledProcessError) as e:
        print("failed", e, flush=True)
        sys.exit(1)


main()
