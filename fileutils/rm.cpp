// rm: removes files and, with -r, directory trees.
#include "core/applets.h"

#include "lib/filetree.h"
#include "lib/getopt.h"
#include "lib/messages.h"
#include "lib/paths.h"

#include <cstring>

namespace {
// The bits follow the letters of "fiRr"; R and r have separate bits but the same effect.
enum : uint32_t { OPT_f = 1, OPT_i = 2, OPT_R = 4, OPT_r = 8 };
}

int rm_main(int argc, char **argv) {
    qv_opt_complementaly = "f-i:i-f"; // the later of -f and -i wins
    uint32_t opts = qv_getopt_ulflags(argc, argv, "fiRr");
    int flags = 0;
    if (opts & OPT_f) flags |= FILEUTILS_FORCE;
    if (opts & OPT_i) flags |= FILEUTILS_INTERACTIVE;
    if (opts & (OPT_R | OPT_r)) flags |= FILEUTILS_RECUR;
    argv += qv_optind;
    if (!*argv) {
        if (opts & OPT_f) return 0;
        qv_show_usage();
    }
    int status = 0;
    for (; *argv; ++argv) {
        const char *base = qv_get_last_path_component(*argv);
        if (strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
            qv_error_msg("cannot remove `.' or `..'");
            status = 1;
        } else if (remove_file(*argv, flags) < 0) {
            status = 1;
        }
    }
    return status;
}
