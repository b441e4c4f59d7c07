"""A router's limits, as a container engine sets them: its memory and its number of
processes (a cgroup of its own), the sizes of its tmpfs file systems and RLIMIT_NPROC.

The keys, the same in a topology's [routers.NAME] and as options of scripts/boot and
scripts/lab up (--memory, --pids, --root-size, --var-size):
  memory     the router's memory cgroup limit: its processes and its tmpfs pages
  pids       its pids cgroup limit, and the RLIMIT_NPROC of its processes
  root-size  the tmpfs of its root (/, /tmp on it)
  var-size   the tmpfs that its rcS mounts on /var (default: what its /etc/fstab says)

Where the cgroups go: for each of the memory and pids controllers, on cgroup v1 a child
of the caller's own cgroup in that hierarchy, on cgroup v2 a child of the nearest
ancestor of the caller's own cgroup that hands the controller down and that the caller
may write (root, or an ordinary user in a subtree delegated to it). A boot or a lab
makes `quiver-PID` there (PID: the boot's process, the lab's supervisor) and one cgroup
per router in it. A cgroup can only be removed once its processes are gone: the owner
removes them when its routers have ended, and each boot and lab removes the empty
`quiver-PID` of an owner that no longer runs (one killed outright).
"""
import argparse
import errno
import os
import re
import time

KiB, MiB, GiB = 1 << 10, 1 << 20, 1 << 30
# A small router's: a few daemons and a shell in 64 MiB, /tmp and its files on an 8 MiB root.
# Under qemu user emulation each process carries an emulator of some 5 MiB: 128 MiB there.
DEFAULTS = {"memory": 64 * MiB, "pids": 256, "root-size": 8 * MiB, "var-size": None}
EMULATED_MEMORY = 128 * MiB
KEYS = tuple(DEFAULTS)
LEAST = {"memory": 4 * MiB, "pids": 8, "root-size": 64 * KiB, "var-size": 64 * KiB}
MOST = {"memory": 1 << 40, "pids": 4194304, "root-size": 1 << 40, "var-size": 1 << 40}
CONTROLLERS = ("memory", "pids")
SIZE = re.compile(r"^(\d+)([KMG]?)(i?B)?$", re.I)
GROUP = re.compile(r"^quiver-(\d+)$")


def shown(key, value):
    """A value as the keys take it: 64M, 512K, 256."""
    if value is None:
        return "as its /etc/fstab says"
    if key == "pids":
        return str(value)
    for unit, n in (("G", GiB), ("M", MiB), ("K", KiB)):
        if value % n == 0:
            return f"{value // n}{unit}"
    return str(value)


def parse(key, value):
    """The checked value of a key, from a topology (number or text) or a command line;
    raises ValueError with the reason."""
    if key == "pids":
        number = value if isinstance(value, int) and not isinstance(value, bool) else \
            int(value) if isinstance(value, str) and value.isdigit() else None
        what = "a number of processes"
    else:
        m = SIZE.match(value) if isinstance(value, str) else None
        number = value if isinstance(value, int) and not isinstance(value, bool) else \
            int(m.group(1)) * {"": 1, "K": KiB, "M": MiB, "G": GiB}[m.group(2).upper()] if m else None
        what = "a size in bytes, or with K, M or G (64M)"
    if number is None:
        raise ValueError(f"`{value}' is not {what}")
    if not LEAST[key] <= number <= MOST[key]:
        raise ValueError(f"{shown(key, number)} is out of range ({shown(key, LEAST[key])} to "
                         f"{shown(key, MOST[key])})")
    return number


def add_options(parser):
    """--memory, --pids, --root-size, --var-size: the keys' values for the routers booted."""
    def checked(key):
        def convert(text):
            try:
                return parse(key, text)
            except ValueError as e:
                raise argparse.ArgumentTypeError(str(e))
        return convert
    for key, text in (("memory", "memory limit of a router (default 64M, 128M under emulation)"),
                      ("pids", "processes of a router (default 256)"),
                      ("root-size", "size of a router's root tmpfs (default 8M)"),
                      ("var-size", "size of its /var tmpfs (default: its /etc/fstab's, 4M)")):
        parser.add_argument(f"--{key}", type=checked(key), metavar="N" if key == "pids" else "SIZE",
                            dest=key.replace("-", "_"), help=text)


def from_options(args, emulated=False):
    """The keys given as options, over the defaults (those of a build under emulation)."""
    given = {k: getattr(args, k.replace("-", "_"), None) for k in KEYS}
    defaults = dict(DEFAULTS, memory=EMULATED_MEMORY) if emulated else DEFAULTS
    return {k: defaults[k] if given[k] is None else given[k] for k in KEYS}


# ---------------------------------------------------------------------------------------
# cgroups
# ---------------------------------------------------------------------------------------

def unescape(field):
    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field)


def readable(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def writable(path):
    return os.access(path, os.W_OK | os.X_OK) and os.access(f"{path}/cgroup.procs", os.W_OK)


def mounts():
    """(mount point, root, type, super options) of each cgroup file system."""
    found = []
    for line in readable("/proc/self/mountinfo").splitlines():
        left, _, right = line.partition(" - ")
        words, fs = left.split(), right.split()
        if len(words) >= 5 and len(fs) >= 3 and fs[0] in ("cgroup", "cgroup2"):
            found.append((unescape(words[4]), unescape(words[3]), fs[0], fs[2].split(",")))
    return found


def find_places():
    """[(directory, version, controllers)]: where this process may make cgroups with
    those of the memory and pids controllers."""
    own = {}
    for line in readable("/proc/self/cgroup").splitlines():
        _, names, path = line.split(":", 2)
        for name in names.split(",") if names else [""]:
            own[name] = path
    found = {}
    v2_mount = None
    for point, root, fstype, options in mounts():
        if fstype == "cgroup2":
            v2_mount = v2_mount or (point, root)
        elif fstype == "cgroup":
            for name in CONTROLLERS:
                path = own.get(name)
                if name in options and path is not None and path.startswith(root) and name not in found:
                    d = os.path.normpath(point + "/" + path[len(root):])
                    if writable(d):
                        found[name] = (d, 1)
    if v2_mount and "" in own and own[""].startswith(v2_mount[1]):
        point, root = v2_mount
        top = os.path.normpath(point)
        own_dir = os.path.normpath(point + "/" + own[""][len(root):])
        for name in CONTROLLERS:
            if name in found or name not in readable(f"{top}/cgroup.controllers").split():
                continue
            # The caller's own cgroup holds processes, so its children can have no
            # controllers (unless it is the root): the place is beside it or higher.
            d = own_dir if own_dir == top else os.path.dirname(own_dir)
            while True:
                if name in readable(f"{d}/cgroup.subtree_control").split() and writable(d):
                    found[name] = (d, 2)
                    break
                if d == top or not d.startswith(top):
                    break
                d = os.path.dirname(d)
    places = {}
    for name, (d, version) in found.items():
        places.setdefault((d, version), []).append(name)
    return [(d, version, names) for (d, version), names in places.items()]


def remove(path, wait=5.0):
    """Removes a cgroup and those in it once their processes are gone; False if some
    stay busy after the wait."""
    deadline = time.monotonic() + wait
    try:
        children = [e.path for e in os.scandir(path) if e.is_dir(follow_symlinks=False)]
    except FileNotFoundError:
        return True
    except OSError:
        return False
    whole = all([remove(c, wait) for c in children])
    while True:
        try:
            os.rmdir(path)
            return whole
        except FileNotFoundError:
            return whole
        except OSError as e:
            if e.errno != errno.EBUSY or time.monotonic() > deadline:
                return False
        time.sleep(0.05)


def group_path(path):
    """The path if it names a group (quiver-PID) on a cgroup file system, else None."""
    path = os.path.realpath(path)
    inside = any(path.startswith(point.rstrip("/") + "/") for point, _, _, _ in mounts())
    return path if inside and GROUP.match(os.path.basename(path)) else None


def reap(places):
    """Removes what a boot or lab that no longer runs left: quiver-PID of a dead PID. A
    cgroup with a process in it is never removed (the kernel refuses)."""
    for d, _, _ in places:
        try:
            names = os.listdir(d)
        except OSError:
            continue
        for name in names:
            m = GROUP.match(name)
            if m and not os.path.exists(f"/proc/{m.group(1)}"):
                remove(f"{d}/{name}", wait=0.5)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


class Group:
    """The cgroups of one boot or lab: quiver-PID in each place, one per router in it.
    `controllers` names those it limits (none where this caller may make no cgroup)."""

    def __init__(self, pid, places=None):
        self.places = find_places() if places is None else places
        reap(self.places)
        self.dirs = []
        self.controllers = sorted(n for _, _, names in self.places for n in names)
        try:
            for d, version, names in self.places:
                top = f"{d}/quiver-{pid}"
                os.mkdir(top)
                self.dirs.append(top)
                if version == 2:
                    write(f"{top}/cgroup.subtree_control", " ".join(f"+{n}" for n in names))
        except OSError as e:
            self.remove()
            raise OSError(f"the cgroup {e.filename or top} could not be made: {e.strerror}")

    def describe(self):
        if not self.controllers:
            return "no cgroup this user may make"
        return "cgroups: " + ", ".join(f"{n} v{v}" for _, v, names in self.places for n in names)

    def router(self, name, memory=None, pids=None):
        """A cgroup of the router's own with its limits (none given: none set), the
        directories to join."""
        made = []
        try:
            for (d, version, names), top in zip(self.places, self.dirs):
                path = f"{top}/{name}"
                os.mkdir(path)
                made.append(path)
                if "memory" in names and memory is None:
                    pass
                elif "memory" in names and version == 1:
                    write(f"{path}/memory.limit_in_bytes", str(memory))
                    if os.path.exists(f"{path}/memory.memsw.limit_in_bytes"):
                        write(f"{path}/memory.memsw.limit_in_bytes", str(memory))  # no swap beyond it
                elif "memory" in names:
                    write(f"{path}/memory.max", str(memory))
                    if os.path.exists(f"{path}/memory.swap.max"):
                        write(f"{path}/memory.swap.max", "0")
                if "pids" in names and pids is not None:
                    write(f"{path}/pids.max", str(pids))
        except OSError as e:
            raise OSError(f"the cgroup of {name} could not be made: {e.filename}: {e.strerror}")
        return made

    def delegate(self, paths, uid, gid):
        """Lets uid (the lab's root outside) move processes into these cgroups: their
        cgroup.procs files, and on cgroup v2 that of the group (the common ancestor of
        the lab's own and the routers')."""
        for path in paths + [top for (_, version, _), top in zip(self.places, self.dirs) if version == 2]:
            os.chown(f"{path}/cgroup.procs", uid, gid)

    def remove(self):
        for top in self.dirs:
            remove(top)
        self.dirs = []


def join(paths, pid=None):
    """Moves a process (this one by default) into the cgroups."""
    for path in paths:
        write(f"{path}/cgroup.procs", f"{pid or os.getpid()}\n")
