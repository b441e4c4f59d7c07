// umount: unmount by mount point or device, optionally forcing it or falling back to a
// read-only remount of a busy file system.
#include "core/applets.h"
#include "mounttab.h"

#include "lib/messages.h"
#include "lib/xfuncs.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mount.h>

namespace {
constexpr unsigned long MOUNT_MAGIC = 0xC0ED0000;

// One line of the mount table; the list is built by prepending, so newest first.
struct MountedPair {
    char *device;
    char *mount_point;
    MountedPair *next;
};

MountedPair *mounted_list;
bool force_umount;
bool remount_read_only;

void build_mounted_list() {
    FILE *table = setmntent(qv_path_mtab_file, "r");
    if (!table) {
        qv_error_msg("Cannot open %s", qv_path_mtab_file);
        return;
    }
    while (struct mntent *m = getmntent(table)) {
        auto *pair = static_cast<MountedPair *>(xmalloc(sizeof(MountedPair)));
        pair->device = qv_xstrdup(m->mnt_fsname);
        pair->mount_point = qv_xstrdup(m->mnt_dir);
        pair->next = mounted_list;
        mounted_list = pair;
    }
    endmntent(table);
}

enum class Wanted { DEVICE, MOUNT_POINT };

const char *mounted_lookup(const char *name, Wanted wanted) {
    for (MountedPair *p = mounted_list; p; p = p->next) {
        if (strcmp(name, p->mount_point) != 0 && strcmp(name, p->device) != 0) continue;
        if (wanted == Wanted::MOUNT_POINT) return p->mount_point;
        // The initial root file system has no device to speak of: look further.
        if (strcmp(p->device, "rootfs") == 0) continue;
        if (strcmp(p->device, "/dev/root") == 0) {
            free(p->device);
            p->device = find_real_root_device_name();
        }
        return p->device;
    }
    return nullptr;
}

int unmount_one(const char *name) {
    const char *device = mounted_lookup(name, Wanted::DEVICE);
    if (device && strcmp(device, name) == 0) {
        if (const char *point = mounted_lookup(device, Wanted::MOUNT_POINT)) name = point;
    }
    if (umount(name) == 0) return 1;
    // Not in the table: the mount point itself stands in for the device in messages.
    if (!device) device = name;

    if (force_umount) {
        // Linux unmounts by mount point only, so the forced attempt names the mount point.
        if (umount2(name, MNT_FORCE) == 0) return 1;
        qv_error_msg_and_die("forced umount of %s failed!", device);
    }
    if (!remount_read_only || errno != EBUSY) return 0;
    if (mount(device, name, nullptr, MOUNT_MAGIC | MS_REMOUNT | MS_RDONLY, nullptr) == 0) {
        qv_error_msg("%s busy - remounted read-only", device);
        return 1;
    }
    int saved = errno;
    qv_error_msg("Cannot remount %s read-only", device);
    errno = saved;
    return 0;
}

int unmount_all() {
    int status = 0;
    for (MountedPair *p = mounted_list; p; p = p->next) {
        if (strstr(p->mount_point, "proc") || is_bound_device(p->mount_point)) continue;
        if (unmount_one(p->mount_point)) continue;
        if (errno == EBUSY) {
            qv_perror_msg("%s", p->mount_point);
            status = 1;
        } else if (!unmount_one(p->mount_point)) {
            printf("Couldn't umount %s on %s: %s\n", p->mount_point, p->device, strerror(errno));
            status = 1;
        }
    }
    return status;
}
} // namespace

int umount_main(int argc, char **argv) {
    if (argc < 2) qv_show_usage();
    bool all = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        for (const char *letter = argv[i] + 1; *letter; ++letter) {
            switch (*letter) {
            case 'a': all = true; break;
            case 'f': force_umount = true; break;
            case 'r': remount_read_only = true; break;
            case 'v': break;
            default: qv_show_usage();
            }
        }
    }

    build_mounted_list();
    if (all) qv_fflush_stdout_and_exit(unmount_all());

    int failures = 0;
    for (; i < argc; ++i) {
        char path[PATH_MAX];
        if (!realpath(argv[i], path)) {
            qv_perror_msg("%s", argv[i]);
            ++failures;
        } else if (!unmount_one(path)) {
            qv_perror_msg("%s", path);
            ++failures;
        }
    }
    return failures;
}
