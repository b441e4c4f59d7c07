"""A root of its own: a tmpfs entered with pivot_root and the host's root detached, with the
loader and libraries the executable needs, and whether an emulated build runs in there.

Used by scripts/rootboot.py (the boot and the lab's routers), scripts/board-image and the
tests' throw-away systems. It uses the standard library alone and reads no file of its
own: rootboot's later stages receive its text and run it as it is.
"""
import ctypes
import os
import platform
import re
import shutil
import subprocess

libc = ctypes.CDLL(None, use_errno=True)

MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 0x1, 0x2, 0x4, 0x8
MS_BIND, MS_REC, MS_PRIVATE = 0x1000, 0x4000, 1 << 18
MNT_DETACH = 2
CLONE_NEWNS = 0x00020000
# pivot_root has no wrapper in the C library: its number on the machine this runs on.
PIVOT_ROOT_CALL = {"x86_64": 155, "aarch64": 41, "riscv64": 41, "i686": 217, "armv7l": 218}


def check(result, what):
    """Raises OSError for a C library call that returned an error."""
    if result != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")


def mount(source, target, fstype, flags=0, data=None):
    check(libc.mount(source.encode(), target.encode(), fstype.encode() if fstype else None,
                     ctypes.c_ulong(flags), data.encode() if data else None), f"mount {target}")


def unshare(flags):
    check(libc.unshare(flags), "unshare")


def make_private():
    """No mount of this namespace propagates to the host's, or from it, from now on."""
    mount("none", "/", None, MS_REC | MS_PRIVATE)


def pivot(root, old="old"):
    """Makes root this mount namespace's root and detaches the one before, so that no
    mount of the host's is left in it. root must be a mount point."""
    number = PIVOT_ROOT_CALL.get(platform.machine())
    if number is None:
        raise OSError(f"pivot_root: no call number known for {platform.machine()}")
    os.makedirs(f"{root}/{old}", exist_ok=True)
    os.chdir(root)
    check(libc.syscall(number, b".", old.encode()), "pivot_root")
    os.chdir("/")
    check(libc.umount2(f"/{old}".encode(), MNT_DETACH), f"umount /{old}")
    os.rmdir(f"/{old}")


def libraries(exe, triplet=None):
    """What the executable needs in a root of its own, as (source, path inside) pairs: for a
    native one what ldd lists, at the same paths; for one of the target triplet, the loader
    at the path it asks for and the libraries in /lib, from the cross C library in
    /usr/TRIPLET that takes the place of the router's."""
    if triplet is None:
        out = subprocess.run(["ldd", str(exe)], capture_output=True, text=True, check=True).stdout
        return [(w, w) for line in out.splitlines() for w in line.split() if w.startswith("/")]
    base = f"/usr/{triplet}/lib"
    out = subprocess.run([f"{triplet}-readelf", "-dlW", str(exe)], capture_output=True, text=True,
                         check=True).stdout
    loader = re.search(r"program interpreter: ([^\]]+)\]", out).group(1)
    names = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
    return [(f"{base}/{os.path.basename(loader)}", loader)] + [(f"{base}/{n}", f"/lib/{n}") for n in names]


def copy_into(root, pairs):
    """Copies each (source, path inside) into root, links followed."""
    for source, dest in pairs:
        os.makedirs(os.path.dirname(f"{root}{dest}"), exist_ok=True)
        shutil.copy2(source, f"{root}{dest}")


def binfmt_handler(exe):
    """The text of the kernel's enabled binfmt handler that runs this executable (its ELF
    header's class, byte order, version and machine), or None."""
    with open(exe, "rb") as f:
        head = f.read(20).hex()
    base = "/proc/sys/fs/binfmt_misc"
    for name in sorted(os.listdir(base)) if os.path.isdir(base) else []:
        try:
            with open(f"{base}/{name}") as f:
                text = f.read()
        except OSError:
            continue
        lines = text.splitlines()
        magic = next((l[6:] for l in lines if l.startswith("magic ")), "")
        if (text.startswith("enabled") and "offset 0" in lines and magic[:14] == head[:14]
                and magic[36:40] == head[36:40]):
            return text
    return None


def runs_inside(exe):
    """Whether an emulated executable runs in a root of its own: its handler has the F flag
    (qemu opened at registration, so it needs no file of the host's in there)."""
    flags = next((l for l in (binfmt_handler(exe) or "").splitlines() if l.startswith("flags:")), "")
    return "F" in flags
