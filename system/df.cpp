// df: size, usage and free space of mounted file systems, in KiB.
#include "core/applets.h"
#include "mounttab.h"

#include "lib/getopt.h"
#include "lib/messages.h"
#include "lib/xfuncs.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/statfs.h>

namespace {
// Rounded to the nearest KiB.
long blocks_to_kib(uint64_t blocks, uint64_t block_size) {
    // Adding half a KiB before the division rounds to nearest: 3 blocks of 512 bytes are 1536, and
    // (1536 + 512) / 1024 gives 2.
    return long((blocks * block_size + 512) / 1024);
}

// Prints one file system's line; 1 after a failure, else 0.
int df_entry(const struct mntent *m, bool walking_table) {
    struct statfs s;
    if (statfs(m->mnt_dir, &s) != 0) {
        qv_perror_msg("%s", m->mnt_dir);
        return 1;
    }
    // Pseudo file systems, and device nodes bound in from another file system.
    if (walking_table && (s.f_blocks == 0 || is_bound_device(m->mnt_dir))) return 0;
    if (strcmp(m->mnt_fsname, "rootfs") == 0) return 0;

    const char *device = m->mnt_fsname;
    char *real = nullptr;
    if (strcmp(device, "/dev/root") == 0) device = real = find_real_root_device_name();

    uint64_t used = uint64_t(s.f_blocks) - uint64_t(s.f_bfree);
    uint64_t usable = used + uint64_t(s.f_bavail);
    uint64_t percent = usable ? (used * 100 + usable / 2) / usable : 0;
    qv_printf("%-21s%9ld %9ld %9ld %3ld%% %s\n", device, blocks_to_kib(s.f_blocks, s.f_bsize),
              blocks_to_kib(used, s.f_bsize), blocks_to_kib(s.f_bavail, s.f_bsize), long(percent),
              m->mnt_dir);
    free(real);
    return 0;
}
} // namespace

int df_main(int argc, char **argv) {
    qv_getopt_ulflags(argc, argv, "k"); // sizes are always in KiB
    qv_printf("Filesystem%11s%-15sUsed Available Use%% Mounted on\n", "", "1k-blocks");

    int status = 0;
    if (qv_optind >= argc) {
        FILE *table = setmntent(qv_path_mtab_file, "r");
        if (!table) qv_perror_msg_and_die("%s", qv_path_mtab_file);
        while (struct mntent *m = getmntent(table)) status |= df_entry(m, true);
        endmntent(table);
    } else {
        for (int i = qv_optind; i < argc; ++i) {
            struct mntent *m = find_mount_point(argv[i], qv_path_mtab_file);
            if (!m) {
                qv_error_msg("%s: can't find mount point.", argv[i]);
                status = 1;
                continue;
            }
            status |= df_entry(m, false);
        }
    }
    qv_fflush_stdout_and_exit(status);
}
