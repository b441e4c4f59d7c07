#include "mounttab.h"

#include "lib/messages.h"
#include "lib/paths.h"
#include "lib/xfuncs.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

struct mntent *find_mount_point(const char *path, const char *table) {
    struct stat record;
    if (stat(path, &record) != 0) return nullptr;
    // A block device stands for the file system on it; anything else for the one holding it.
    dev_t wanted = S_ISBLK(record.st_mode) ? record.st_rdev : record.st_dev;

    FILE *stream = setmntent(table, "r");
    if (!stream) return nullptr;
    struct mntent *entry;
    while ((entry = getmntent(stream)) != nullptr) {
        // Comparing names needs no further stat(), so it comes first. The stat() calls below reuse
        // record, which is why wanted is taken before the loop.
        if (strcmp(path, entry->mnt_dir) == 0 || strcmp(path, entry->mnt_fsname) == 0) break;
        if (stat(entry->mnt_fsname, &record) == 0 && record.st_rdev == wanted) break;
        if (stat(entry->mnt_dir, &record) == 0 && record.st_dev == wanted) break;
    }
    // The reader keeps its entry in static storage, so it outlives the closed stream.
    endmntent(stream);
    return entry;
}

char *find_real_root_device_name() {
    struct stat root;
    if (stat("/", &root) != 0) {
        qv_perror_msg("could not stat '/'");
    } else if (DIR *dir = opendir("/dev"); !dir) {
        qv_perror_msg("could not open '/dev'");
    } else {
        while (struct dirent *entry = readdir(dir)) {
            if (strcmp(entry->d_name, "..") == 0) continue;
            char *path = concat_path_file("/dev", entry->d_name);
            struct stat record;
            // stat() follows links, so the first block node or link to one in directory order with
            // the root's number wins.
            if (stat(path, &record) == 0 && S_ISBLK(record.st_mode) &&
                record.st_rdev == root.st_dev) {
                closedir(dir);
                return path;
            }
            free(path);
        }
        closedir(dir);
    }
    return qv_xstrdup("/dev/root");
}

bool is_bound_device(const char *mount_point) {
    struct stat st;
    return stat(mount_point, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
}
