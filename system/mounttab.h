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
