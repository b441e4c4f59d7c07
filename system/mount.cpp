// mount: list the mount table, or mount from the command line or /etc/fstab, guessing
// the file-system type from /etc/filesystems and /proc/filesystems when asked to.
#include "core/applets.h"
#include "mounttab.h"

#include "lib/getopt.h"
#include "lib/messages.h"
#include "lib/paths.h"
#include "lib/text.h"
#include "lib/xfuncs.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Old kernels wanted this in the top half of the flags; newer ones ignore it.
constexpr unsigned long MOUNT_MAGIC = 0xC0ED0000;

constexpr unsigned long clear_bit(unsigned long bit) {
    return ~bit;
}

struct MountFlagWord {
    char word[11];
    unsigned long and_mask;
    unsigned long or_mask;
};

// "defaults" and "noauto" change no bit but must be listed, because a word missing here goes to
// the file system as data. mount_main looks for noauto itself when -a walks fstab.
constexpr MountFlagWord mount_flag_words[] = {
    {"async", clear_bit(MS_SYNCHRONOUS), 0},
    {"atime", clear_bit(MS_NOATIME), 0},
    {"defaults", ~0ul, 0},
    {"noauto", ~0ul, 0},
    {"dev", clear_bit(MS_NODEV), 0},
    {"diratime", clear_bit(MS_NODIRATIME), 0},
    {"exec", clear_bit(MS_NOEXEC), 0},
    {"noatime", ~0ul, MS_NOATIME},
    {"nodev", ~0ul, MS_NODEV},
    {"nodiratime", ~0ul, MS_NODIRATIME},
    {"noexec", ~0ul, MS_NOEXEC},
    {"nosuid", ~0ul, MS_NOSUID},
    {"remount", ~0ul, MS_REMOUNT},
    {"ro", ~0ul, MS_RDONLY},
    {"rw", clear_bit(MS_RDONLY), 0},
    {"suid", clear_bit(MS_NOSUID), 0},
    {"sync", ~0ul, MS_SYNCHRONOUS},
    {"bind", ~0ul, MS_BIND},
    {"move", ~0ul, MS_MOVE},
};

bool fake_mount;
bool mount_all;

// Applies each comma-separated word of list: a flag word changes flags, any other word
// goes to the file-system data. The list itself is not changed.
void parse_mount_words(const char *list, unsigned long *flags, char **data) {
    // Words apply left to right, so the later of two opposites wins: "ro,rw" ends read-write. From
    // "ro,uid=5" the first word sets MS_RDONLY and the second lands in data.
    while (*list) {
        size_t len = strcspn(list, ",");
        bool known = false;
        for (const MountFlagWord &w : mount_flag_words) {
            // The length test comes first because strncasecmp compares only len characters;
            // without it "no" would match "noauto".
            if (strlen(w.word) == len && strncasecmp(w.word, list, len) == 0) {
                *flags = (*flags & w.and_mask) | w.or_mask;
                known = true;
                break;
            }
        }
        // An empty word, as in "ro,,sync", is dropped.
        if (!known && len) {
            // The two extra bytes hold a comma and the terminator: "uid=5" plus "gid=6" takes 5 +
            // 5 + 2 = 12. *data must be a heap string, as xrealloc may move it.
            size_t old = strlen(*data);
            *data = static_cast<char *>(xrealloc(*data, old + len + 2));
            char *end = *data + old;
            if (old) *end++ = ',';
            memcpy(end, list, len);
            end[len] = '\0';
        }
        list += len;
        if (*list == ',') ++list;
    }
}

// Current kernels refuse a read-write mount of a write-protected block device with
// EACCES where older ones said EROFS; both mean "try again read-only".
bool write_protected(const char *device, int error) {
    if (error == EROFS) return true;
    if (error != EACCES) return false;
    // EACCES alone may be an ordinary permission failure, so the device's own read-only flag
    // decides.
    int fd = open(device, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        errno = error;
        return false;
    }
    int read_only = 0;
    bool is_ro = ioctl(fd, BLKROGET, &read_only) == 0 && read_only;
    close(fd);
    // open, ioctl and close may change errno, which try_mount still tests for EBUSY and EPERM.
    errno = error;
    return is_ro;
}

// Returns 1 for success and 0 with errno from the last mount() call. EPERM ends the program, so a
// caller guessing types does not run through the rest of its list.
int try_mount(const char *device, const char *directory, const char *type, unsigned long flags,
              const char *data) {
    if (fake_mount) return 1;
    if (mount(device, directory, type, flags | MOUNT_MAGIC, data) == 0) return 1;
    if (write_protected(device, errno)) {
        qv_error_msg("%s is write-protected, mounting read-only", device);
        if (mount(device, directory, type, flags | MS_RDONLY | MOUNT_MAGIC, data) == 0) return 1;
    }
    // Under -a an entry that is already mounted is no failure, so the command can be repeated.
    if (errno == EBUSY && mount_all) return 1;
    if (errno == EPERM) qv_error_msg_and_die("%s", qv_msg_perm_denied_are_you_root);
    return 0;
}

// Tries the types named in a file-system list until one mounts. /etc/filesystems
// has one type per line; /proc/filesystems marks the types with a leading tab.
int try_listed_types(FILE *list, bool kernel_list, bool *wants_kernel, const char *device,
                     const char *directory, unsigned long flags, const char *data) {
    char line[255];
    while (fgets(line, sizeof line, list)) {
        char *type = line;
        if (kernel_list) {
            // Types that need no block device carry "nodev" before the tab and are skipped, so
            // ext4 is tried but proc is not.
            if (line[0] != '\t') continue;
            ++type;
            type[strcspn(type, "\n")] = '\0';
        } else {
            // A * line asks for the kernel's list too; mount_one turns to it only after the other
            // names in this file have failed.
            if (line[0] == '*') {
                *wants_kernel = true;
                continue;
            }
            if (line[0] == '#') continue;
            char *end = type;
            while (*end && !isspace(static_cast<unsigned char>(*end))) ++end;
            *end = '\0';
        }
        if (*type && try_mount(device, directory, type, flags, data)) return 1;
    }
    return 0;
}

int mount_one(const char *device, const char *directory, const char *type, unsigned long flags,
              const char *data) {
    int ok;
    if (strcmp(type, "auto") != 0) {
        ok = try_mount(device, directory, type, flags, data);
    } else {
        ok = 0;
        // Without /etc/filesystems the kernel's list is the only source, so this starts true. Once
        // the file opens, only a * line turns it back on.
        bool wants_kernel = true;
        if (FILE *list = fopen("/etc/filesystems", "r")) {
            wants_kernel = false;
            ok = try_listed_types(list, false, &wants_kernel, device, directory, flags, data);
            // fclose may change errno, and the failure message below needs the mount error.
            int saved = errno;
            fclose(list);
            errno = saved;
        }
        if (!ok && wants_kernel) {
            FILE *list = fopen("/proc/filesystems", "r");
            if (!list) qv_perror_nomsg_and_die();
            ok = try_listed_types(list, true, nullptr, device, directory, flags, data);
            int saved = errno;
            fclose(list);
            errno = saved;
        }
    }
    if (!ok) qv_perror_msg("Mounting %s on %s failed", device, directory);
    return ok;
}

[[noreturn]] void list_mounts(const char *only_type) {
    FILE *table = setmntent(qv_path_mtab_file, "r");
    if (!table) qv_perror_msg_and_die("%s", qv_path_mtab_file);
    while (struct mntent *m = getmntent(table)) {
        if (strcmp(m->mnt_fsname, "rootfs") == 0) continue;
        if (only_type && strcmp(m->mnt_type, only_type) != 0) continue;
        const char *device = m->mnt_fsname;
        char *real = nullptr;
        if (strcmp(device, "/dev/root") == 0) device = real = find_real_root_device_name();
        printf("%s on %s type %s (%s)\n", device, m->mnt_dir, m->mnt_type, m->mnt_opts);
        free(real);
    }
    endmntent(table);
    qv_fflush_stdout_and_exit(0);
}
} // namespace

int mount_main(int argc, char **argv) {
    unsigned long flags = 0;
    char *data = qv_xstrdup("");
    char *type = qv_xstrdup("auto");
    bool type_given = false;

    int c;
    while ((c = qv_getopt(argc, argv, "o:rt:wafnv")) > 0) {
        switch (c) {
        case 'o': parse_mount_words(qv_optarg, &flags, &data); break;
        case 'r': flags |= MS_RDONLY; break;
        case 'w': flags &= clear_bit(MS_RDONLY); break;
        case 't':
            free(type);
            type = qv_xstrdup(qv_optarg);
            type_given = true;
            break;
        case 'a': mount_all = true; break;
        case 'f': fake_mount = true; break;
        default: break; // -n and -v are accepted; getopt has reported unknown letters
        }
    }
    argv += qv_optind;
    argc -= qv_optind;

    if (!mount_all && argc == 0) list_mounts(type_given ? type : nullptr);

    static char device[4096];
    char *directory = nullptr;
    if (argc > 0) {
        struct stat record;
        if (stat(argv[0], &record) == 0) {
            char *simple = qv_simplify_path(argv[0]);
            safe_strncpy(device, simple, sizeof device);
            free(simple);
        } else {
            safe_strncpy(device, argv[0], sizeof device);
        }
        if (argc > 1) directory = qv_simplify_path(argv[1]);
    }

    if (argc >= 2 && !mount_all) return mount_one(device, directory, type, flags, data) ? 0 : 1;

    FILE *fstab = setmntent("/etc/fstab", "r");
    if (!fstab) qv_perror_msg_and_die("\nCannot read /etc/fstab");
    int status = 1;
    bool found = false;
    while (struct mntent *m = getmntent(fstab)) {
        if (mount_all) {
            if (strstr(m->mnt_opts, "noauto") || strstr(m->mnt_type, "swap")) continue;
            flags = 0;
            data[0] = '\0';
            parse_mount_words(m->mnt_opts, &flags, &data);
        } else {
            if (strcmp(device, m->mnt_fsname) != 0 && strcmp(device, m->mnt_dir) != 0) continue;
            // Flags from the command line win; otherwise the entry's options apply.
            if (flags == 0) {
                data[0] = '\0';
                parse_mount_words(m->mnt_opts, &flags, &data);
            }
        }
        safe_strncpy(device, m->mnt_fsname, sizeof device);
        free(directory);
        directory = qv_xstrdup(m->mnt_dir);
        free(type);
        type = qv_xstrdup(m->mnt_type);
        status = mount_one(device, directory, type, flags, data) ? 0 : 1;
        if (!mount_all) {
            found = true;
            break;
        }
    }
    endmntent(fstab);
    if (!mount_all && !found) {
        fflush(stdout);
        fprintf(stderr, "Can't find %s in /etc/fstab\n", argv[0]);
    }
    return status;
}
