// Lookups in the kernel's mount table shared by mount, umount and df.
#pragma once

#include <mntent.h>

// The first entry of the mount table `table` that holds `path`: its mount point or
// device is the path, or its device node or mount point carries the path's device
// number. Points at the table reader's static entry; null when nothing matches.
struct mntent *find_mount_point(const char *path, const char *table);

// The /dev node of the block device holding "/", or "/dev/root" when none is found
// (only the top level of /dev is searched). A new heap string, never null.
char *find_real_root_device_name();

// Whether a mount point is a device node bound onto a file, not a file system mounted
// on a directory: a system without the right to make device nodes (a user namespace, a
// container) gets its /dev/null so. Such a mount has no file system of its own to
// unmount or to protect, and its size is that of the file system it came from.
bool is_bound_device(const char *mount_point);
