"""Boots one router root in namespaces of its own, with no privilege on the host.

The root runs in a new user namespace whose uid 0 is an unprivileged uid outside: the
invoking user's own (plus the subordinate ids /etc/subuid and /etc/subgid grant that
user, mapped through newuidmap and newgidmap), or for root a subordinate range, never
host uid 0. The PID, mount, UTS, IPC and network namespaces belong to that user
namespace, so the kernel itself refuses what they do not cover (host-wide sysctls,
sysfs attributes, device nodes, modules, the clock, swap, the kernel log) and leaves the
router what is its own (its network namespace's interfaces, routes, /proc/sys/net).

Stages, each a process of this file:
  Root()    the caller's side: makes the channel, writes the id maps, receives the
            console's pseudo-terminal and the call filter's listener
  --enter   enters the new user namespace, waits for its maps, becomes its root, and
            executes unshare for the other namespaces (process 1 forked there)
  --inside  process 1: builds the root on a tmpfs, pivots into it and executes init

Inside, a small tmpfs holds the router's root (a tmpfs of its own) beside the system's
proc and sysfs: the kernel lets a user namespace mount those only where one is already
visible in its mount namespace, and init's mounts come after the host's are gone. init
runs chrooted in the router's root, so those two stay out of its mount table.

scripts/boot boots one root from the caller's own user namespace. scripts/lab boots each
router from the lab's user namespace (a child of it per router, mapped one to one or onto
a slice of ids of the router's own), names it, lays its own files over the root, and
holds init back until the router's links exist.

Limits (scripts/limits.py): the --enter stage first joins the router's cgroups, so that
every process of the system is in them; RLIMIT_NPROC is set where it counts this
system's processes alone; the root's tmpfs and the /var line of its /etc/fstab get their
sizes.
"""
import ctypes
import errno
import fcntl
import os
import pwd
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tarfile
import tempfile

# The later stages run a program text given on their command line, never a file: they run
# as the router's root, an unprivileged uid outside, which may not enter the caller's
# directory (root's checkout in /root, any mode-700 directory). The first stage reads this
# file and the modules it imports beside it into that text: the modules' sources, a loader
# that makes modules of them, then this file's own text. A stage passes its text on as it
# came (-c). So is the table of targets (cmake/targets.txt) read in the caller's stage
# alone: the later ones are told the triplet of the build they boot (--triplet).
STAGE_MODULES = ("roots",)
STAGE_LOADER = """import sys, types
for _name, _text in STAGE_SOURCES.items():
    _module = types.ModuleType(_name)
    exec(compile(_text, f"<{_name}>", "exec"), _module.__dict__)
    sys.modules[_name] = _module
"""
if "__file__" in globals():
    _sources = {}
    for _name in STAGE_MODULES:
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), f"{_name}.py")) as _f:
            _sources[_name] = _f.read()
    with open(__file__) as _f:
        SOURCE = f"STAGE_SOURCES = {_sources!r}\n{STAGE_LOADER}{_f.read()}"
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import targets
    try:
        TARGETS = targets.read()
    except targets.TableError as e:
        sys.exit(str(e))
else:
    SOURCE = sys.orig_argv[sys.orig_argv.index("-c") + 1]

import roots  # noqa: E402  (in the later stages, the loader's)
from roots import MS_BIND, MS_NODEV, MS_NOEXEC, MS_NOSUID, check, copy_into, mount  # noqa: E402

libc = roots.libc


def stage_command(stage):
    """The command that runs a stage of this file (-I: nothing from the environment, the
    working directory or the user's site directory)."""
    return [sys.executable, "-I", "-c", SOURCE, stage]

CLONE_NEWUSER = 0x10000000
PR_SET_PDEATHSIG = 1
SYS_KEYCTL, KEYCTL_JOIN_SESSION_KEYRING = 250, 1
TIOCGPTN, TIOCSPTLCK = 0x80045430, 0x40045431

# Ids of the router's root when root boots it and /etc/subuid grants root none: above
# what useradd hands out (SUB_UID_MAX, 600100000) and past every range the files list.
ROOT_RANGE_FLOOR = 1_000_000_000
RANGE_SIZE = 65536


# ---------------------------------------------------------------------------------------
# Id maps
# ---------------------------------------------------------------------------------------

def subordinate_ranges(path):
    """(name or uid text, start, count) for each well-formed line of /etc/subuid or /etc/subgid."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return []
    ranges = []
    for line in text.splitlines():
        words = line.strip().split(":")
        if len(words) == 3 and words[1].isdigit() and words[2].isdigit() and int(words[2]) > 0:
            ranges.append((words[0], int(words[1]), int(words[2])))
    return ranges


def granted_range(path, uid, most=RANGE_SIZE):
    """The first range the file grants this user (by name or number), at most `most` ids."""
    try:
        names = {pwd.getpwuid(uid).pw_name, str(uid)}
    except KeyError:
        names = {str(uid)}
    for owner, start, count in subordinate_ranges(path):
        if owner in names:
            return start, min(count, most)
    return None


def root_range(size=RANGE_SIZE):
    """Root's own subordinate range where both files grant one (of `size` ids, when it has
    as many), else a free one above them."""
    uids, gids = granted_range("/etc/subuid", 0, size), granted_range("/etc/subgid", 0, size)
    if uids and gids and uids[1] == gids[1] and (size == RANGE_SIZE or uids[1] == size):
        return uids, gids
    end = max([ROOT_RANGE_FLOOR] + [s + c for f in ("/etc/subuid", "/etc/subgid")
                                   for _, s, c in subordinate_ranges(f)])
    start = -(-end // RANGE_SIZE) * RANGE_SIZE
    return (start, size), (start, size)


def id_maps(slices=0):
    """The uid and gid maps of the router's namespace for the calling user: lists of
    (inside, outside, count), and whether newuidmap/newgidmap must write them. With
    slices, the maps cover that many ranges of 65536 ids more where the caller's ids
    allow (a lab's, for a range of each router's own); sliced() tells whether they do."""
    uid, gid = os.getuid(), os.getgid()
    size = (slices + 1) * RANGE_SIZE
    if uid == 0:
        (us, uc), (gs, gc) = root_range(size)
        return [(0, us, uc)], [(0, gs, gc)], False
    uids, gids = [(0, uid, 1)], [(0, gid, 1)]
    sub_u, sub_g = granted_range("/etc/subuid", uid), granted_range("/etc/subgid", uid)
    if slices:
        # The namespace's ids 1 on: its own up to 65535, then the routers' slices.
        more = granted_range("/etc/subuid", uid, size - 1), granted_range("/etc/subgid", uid, size - 1)
        if all(r and r[1] == size - 1 for r in more):
            sub_u, sub_g = more
    helpers = shutil.which("newuidmap") and shutil.which("newgidmap")
    if sub_u and sub_g and helpers:
        return uids + [(1, sub_u[0], sub_u[1])], gids + [(1, sub_g[0], sub_g[1])], True
    return uids, gids, False


def sliced(uids, gids, slices):
    """Whether maps hold the namespace's own 65536 ids and that many slices more."""
    size = (slices + 1) * RANGE_SIZE
    covers = lambda table: sorted(table)[0][0] == 0 and sum(c for _, _, c in table) >= size and \
        all(a + c == b for (a, _, c), (b, _, _) in zip(sorted(table), sorted(table)[1:]))
    return covers(uids) and covers(gids)


def write_maps(pid, uids, gids, helpers):
    if helpers:
        for tool, table in (("newuidmap", uids), ("newgidmap", gids)):
            words = [str(n) for entry in table for n in entry]
            r = subprocess.run([tool, str(pid)] + words, capture_output=True, text=True)
            if r.returncode != 0:
                raise OSError(f"{tool}: {r.stderr.strip()}")
        return
    if os.getuid() != 0:
        # Without the helpers, an unprivileged writer of the gid map must give up setgroups.
        with open(f"/proc/{pid}/setgroups", "w") as f:
            f.write("deny")
    for name, table in (("uid_map", uids), ("gid_map", gids)):
        with open(f"/proc/{pid}/{name}", "w") as f:
            f.write("".join(f"{a} {b} {c}\n" for a, b, c in table))


# ---------------------------------------------------------------------------------------
# The call filter
# ---------------------------------------------------------------------------------------

SYS_SYSLOG, SYS_SECCOMP = 103, 317
# The kernel refuses every kernel-log call but the non-consuming reads to a user
# namespace. klogd's consuming read (2) would then fail and init restart klogd once a
# second: the read is handed to the launcher, which never answers, so klogd waits as on
# a quiet kernel.
SYSLOG_READ = 2


def install_syscall_filter():
    """Returns the listener of the calls handed to the launcher."""
    ALLOW, USER_NOTIF = 0x7FFF0000, 0x7FC00000
    LD, JEQ, RET = 0x20, 0x15, 0x06
    prog = [(LD, 0, 0, 4), (JEQ, 1, 0, 0xC000003E), (RET, 0, 0, ALLOW),  # x86-64 only
            (LD, 0, 0, 0), (JEQ, 1, 0, SYS_SYSLOG), (RET, 0, 0, ALLOW),
            (LD, 0, 0, 16), (JEQ, 0, 1, SYSLOG_READ), (RET, 0, 0, USER_NOTIF),
            (RET, 0, 0, ALLOW)]

    class Filter(ctypes.Structure):
        _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte),
                    ("k", ctypes.c_uint)]

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(Filter))]

    table = (Filter * len(prog))(*[Filter(*i) for i in prog])
    SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER = 1, 8
    listener = libc.syscall(SYS_SECCOMP, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER,
                            ctypes.byref(Program(len(prog), table)))
    if listener < 0:
        check(-1, "seccomp")
    return listener


# ---------------------------------------------------------------------------------------
# Process 1 of the new namespaces, before it becomes init
# ---------------------------------------------------------------------------------------

def emulated_target(path):
    """(name, triplet) of the router target an executable is built for (cmake/targets.txt),
    None for a native one."""
    with open(path, "rb") as f:
        target = targets.of_elf(f.read(20), TARGETS)
    return (target.name, target.triplet) if target and target.emulated else None


def pack(build):
    """The build's root file system as a tar archive in memory, read here with the caller's
    ids; returns its descriptor. Everything in it belongs to the router's root."""
    def as_root(info):
        info.uid = info.gid = 0
        info.uname = info.gname = "root"
        return info

    fd = os.memfd_create("quiver-root", 0)
    with open(fd, "wb", closefd=False) as f, tarfile.open(fileobj=f, mode="w") as tar:
        tar.add(f"{build}/rootfs", arcname=".", filter=as_root)
    return fd


def unpack(image, root):
    # A description of its own: the lab's routers share one image.
    with open(f"/proc/self/fd/{image}", "rb") as f, tarfile.open(fileobj=f) as tar:
        tar.extractall(root)


def open_console(root):
    """A pseudo-terminal from a devpts instance of this system's own; /dev/console names it."""
    os.makedirs(f"{root}/dev/pts", exist_ok=True)
    mount("devpts", f"{root}/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
          "newinstance,ptmxmode=0666,mode=0620")
    os.symlink("pts/ptmx", f"{root}/dev/ptmx")
    master = os.open(f"{root}/dev/pts/ptmx", os.O_RDWR | os.O_NOCTTY)
    fcntl.ioctl(master, TIOCSPTLCK, struct.pack("i", 0))
    number = struct.unpack("I", fcntl.ioctl(master, TIOCGPTN, b"\0" * 4))[0]
    slave = os.open(f"{root}/dev/pts/{number}", os.O_RDWR | os.O_NOCTTY)
    os.symlink(f"pts/{number}", f"{root}/dev/console")
    return master, slave


def set_var_size(root, size):
    """The size of the /var tmpfs in the root's /etc/fstab, which the router's rcS mounts."""
    path = f"{root}/etc/fstab"
    with open(path) as f:
        lines = f.read().splitlines()
    for n, line in enumerate(lines):
        words = line.split()
        if len(words) >= 4 and not words[0].startswith("#") and words[1] == "/var" and words[2] == "tmpfs":
            options = [o for o in words[3].split(",") if o != "defaults" and not o.startswith("size=")]
            words[3] = ",".join(options + [f"size={size}"])
            lines[n] = " ".join(words)
            break
    else:
        sys.exit("the root's /etc/fstab mounts no tmpfs on /var: it takes no size for it")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def inside(base, image, channel_fd, term, dash, hostname="router", add=None, hold=False,
           root_size=8 << 20, var_size=None, triplet=None):
    mount("tmpfs", base, "tmpfs", MS_NOSUID | MS_NODEV, "mode=755,size=64k")
    for d in ("root", "proc", "sys", "old"):
        os.mkdir(f"{base}/{d}")
    root = f"{base}/root"
    mount("tmpfs", root, "tmpfs", 0, f"mode=755,size={root_size}")
    try:
        unpack(image, root)
        os.close(image)
        exe = f"{root}/bin/quiver"
        if add:
            shutil.copytree(add, root, symlinks=True, dirs_exist_ok=True)
        copy_into(root, roots.libraries(exe, triplet))
    except OSError as e:  # copytree gathers what failed in a shutil.Error
        whys = [str(w) for *_, w in e.args[0]] if isinstance(e, shutil.Error) else [str(e)]
        if not any(os.strerror(errno.ENOSPC) in w for w in whys):
            raise
        sys.exit(f"the root's files do not fit its tmpfs of {root_size // 1024} KiB (root-size)")
    if var_size:
        set_var_size(root, var_size)
    if dash:
        dash_exe = os.path.realpath(shutil.which("dash") or "/bin/dash")
        copy_into(root, [(dash_exe, "/bin/dash")] + roots.libraries(dash_exe))
        rcs = f"{root}/etc/init.d/rcS"
        with open(rcs) as f:
            text = f.read()
        with open(rcs, "w") as f:
            f.write(text.replace("#!/bin/sh", "#!/bin/dash", 1))
    for d in ("dev", "proc", "sys", "var", "tmp", "root"):
        os.makedirs(f"{root}/{d}", exist_ok=True)
    os.chmod(f"{root}/tmp", 0o1777)
    # A user namespace cannot make device nodes: the host's harmless ones are bound in.
    for name in ("null", "zero", "urandom"):
        open(f"{root}/dev/{name}", "w").close()
        mount(f"/dev/{name}", f"{root}/dev/{name}", None, MS_BIND)
    master, slave = open_console(root)
    channel = socket.socket(fileno=channel_fd)
    socket.send_fds(channel, [b"console"], [master, slave])
    os.close(master)
    os.close(slave)
    mount("proc", f"{base}/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    mount("sysfs", f"{base}/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC)

    # The name rcS gives the system. Only the host's root may write the file rcS writes
    # (/proc/sys/kernel/hostname); the call works in the UTS namespace of the system's own.
    socket.sethostname(hostname)

    roots.pivot(base, "old")
    os.chdir("/root")
    os.chroot(".")
    os.chdir("/")
    listener = install_syscall_filter()
    socket.send_fds(channel, [b"listener"], [listener])
    os.close(listener)
    if hold and channel.recv(16) != b"go":
        sys.exit(1)
    channel.close()
    # Python ignores SIGPIPE and SIGXFSZ; init, and through it every process of the system,
    # starts with the default actions a kernel gives the first process.
    for number in (signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(number, signal.SIG_DFL)
    os.execve("/sbin/init", ["init"], {"TERM": term} if term else {})


def values(args, option):
    return [args[n + 1] for n, word in enumerate(args[:-1]) if word == option]


def enter(args, channel_fd):
    """Becomes root of a new user namespace once the caller has written its maps."""
    parent = os.getppid()
    # The process joins its cgroups itself: cgroup v1 lets an unprivileged owner move
    # only processes of its own uid, and the router may be another's.
    for path in values(args, "--cgroup"):
        try:
            with open(f"{path}/cgroup.procs", "w") as f:
                f.write(f"{os.getpid()}\n")
        except OSError as e:
            sys.exit(f"the router's cgroup {path} could not be joined: {e.strerror}")
    nproc = [int(n) for n in values(args, "--nproc")]
    for owner in values(args, "--owner"):
        # The router's own ids: its user namespace is counted under this uid of the
        # caller's namespace, so the limit set now bounds all of its processes, whatever
        # their ids inside.
        uid, gid = (int(n) for n in owner.split(":"))
        os.setgroups([])
        os.setresgid(gid, gid, gid)
        os.setresuid(uid, uid, uid)
        for n in nproc:
            resource.setrlimit(resource.RLIMIT_NPROC, (n, n))
    check(libc.unshare(CLONE_NEWUSER), "unshare user namespace")
    channel = socket.socket(fileno=channel_fd)
    channel.sendall(b"map")
    if channel.recv(16) != b"go":
        sys.exit(1)
    channel.detach()
    os.setresgid(0, 0, 0)
    os.setresuid(0, 0, 0)
    # Set in the new namespace, RLIMIT_NPROC counts each uid's processes of this system
    # alone (Linux 5.14 on), not all those the uid outside has on the machine.
    for n in nproc:
        resource.setrlimit(resource.RLIMIT_NPROC, (n, n))
    # A change of ids clears the parent-death signal: set it again, then make sure the
    # parent did not go in between.
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() != parent:
        sys.exit(1)
    join_new_session_keyring()
    os.execvp("unshare", ["unshare", "--pid", "--fork", "--kill-child", "--mount", "--uts", "--ipc",
                          "--net", "--propagation", "private"] + stage_command("--inside") + args)


def join_new_session_keyring():
    """Keyrings are not namespaced: a process keeps its parent's session keyring, and with
    it every key the caller's session holds. The system starts with an empty one of its
    own, owned by its root (a kernel without keys has nothing to hand on)."""
    if libc.syscall(SYS_KEYCTL, KEYCTL_JOIN_SESSION_KEYRING, None) < 0 and ctypes.get_errno() != errno.ENOSYS:
        check(-1, "a session keyring of the system's own")


# ---------------------------------------------------------------------------------------
# The caller's side
# ---------------------------------------------------------------------------------------

class BootError(Exception):
    pass


class Root:
    """A booted root: `proc` (unshare, whose child is init), `master` and `slave` (the
    console's pseudo-terminal), the call filter's listener (held unanswered while the
    system runs)."""

    def __init__(self, build, dash=False, term="", hostname="router", add=None, maps=None,
                 workdir=None, hold=False, cgroup=(), nproc=None, owner=None, root_size=8 << 20,
                 var_size=None, image=None):
        """maps: (uids, gids) written as they are, for a caller that is root of a user
        namespace already; add: a directory laid over the root; hold: init waits for go();
        cgroup: the directories of the router's cgroups; nproc: its RLIMIT_NPROC; owner:
        (uid, gid) of the caller's namespace that the router's namespace belongs to (its
        own ids' first); root_size, var_size: bytes of its tmpfs on / and /var (None: as
        the root's /etc/fstab says); image: the build's root packed already (pack), for a
        caller that may no longer read the build itself."""
        own_image = image is None
        target = emulated_target(f"{build}/quiver")
        image = pack(build) if own_image else image
        self.mountpoint = tempfile.mkdtemp(prefix="quiver-boot-", dir=workdir)
        # The router's root, an unprivileged uid outside, mounts its tmpfs here.
        os.chmod(self.mountpoint, 0o711)
        self.proc = None
        self.master = self.slave = self.listener = self.channel = None
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        args = [self.mountpoint, "--image", str(image), "--channel", str(theirs.fileno()),
                "--term", term, "--hostname", hostname] + (["--dash"] if dash else []) + \
            (["--add", add] if add else []) + (["--hold"] if hold else []) + \
            [w for path in cgroup for w in ("--cgroup", path)] + \
            (["--nproc", str(nproc)] if nproc else []) + (["--owner", "%d:%d" % owner] if owner else []) + \
            ["--root-size", str(root_size)] + (["--var-size", str(var_size)] if var_size else []) + \
            (["--triplet", target[1]] if target else [])
        try:
            self.proc = subprocess.Popen(
                stage_command("--enter") + args,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                pass_fds=[theirs.fileno(), image], start_new_session=True,
                # The system goes with its caller, however the caller ends.
                preexec_fn=lambda: libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0))
            theirs.close()
            if own_image:
                os.close(image)
                own_image = False
            ours.settimeout(60)
            self._map(ours, maps)
            # The slave stays open here too: init closes its descriptors at times, and a
            # master with no slave open reads as an error.
            self.master, self.slave = self._receive(ours, 2, "the system's root could not be made")
            (self.listener,) = self._receive(ours, 1, "the system's call filter could not be set up")
            if hold:
                self.channel, ours = ours, None
        except BaseException:
            self.stop()
            raise
        finally:
            if own_image:
                os.close(image)
            if ours is not None:
                ours.close()

    def go(self):
        """Lets a held init start."""
        self.channel.sendall(b"go")
        self.channel.close()
        self.channel = None

    def _map(self, channel, maps):
        try:
            asked = channel.recv(16)
        except OSError:
            asked = b""
        if asked != b"map":
            raise BootError(self._output("the user namespace could not be made"))
        try:
            write_maps(self.proc.pid, *(maps + (False,) if maps else id_maps()))
        except OSError as e:
            raise BootError(f"the user namespace's id maps could not be written: {e}")
        channel.sendall(b"go")

    def _receive(self, channel, count, failure):
        try:
            _, fds, _, _ = socket.recv_fds(channel, 16, count)
        except OSError:
            fds = []
        if len(fds) != count:
            raise BootError(self._output(failure))
        return fds

    def _output(self, failure):
        if self.proc.poll() is None:
            self.proc.kill()
        return self.proc.stdout.read().decode(errors="replace") + failure

    def host_pid_of_init(self):
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                words = f.read().split()
            return int(words[0]) if words else None
        except (OSError, ValueError):
            return None

    def stop(self):
        """Ends the system if it still runs and removes what the boot made."""
        if self.proc is not None and self.proc.poll() is None:
            pid = self.host_pid_of_init()
            if pid:
                os.kill(pid, signal.SIGKILL)  # ends every process of the PID namespace
            self.proc.kill()
        if self.proc is not None:
            self.proc.wait()
        for fd in (self.master, self.slave, self.listener):
            if fd is not None:
                os.close(fd)
        if self.channel is not None:
            self.channel.close()
        self.master = self.slave = self.listener = self.channel = None
        if self.mountpoint:
            os.rmdir(self.mountpoint)
            self.mountpoint = None


def main():
    stage, args = sys.argv[1], sys.argv[2:]
    channel = int(args[args.index("--channel") + 1])
    if stage == "--enter":
        enter(args, channel)
    else:
        term = args[args.index("--term") + 1]
        hostname = args[args.index("--hostname") + 1]
        add = args[args.index("--add") + 1] if "--add" in args else None
        var_size = values(args, "--var-size")
        triplet = values(args, "--triplet")
        inside(args[0], int(args[args.index("--image") + 1]), channel, term, "--dash" in args,
               hostname, add, "--hold" in args, int(values(args, "--root-size")[0]),
               int(var_size[0]) if var_size else None, triplet[0] if triplet else None)


if __name__ == "__main__":
    main()
