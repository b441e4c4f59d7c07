"""The lab's state directory: where it is, whether its process runs, and what `up' copies
into it for that process, which may not read the caller's directories."""
import os
import shlex
import shutil

from .topology import engines_of


def state_dir(args):
    return os.path.abspath(args.state or os.environ.get("QUIVER_LAB_STATE") or f"/tmp/quiver-lab-{os.getuid()}")


def lab_command(args, command):
    """How the caller names this lab in a later command: with the --state it gave, which
    the later command needs as much (the environment's choice it inherits)."""
    given = f" --state {shlex.quote(os.path.abspath(args.state))}" if args.state else ""
    return f"scripts/lab{given} {command}"


def supervisor_alive(state):
    try:
        with open(f"{state}/pid") as f:
            pid = int(f.read())
        os.kill(pid, 0)
        return pid
    except (OSError, ValueError):
        return None


def stage(state, build, topo):
    """Copies what the lab's process reads into the state directory while this process
    still has the caller's ids: that process is root of the lab's user namespace, an
    unprivileged uid outside, which may not enter the caller's directories (root's checkout
    in /root, any mode-700 directory). Points the topology at the copies and returns the
    build's; the lab then runs what it was started with, whatever is rebuilt meanwhile."""
    staged = f"{state}/build"
    shutil.copytree(f"{build}/rootfs", f"{staged}/rootfs", symlinks=True)
    shutil.copy2(f"{build}/quiver", f"{staged}/quiver")
    for name, h in topo["hosts"].items():
        if "tftp" in h:
            h["tftp"] = shutil.copytree(h["tftp"], f"{state}/tftp/{name}", symlinks=True)
    for engine in engines_of(topo):
        engine.stage(state, topo)
    return staged


def chown_tree(top, uid, gid):
    os.chown(top, uid, gid, follow_symlinks=False)
    for path, dirs, files in os.walk(top):
        for name in dirs + files:
            os.chown(os.path.join(path, name), uid, gid, follow_symlinks=False)


def reachable(path, uid, gid):
    """Whether a process of these ids (and no other groups) may enter the directory."""
    if (uid, gid) == (os.getuid(), os.getgid()):
        return True
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setresgid(gid, gid, gid)
            os.setresuid(uid, uid, uid)
            os.listdir(path)
            os._exit(0)
        except OSError:
            os._exit(1)
    return os.waitpid(pid, 0)[1] == 0
