// ln: makes hard or symbolic links.
#include "core/applets.h"

#include "lib/getopt.h"
#include "lib/messages.h"
#include "lib/paths.h"
#include "lib/xfuncs.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Each value is the bit of the letter in the same place in "sfn", so the enum and that string
// change together.
enum : uint32_t { OPT_s = 1, OPT_f = 2, OPT_n = 4 };

// The last component of path, without touching path itself.
char *last_component_copy(const char *path) {
    // The component may point into the first copy, so it is duplicated before that copy is freed.
    // The caller frees the result.
    char *copy = qv_xstrdup(path);
    char *base = qv_xstrdup(qv_get_last_path_component(copy));
    free(copy);
    return base;
}
} // namespace

int ln_main(int argc, char **argv) {
    uint32_t opts = qv_getopt_ulflags(argc, argv, "sfn");
    int operands = argc - qv_optind;
    if (operands < 1) qv_show_usage();
    char **targets = argv + qv_optind;
    char *link_name = argv[argc - 1];
    int target_count = operands - 1;
    if (operands == 1) {
        link_name = last_component_copy(targets[0]);
        target_count = 1;
    }
    int status = 0;
    for (int i = 0; i < target_count; ++i) {
        const char *target = targets[i];
        struct stat st;
        // With -n a link to a directory is a plain name, replaced rather than entered.
        bool into_directory =
            ((opts & OPT_n) ? lstat(link_name, &st) : stat(link_name, &st)) == 0 &&
            S_ISDIR(st.st_mode);
        char *path = link_name;
        if (into_directory) {
            char *base = last_component_copy(target);
            path = concat_path_file(link_name, base);
            free(base);
        }
        if (!(opts & OPT_s) && stat(target, &st) < 0) {
            qv_perror_msg("%s", target);
            status = 1;
        } else {
            if (opts & OPT_f) unlink(path);
            if (((opts & OPT_s) ? symlink(target, path) : link(target, path)) < 0) {
                qv_perror_msg("%s", path);
                status = 1;
            }
        }
        if (path != link_name) free(path);
    }
    return status;
}
