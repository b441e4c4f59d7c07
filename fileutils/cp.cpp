// cp: copies files and, with -R, directory trees.
#include "core/applets.h"

#include "lib/filetree.h"
#include "lib/getopt.h"
#include "lib/messages.h"
#include "lib/paths.h"
#include "lib/xfuncs.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Option bits of "pdRfiar".
enum : uint32_t {
    OPT_p = 1,
    OPT_d = 2,
    OPT_R = 4,
    OPT_f = 8,
    OPT_i = 16,
    OPT_a = 32,
    OPT_r = 64,
};

bool same_object(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when dest would be created at or below the directory `dir`: copying it there
// would copy the copy again, without end. Walks up from the directory that is to
// hold dest through "..", so links and odd spellings of the path do not matter.
bool lies_within(const struct stat &dir, const char *dest) {
    char *parent = qv_xstrdup(dest);
    char *slash = strrchr(parent, '/');
    // Trailing slashes do not start a component.
    while (slash && !slash[1] && slash > parent) {
        *slash = '\0';
        slash = strrchr(parent, '/');
    }
    const char *start = ".";
    if (slash == parent)
        start = "/";
    else if (slash) {
        *slash = '\0';
        start = parent;
    }
    int fd = open(start, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    free(parent);
    bool inside = false;
    struct stat here;
    while (fd >= 0 && fstat(fd, &here) == 0) {
        if (same_object(here, dir)) {
            inside = true;
            break;
        }
        int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = up;
        struct stat above;
        if (fd < 0 || fstat(fd, &above) < 0 || same_object(above, here)) break; // the root
    }
    if (fd >= 0) close(fd);
    return inside;
}

int copy_one(const char *source, const char *dest, int flags) {
    if (flags & FILEUTILS_RECUR) {
        struct stat st;
        int rc = (flags & FILEUTILS_DEREFERENCE) ? stat(source, &st) : lstat(source, &st);
        if (rc == 0 && S_ISDIR(st.st_mode) && lies_within(st, dest)) {
            qv_error_msg("cannot copy a directory, `%s', into itself, `%s'", source, dest);
            return -1;
        }
    }
    return copy_file(source, dest, flags);
}
} // namespace

int cp_main(int argc, char **argv) {
    uint32_t opts = qv_getopt_ulflags(argc, argv, "pdRfiar");
    int flags = int(opts);
    if (opts & OPT_a) flags |= OPT_p | OPT_d | OPT_R;
    if (opts & OPT_r) flags |= OPT_R;
    // Inverted: the library's bit 2 means "follow links", on unless -d or -a.
    flags ^= FILEUTILS_DEREFERENCE;
    int operands = argc - qv_optind;
    if (operands < 2) qv_show_usage();
    char **sources = argv + qv_optind;
    char *dest = argv[argc - 1];
    int status = 0;

    if (operands == 2) {
        struct stat source_stat, dest_stat;
        int source_kind = cp_mv_stat2(sources[0], &source_stat,
                                      (flags & FILEUTILS_DEREFERENCE) ? qv_stat : qv_lstat);
        if (source_kind < 0) return 1;
        int dest_kind = cp_mv_stat(dest, &dest_stat);
        if (dest_kind < 0) return 1;
        bool into_dest = (source_kind != 3 && dest_kind != 3) ||
                         (source_kind == 3 && (flags & FILEUTILS_RECUR) && dest_kind == 0);
        if (into_dest) return copy_one(sources[0], dest, flags) < 0 ? 1 : 0;
    }
    for (char **s = sources; *s != dest; ++s) {
        char *target = concat_path_file(dest, qv_get_last_path_component(*s));
        if (copy_one(*s, target, flags) < 0) status = 1;
        free(target);
    }
    return status;
}
