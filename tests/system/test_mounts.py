"""mount, umount and df inside a private mount namespace with a tmpfs root of its own.

Every command that mounts or unmounts runs through MountNamespace.run, whose root holds
no mount of the host (see mountns.py): nothing here can reach the host's file systems.
"""
import os
import stat

import pytest

from conftest import usage_text
from mountns import MS_BIND, MS_RDONLY, MountNamespace, can_build

pytestmark = pytest.mark.root


@pytest.fixture
def ns(tmp_path, request):
    reason = can_build()
    if reason:
        pytest.skip(reason)
    n = MountNamespace(tmp_path, getattr(request, "param", "qvroot"))
    yield n
    n.close()


def options(ns, point):
    """The option words the kernel shows for the mount at point (newest mount wins)."""
    found = [m for m in ns.mounts() if m[1] == point]
    return found[-1][3].split(",") if found else None


def fstype(ns, point):
    found = [m for m in ns.mounts() if m[1] == point]
    return found[-1][2] if found else None


# ---------------------------------------------------------------- mount: listing

def test_mount_lists_table_without_rootfs_and_with_real_root_device(ns):
    ns.tmpfs("/mnt/r", source="rootfs")
    ns.tmpfs("/mnt/d", source="/dev/root")
    ns.mkdir("/mnt/e")
    dev = ns.ext2_image()
    ns.run("mount", "-t", "ext2", dev, "/mnt/e", check=0)
    # A block node carrying the root's device number is what /dev/root stands for.
    os.mknod(ns.path("/dev/rootdisk"), stat.S_IFBLK | 0o600, os.stat(ns.path("/")).st_dev)
    expected = "".join(
        f"{'/dev/rootdisk' if d == '/dev/root' else d} on {p} type {t} ({o})\n"
        for d, p, t, o in ns.mounts() if d != "rootfs")
    r = ns.run("mount", check=0)
    assert r.stdout == expected and r.stderr == ""
    assert "rootfs" not in r.stdout and "/dev/rootdisk on /mnt/d type tmpfs" in r.stdout

    r = ns.run("mount", "-t", "tmpfs", check=0)
    assert r.stdout == "".join(l + "\n" for l in expected.splitlines() if " type tmpfs " in l)
    assert ns.run("mount", "-t", "ext2", check=0).stdout == f"{dev} on /mnt/e type ext2 (rw,relatime)\n"
    assert ns.run("mount", "-t", "nosuch", check=0).stdout == ""


def test_mount_shows_dev_root_when_no_node_matches(ns):
    ns.tmpfs("/mnt/d", source="/dev/root")
    assert "/dev/root on /mnt/d type tmpfs" in ns.run("mount", check=0).stdout


def test_mount_listing_without_proc(ns):
    assert ns.umount("/proc") == 0
    r = ns.run("mount", check=1)
    assert r.stderr == "mount: /proc/mounts: No such file or directory\n"


# ---------------------------------------------------------------- mount: flags and data

@pytest.mark.parametrize("args,present,absent", [
    (["-o", "noatime,mode=755"], ["noatime", "mode=755"], ["ro"]),
    (["-o", "RO,size=1m"], ["ro", "size=1024k"], ["rw"]),
    (["-o", "nosuid,nodev,noexec,sync,nodiratime"], ["nosuid", "nodev", "noexec", "sync", "nodiratime"], []),
    (["-o", "nosuid,suid,noexec,exec,nodev,dev,sync,async,noatime,atime"], ["rw"],
     ["nosuid", "noexec", "nodev", "sync", "noatime"]),
    (["-o", "defaults,noauto"], ["rw"], ["ro"]),
    (["-r"], ["ro"], ["rw"]),
    (["-r", "-w"], ["rw"], ["ro"]),
    (["-o", "ro,rw"], ["rw"], ["ro"]),
    (["-o", "size=1m", "-o", "mode=700,ro"], ["ro", "size=1024k", "mode=700"], []),
    (["-n", "-v"], ["rw"], []),
])
def test_mount_option_words(ns, args, present, absent):
    ns.mkdir("/mnt/x")
    r = ns.run("mount", "-t", "tmpfs", *args, "tmpfs", "/mnt/x")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    opts = options(ns, "/mnt/x")
    assert all(w in opts for w in present), opts
    assert not any(w in opts for w in absent), opts


def test_mount_bind_move_and_remount(ns):
    ns.tmpfs("/mnt/a")
    ns.write("/mnt/a/file", "data")
    ns.mkdir("/mnt/b", "/mnt/c")
    ns.run("mount", "-o", "bind", "/mnt/a", "/mnt/b", check=0)
    assert ns.path("/mnt/b/file").read_text() == "data"
    ns.run("mount", "-o", "move", "/mnt/b", "/mnt/c", check=0)
    assert fstype(ns, "/mnt/b") is None and ns.path("/mnt/c/file").read_text() == "data"
    ns.run("mount", "-o", "remount,ro", "tmpfs", "/mnt/a", check=0)
    assert "ro" in options(ns, "/mnt/a")


def test_mount_relative_device_and_directory_are_simplified(ns):
    ns.tmpfs("/mnt/a")
    ns.write("/mnt/a/file", "data")
    ns.mkdir("/mnt/b")
    ns.run("mount", "-o", "bind", "mnt/./a/", "/mnt/x/../b//", check=0)
    assert [m[0:2] for m in ns.mounts()][-1] == ("tmpfs", "/mnt/b")
    assert ns.path("/mnt/b/file").read_text() == "data"


def test_mount_device_text_is_cut_at_4095_characters(ns):
    ns.mkdir("/mnt/x")
    ns.run("mount", "-t", "tmpfs", "d" * 5000, "/mnt/x", check=0)
    assert [m[0] for m in ns.mounts() if m[1] == "/mnt/x"] == ["d" * 4095]


def test_mount_unknown_option_is_reported_and_ignored(ns):
    ns.mkdir("/mnt/x")
    r = ns.run("mount", "-Z", "-t", "tmpfs", "tmpfs", "/mnt/x")
    assert r.returncode == 0 and "-- 'Z'" in r.stderr
    assert fstype(ns, "/mnt/x") == "tmpfs"


@pytest.mark.parametrize("args,message", [
    (["-t", "tmpfs", "tmpfs", "/mnt/nope"], "mount: Mounting tmpfs on /mnt/nope failed: No such file or directory\n"),
    (["-t", "nosuchfs", "none", "/mnt/x"], "mount: Mounting none on /mnt/x failed: No such device\n"),
])
def test_mount_failures(ns, args, message):
    ns.mkdir("/mnt/x")
    r = ns.run("mount", *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", message)


def test_mount_without_privilege_dies_with_are_you_root(ns):
    ns.mkdir("/mnt/x")
    r = ns.run("mount", "-t", "tmpfs", "tmpfs", "/mnt/x", user=65534)
    assert (r.returncode, r.stderr) == (1, "mount: permission denied. (are you root?)\n")
    assert fstype(ns, "/mnt/x") is None


def test_mount_read_only_medium_falls_back_to_read_only(ns):
    dev = ns.ext2_image(read_only=True)
    ns.mkdir("/mnt/e")
    # Older kernels answer EROFS, current ones EACCES: both lead to the read-only retry.
    r = ns.run("mount", "-t", "ext2", dev, "/mnt/e")
    assert (r.returncode, r.stderr) == (0, f"mount: {dev} is write-protected, mounting read-only\n")
    assert "ro" in options(ns, "/mnt/e")


# ---------------------------------------------------------------- mount: type detection

def test_mount_auto_type_from_etc_filesystems_only(ns):
    dev = ns.ext2_image()
    ns.mkdir("/mnt/e")
    # Without a '*' line the file is the only source: ext2 is never tried from the kernel list.
    ns.write("/etc/filesystems", "vfat\n# ext2\n")
    r = ns.run("mount", dev, "/mnt/e")
    assert r.returncode == 1 and r.stderr.startswith(f"mount: Mounting {dev} on /mnt/e failed: ")
    assert fstype(ns, "/mnt/e") is None
    ns.write("/etc/filesystems", "#ext2\nvfat\t# comment\n\n  \next2 more words\n")
    ns.run("mount", dev, "/mnt/e", check=0)
    assert fstype(ns, "/mnt/e") == "ext2"


def test_mount_auto_type_star_line_adds_kernel_list(ns):
    dev = ns.ext2_image()
    ns.mkdir("/mnt/e")
    ns.write("/etc/filesystems", "vfat\n*\n")
    ns.run("mount", dev, "/mnt/e", check=0)
    assert fstype(ns, "/mnt/e") in ("ext2", "ext4")


def test_mount_auto_type_from_proc_filesystems(ns):
    dev = ns.ext2_image()
    ns.mkdir("/mnt/e", "/mnt/x")
    ns.run("mount", dev, "/mnt/e", check=0)
    assert fstype(ns, "/mnt/e") in ("ext2", "ext4")
    # "nodev" types such as tmpfs are never tried.
    r = ns.run("mount", "tmpfs", "/mnt/x")
    assert r.returncode == 1 and r.stderr.startswith("mount: Mounting tmpfs on /mnt/x failed: ")
    assert fstype(ns, "/mnt/x") is None


def test_mount_auto_type_without_proc_filesystems(ns):
    dev = ns.ext2_image()
    ns.mkdir("/mnt/e")
    assert ns.umount("/proc") == 0
    r = ns.run("mount", dev, "/mnt/e")
    assert (r.returncode, r.stderr) == (1, "mount: No such file or directory\n")


# ---------------------------------------------------------------- mount: /etc/fstab

FSTAB = ("# device mount-point type options\n"
         "tmpfs /mnt/a tmpfs size=1m,noatime 0 0\n"
         "none /mnt/b tmpfs noauto,size=2m 0 0\n"
         "/dev/sdz9 none swap sw 0 0\n")


@pytest.mark.parametrize("args,present,absent", [
    (["/mnt/a"], ["noatime", "size=1024k"], ["ro"]),
    (["tmpfs"], ["noatime", "size=1024k"], ["ro"]),
    (["mnt/a"], ["noatime", "size=1024k"], ["ro"]),          # simplified before the lookup
    (["-o", "size=2m", "/mnt/a"], ["noatime", "size=1024k"], ["size=2048k"]),  # data words dropped
    (["-r", "-o", "size=2m", "/mnt/a"], ["ro", "size=2048k"], ["noatime"]),   # command line wins
    (["-o", "nodev", "/mnt/a"], ["nodev"], ["noatime", "size=1024k"]),
    (["/mnt/b"], ["size=2048k"], []),                         # noauto only matters to -a
])
def test_mount_one_argument_from_fstab(ns, args, present, absent):
    ns.write("/etc/fstab", FSTAB)
    ns.mkdir("/mnt/a", "/mnt/b")
    r = ns.run("mount", *args)
    assert (r.returncode, r.stderr) == (0, "")
    point = args[-1] if args[-1].startswith("/mnt/") else "/mnt/a"
    opts = options(ns, point)
    assert all(w in opts for w in present), opts
    assert not any(w in opts for w in absent), opts


def test_mount_one_argument_type_comes_from_fstab(ns):
    ns.write("/etc/fstab", FSTAB)
    ns.mkdir("/mnt/a")
    ns.run("mount", "-t", "ext2", "/mnt/a", check=0)
    assert fstype(ns, "/mnt/a") == "tmpfs"


def test_mount_argument_not_in_fstab(ns):
    ns.write("/etc/fstab", FSTAB)
    r = ns.run("mount", "/mnt/zz")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "Can't find /mnt/zz in /etc/fstab\n")


def test_mount_without_fstab(ns):
    r = ns.run("mount", "/mnt/a")
    assert (r.returncode, r.stderr) == (1, "mount: \nCannot read /etc/fstab: No such file or directory\n")
    assert ns.run("mount", "-a").returncode == 1


def test_mount_all_skips_noauto_and_swap_and_counts_busy_as_success(ns):
    dev = ns.ext2_image()
    ns.mkdir("/mnt/a", "/mnt/b", "/mnt/e")
    ns.run("mount", "-t", "ext2", dev, "/mnt/e", check=0)
    ns.write("/etc/fstab", FSTAB + f"{dev} /mnt/e ext2 defaults 0 0\n")
    r = ns.run("mount", "-a", "ignored", "args")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert options(ns, "/mnt/a")[:2] == ["rw", "noatime"]
    assert fstype(ns, "/mnt/b") is None
    assert sum(1 for m in ns.mounts() if m[1] == "/mnt/e") == 1


@pytest.mark.parametrize("entries,status", [
    ("tmpfs /mnt/a tmpfs defaults 0 0\ntmpfs /mnt/nope tmpfs defaults 0 0\n", 1),
    ("tmpfs /mnt/nope tmpfs defaults 0 0\ntmpfs /mnt/a tmpfs defaults 0 0\n", 0),
    ("tmpfs /mnt/a tmpfs noauto 0 0\n", 1),
])
def test_mount_all_status_is_that_of_last_entry_tried(ns, entries, status):
    ns.mkdir("/mnt/a")
    ns.write("/etc/fstab", entries)
    r = ns.run("mount", "-a")
    assert r.returncode == status
    assert ("Mounting tmpfs on /mnt/nope failed: No such file or directory" in r.stderr) == ("nope" in entries)


def test_mount_fake_does_nothing(ns):
    ns.mkdir("/mnt/a", "/mnt/x")
    ns.write("/etc/fstab", FSTAB)
    before = ns.mounts()
    ns.run("mount", "-f", "-t", "tmpfs", "tmpfs", "/mnt/x", check=0)
    ns.run("mount", "-f", "-a", check=0)
    ns.run("mount", "-f", "/mnt/a", check=0)
    assert ns.mounts() == before


# ---------------------------------------------------------------- umount

@pytest.mark.parametrize("args", [[], ["-x"], ["-av", "-q"]])
def test_umount_usage(ns, args):
    r = ns.run("umount", *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", usage_text("umount"))


def test_umount_by_mount_point_device_and_relative_path(ns):
    dev = ns.ext2_image()
    ns.mkdir("/mnt/e")
    ns.tmpfs("/mnt/a")
    ns.tmpfs("/mnt/b")
    ns.run("mount", "-t", "ext2", dev, "/mnt/e", check=0)
    os.symlink("/mnt/b", ns.path("/mnt/link"))
    r = ns.run("umount", "-v", dev, "mnt/./a", "/mnt/link")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert [fstype(ns, p) for p in ("/mnt/e", "/mnt/a", "/mnt/b")] == [None, None, None]


def test_umount_counts_failures_and_goes_on(ns):
    ns.tmpfs("/mnt/a")
    ns.mkdir("/mnt/plain")
    r = ns.run("umount", "/mnt/nope", "/mnt/plain", "/mnt/a")
    assert r.returncode == 2
    assert r.stderr == ("umount: /mnt/nope: No such file or directory\n"
                        "umount: /mnt/plain: Invalid argument\n")
    assert fstype(ns, "/mnt/a") is None


@pytest.mark.parametrize("image", [False, True])
def test_umount_busy(ns, image):
    ns.mkdir("/mnt/e")
    if image:
        dev = ns.ext2_image()
        ns.run("mount", "-t", "ext2", dev, "/mnt/e", check=0)
    else:
        dev = "tmpfs"
        ns.tmpfs("/mnt/e")
    ns.write("/mnt/e/held", "x")
    with open(ns.path("/mnt/e/held")) as held:  # an open file keeps the mount busy
        r = ns.run("umount", "/mnt/e")
        assert (r.returncode, r.stderr) == (1, "umount: /mnt/e: Device or resource busy\n")
        assert "rw" in options(ns, "/mnt/e")

        r = ns.run("umount", "-f", "/mnt/e")
        assert (r.returncode, r.stderr) == (1, f"umount: forced umount of {dev} failed!\n")

        r = ns.run("umount", "-r", "/mnt/e")
        assert (r.returncode, r.stderr) == (0, f"umount: {dev} busy - remounted read-only\n")
        assert "ro" in options(ns, "/mnt/e")
        held.read()


def test_umount_busy_remount_that_fails(ns):
    ns.tmpfs("/mnt/e")
    # A file open for writing keeps the mount busy and refuses the read-only remount too.
    with open(ns.path("/mnt/e/held"), "w"):
        r = ns.run("umount", "-r", "/mnt/e")
        assert r.returncode == 1
        assert r.stderr == ("umount: Cannot remount tmpfs read-only\n"
                            "umount: /mnt/e: Device or resource busy\n")
    assert "rw" in options(ns, "/mnt/e")


def test_umount_device_takes_newest_mount(ns):
    dev = ns.ext2_image()
    ns.mkdir("/mnt/e1", "/mnt/e2")
    ns.run("mount", "-t", "ext2", dev, "/mnt/e1", check=0)
    ns.run("mount", "-o", "bind", "/mnt/e1", "/mnt/e2", check=0)
    ns.run("umount", dev, check=0)
    assert fstype(ns, "/mnt/e2") is None and fstype(ns, "/mnt/e1") == "ext2"
    ns.run("umount", dev, check=0)
    assert fstype(ns, "/mnt/e1") is None


def test_umount_all_without_privilege(ns):
    ns.tmpfs("/mnt/a")
    ns.tmpfs("/mnt/b", source="other")
    r = ns.run("umount", "-a", user=65534)
    assert r.returncode == 1 and r.stderr == ""
    assert r.stdout == ("Couldn't umount /mnt/b on other: Operation not permitted\n"
                        "Couldn't umount /mnt/a on tmpfs: Operation not permitted\n"
                        "Couldn't umount / on qvroot: Operation not permitted\n")
    assert [m[1] for m in ns.mounts()] == ["/", "/proc", "/mnt/a", "/mnt/b"]


def test_umount_all_leaves_proc_mounts_alone(ns):
    ns.tmpfs("/mnt/a")
    ns.tmpfs("/mnt/procfs-like")
    ns.tmpfs("/mnt/b")
    ns.write("/mnt/b/held", "x")
    with open(ns.path("/mnt/b/held")):
        r = ns.run("umount", "-a")
        assert (r.returncode, r.stdout, r.stderr) == (1, "", "umount: /mnt/b: Device or resource busy\n")
    left = [m[1] for m in ns.mounts()]
    # The root of the namespace is "unmounted" the way the kernel does it: remounted read-only.
    assert left == ["/", "/proc", "/mnt/procfs-like", "/mnt/b"]
    assert "ro" in options(ns, "/")


def bound_null(ns, point):
    """The null device bound onto a file, as a system that may not make device nodes
    gets its /dev/null: the mount is the device's own, on a file system it came from."""
    os.mknod(ns.path("/dev/qvnull"), stat.S_IFCHR | 0o666, os.makedev(1, 3))
    ns.write(point, "")
    assert ns._request("mount", "/dev/qvnull", point, "", MS_BIND, "") == 0


def test_umount_all_leaves_bound_device_nodes_alone(ns):
    # Nothing to unmount or to protect with a read-only remount: at a shutdown the
    # device, kept open by a daemon, gave two errors.
    bound_null(ns, "/mnt/null")
    ns.tmpfs("/mnt/a")
    with open(ns.path("/mnt/null"), "w"):
        r = ns.run("umount", "-a", "-r")
        assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert [m[1] for m in ns.mounts()] == ["/", "/proc", "/mnt/null"]
    # By its name it is unmounted as any mount is.
    ns.run("umount", "/mnt/null", check=0)
    assert fstype(ns, "/mnt/null") is None


def test_umount_without_mount_table(ns):
    ns.tmpfs("/mnt/a")
    assert ns.umount("/proc") == 0
    r = ns.run("umount", "/mnt/a")
    assert (r.returncode, r.stderr) == (0, "umount: Cannot open /proc/mounts\n")
    assert fstype(ns, "/mnt/a") is None


@pytest.mark.parametrize("ns", ["rootfs"], indirect=True)
def test_umount_root_listed_as_rootfs_does_not_hang(ns):
    r = ns.run("umount", "/", timeout=20)
    assert r.returncode == 0, r.stderr
    assert "ro" in options(ns, "/")


# ---------------------------------------------------------------- df

HEADER = "Filesystem           1k-blocks      Used Available Use% Mounted on\n"


def df_line(ns, device, point):
    """The line df prints for a mount, computed from statvfs of the same mount."""
    s = os.statvfs(ns.path(point))
    used = s.f_blocks - s.f_bfree
    usable = used + s.f_bavail
    pct = (used * 100 + usable // 2) // usable if usable else 0
    kib = lambda n: (n * s.f_bsize + 512) // 1024
    return f"{device:<21}{kib(s.f_blocks):9d} {kib(used):9d} {kib(s.f_bavail):9d} {pct:3d}% {point}\n"


def test_df_lists_real_file_systems(ns):
    ns.tmpfs("/mnt/a", data="size=4m")
    ns.write("/mnt/a/f", "x" * (1024 * 1024))
    dev = ns.ext2_image(blocks_kib=4096)
    ns.mkdir("/mnt/e")
    ns.run("mount", "-t", "ext2", dev, "/mnt/e", check=0)
    ns.write("/mnt/e/f", "y" * 300000)
    ns.tmpfs("/mnt/r", source="rootfs")
    ns.tmpfs("/mnt/d", source="/dev/root")
    os.mknod(ns.path("/dev/rootdisk"), stat.S_IFBLK | 0o600, os.stat(ns.path("/")).st_dev)
    r = ns.run("df", check=0)
    assert r.stderr == ""
    assert r.stdout == (HEADER + df_line(ns, "qvroot", "/") + df_line(ns, "tmpfs", "/mnt/a")
                        + df_line(ns, dev, "/mnt/e") + df_line(ns, "/dev/rootdisk", "/mnt/d"))
    assert "    4096      1024      3072  25% /mnt/a\n" in r.stdout
    assert ns.run("df", "-k", check=0).stdout == r.stdout


def test_df_arguments(ns):
    ns.tmpfs("/mnt/a")
    ns.mkdir("/mnt/a/sub")
    ns.tmpfs("/mnt/r", source="rootfs")
    r = ns.run("df", "/mnt/a/sub", "/nope", "/proc", "/mnt/r", "/")
    assert r.returncode == 1
    assert r.stdout == (HEADER + df_line(ns, "tmpfs", "/mnt/a") + df_line(ns, "proc", "/proc")
                        + df_line(ns, "qvroot", "/"))
    assert r.stderr == "df: /nope: can't find mount point.\n"


def test_df_unreachable_mount_point(ns):
    ns.tmpfs("/mnt/a")
    ns.tmpfs("/mnt/a/sub")
    ns.tmpfs("/mnt/a", source="cover")  # hides /mnt/a/sub
    r = ns.run("df")
    assert r.returncode == 1
    assert r.stderr == "df: /mnt/a/sub: No such file or directory\n"
    assert r.stdout.endswith(df_line(ns, "cover", "/mnt/a"))


def test_df_leaves_out_bound_device_nodes(ns):
    bound_null(ns, "/mnt/null")
    r = ns.run("df", check=0)
    assert r.stdout == HEADER + df_line(ns, "qvroot", "/")


def test_df_by_device_node(ns):
    dev = ns.ext2_image()
    ns.mkdir("/mnt/e")
    ns.run("mount", "-t", "ext2", dev, "/mnt/e", check=0)
    assert ns.run("df", dev, check=0).stdout == HEADER + df_line(ns, dev, "/mnt/e")


def test_df_usage_and_missing_table(ns):
    r = ns.run("df", "-x")
    assert (r.returncode, r.stdout) == (1, "") and r.stderr.endswith(usage_text("df"))
    assert ns.umount("/proc") == 0
    r = ns.run("df")
    assert (r.returncode, r.stdout) == (1, HEADER)
    assert r.stderr == "df: /proc/mounts: No such file or directory\n"
