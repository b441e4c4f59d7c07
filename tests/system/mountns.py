"""A private mount namespace with a root of its own, for tests that mount and unmount.

Remounting read-only (umount -r of a busy mount, umount -a, umount /) changes the file
system itself, not only a namespace's view of it. So the namespace built here holds no
mount of the host at all: a holder process (nsholder.py) unshares the mount namespace, makes every
mount private, mounts a fresh tmpfs, copies the executable, its links, its loader and
C library into it, mounts /proc there, pivots the root into it and detaches the old
root. Commands then run inside through nsenter, with that tmpfs as "/".

The test itself stays outside: it reaches the namespace's files through
/proc/HOLDER/root (which follows the namespace's mounts), asks the holder to mount or
unmount for set-up (MountNamespace.mount, .umount), and builds ext2 images on loop
devices whose nodes it creates in the namespace's /dev.
"""
import os
import platform
import shutil
import stat
import subprocess
import sys
from pathlib import Path

from conftest import DIRECT, EXE, TARGET, applet_names, require_applets, root_libraries
import roots  # noqa: E402  (on the path conftest gives)

MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC, MS_SYNCHRONOUS, MS_REMOUNT = 1, 2, 4, 8, 16, 32
MS_NOATIME, MS_NODIRATIME, MS_BIND, MS_MOVE, MS_REC, MS_PRIVATE = 0x400, 0x800, 0x1000, 0x2000, 0x4000, 1 << 18
# Passed on to commands inside, for runs against a sanitizer build.
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS")

# The holder: builds the root, pivots into it, then serves set-up requests.
HOLDER = Path(__file__).with_name("nsholder.py")


def can_build():
    """None when a namespace root can be built here, else the reason why not."""
    if os.geteuid() != 0:
        return "needs root"
    if platform.machine() not in roots.PIVOT_ROOT_CALL:
        return f"no pivot_root call number known for {platform.machine()} hosts"
    if not shutil.which("nsenter"):
        return "nsenter (util-linux) is missing"
    if not DIRECT:
        return f"no binfmt handler for {TARGET}: inside the namespace the executable runs directly"
    return None


def _copy_file(src, dest):
    dest.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy2(os.path.realpath(src), dest)


def _stage_program(stage):
    """The executable, one link per applet in /bin, and what the loader needs."""
    bindir = stage / "bin"
    bindir.mkdir(parents=True)
    shutil.copy2(EXE, bindir / "quiver")
    for name in applet_names():
        if name != "quiver":
            os.symlink("quiver", bindir / name)
    for source, dest in root_libraries():
        _copy_file(source, stage / dest.lstrip("/"))


class MountNamespace:
    def __init__(self, workdir, root_source="qvroot"):
        self.workdir = Path(workdir)
        self.loops = []
        stage = self.workdir / "stage"
        _stage_program(stage)
        for d in ("dev", "proc", "etc", "mnt", "tmp"):
            (stage / d).mkdir(exist_ok=True)
        mountpoint = self.workdir / "root"
        mountpoint.mkdir()
        self.holder = subprocess.Popen(
            [sys.executable, str(HOLDER), "mounts", str(mountpoint), str(stage), root_source],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.holder.stdout.readline().strip()
        if line != "ready":
            self.holder.kill()
            self.holder.wait()
            raise RuntimeError(f"namespace holder: {line or 'no answer'}")
        self.pid = self.holder.pid
        self.root = Path(f"/proc/{self.pid}/root")

    def path(self, inside):
        """The host's way to a path inside the namespace."""
        self._check_still_ours()
        return self.root / str(inside).lstrip("/")

    def write(self, inside, text):
        p = self.path(inside)
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
        return p

    def mkdir(self, *dirs):
        for d in dirs:
            self.path(d).mkdir(parents=True, exist_ok=True)

    def _request(self, *fields):
        self._check_still_ours()
        self.holder.stdin.write("\t".join(str(f) for f in fields) + "\n")
        self.holder.stdin.flush()
        return int(self.holder.stdout.readline())

    def mount(self, source, target, fstype="", flags=0, data=""):
        """Set-up mount done by the holder; returns 0 or the errno."""
        self.mkdir(target)
        return self._request("mount", source, target, fstype, flags, data)

    def umount(self, target, flags=0):
        return self._request("umount", target, flags)

    def tmpfs(self, target, source="tmpfs", data="size=4m"):
        err = self.mount(source, target, "tmpfs", 0, data)
        assert err == 0, os.strerror(err)

    def mounts(self):
        """The namespace's mount table, as (device, mount point, type, options) tuples."""
        text = Path(f"/proc/{self.pid}/mounts").read_text()
        return [tuple(line.split()[:4]) for line in text.splitlines()]

    def ext2_image(self, blocks_kib=2048, read_only=False, label=None):
        """A fresh ext2 image on a loop device; returns the device path inside."""
        image = self.workdir / f"image{len(self.loops)}.ext2"
        with open(image, "wb") as f:
            f.truncate(blocks_kib * 1024)
        cmd = ["mkfs.ext2", "-F", "-q", "-b", "1024"]
        if label:
            cmd += ["-L", label]
        subprocess.run(cmd + [str(image)], check=True, capture_output=True)
        attach = ["losetup", "--find", "--show"] + (["--read-only"] if read_only else [])
        for _ in range(5):  # another process may take the free device first
            r = subprocess.run(attach + [str(image)], capture_output=True, text=True)
            if r.returncode == 0:
                break
        assert r.returncode == 0, r.stderr
        host_dev = r.stdout.strip()
        self.loops.append(host_dev)
        rdev = os.stat(host_dev).st_rdev
        inside = f"/dev/{Path(host_dev).name}"
        os.mknod(self.path(inside), stat.S_IFBLK | 0o600, rdev)
        return inside

    def _check_still_ours(self):
        # The holder is our child: until it is reaped its pid cannot name another
        # process. Refuse to go on unless it is alive and its namespace and root are
        # not the host's.
        assert self.holder.poll() is None, "namespace holder has ended"
        assert os.readlink(f"/proc/{self.pid}/ns/mnt") != os.readlink("/proc/self/ns/mnt")
        assert os.stat(self.root).st_dev != os.stat("/").st_dev

    def run(self, name, *args, input=None, timeout=60, check=None, user=None):
        """Runs /bin/NAME inside with the namespace's root and working directory;
        user: a numeric uid (and gid) to run as instead of root."""
        require_applets(os.path.basename(name))
        self._check_still_ours()
        env = {"PATH": "/bin", "LC_ALL": "C"}
        env.update({k: v for k, v in os.environ.items() if k in SANITIZER_OPTIONS})
        cmd = ["nsenter", "-t", str(self.pid), "-m", "-r", "-w"]
        if user is not None:
            cmd += ["-S", str(user), "-G", str(user)]
        cmd += ["--", name if "/" in name else f"/bin/{name}", *[str(a) for a in args]]
        r = subprocess.run(cmd, input=input, capture_output=True, text=True, env=env,
                           timeout=timeout)
        if check is not None:
            assert r.returncode == check, (r.returncode, r.stdout, r.stderr)
        return r

    def close(self):
        if self.holder.poll() is None:
            self.holder.stdin.close()
            try:
                self.holder.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.holder.kill()
                self.holder.wait()
        # The namespace and its mounts are gone with the holder; free the loop devices.
        for dev in self.loops:
            subprocess.run(["losetup", "--detach", dev], capture_output=True)
