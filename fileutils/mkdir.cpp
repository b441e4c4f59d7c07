// mkdir: creates directories, with -p their parents too.
#include "core/applets.h"

#include "lib/filetree.h"
#include "lib/getopt.h"
#include "lib/messages.h"
#include "lib/modes.h"

#include <getopt.h>

namespace {
// The bits follow the order of the letters in "m:p".
enum : uint32_t { OPT_m = 1, OPT_p = 2 };
constexpr struct option MKDIR_LONG_OPTIONS[] = {
    {"mode", required_argument, nullptr, 'm'},
    {"parents", no_argument, nullptr, 'p'},
    {nullptr, 0, nullptr, 0},
};
} // namespace

int mkdir_main(int argc, char **argv) {
    qv_applet_long_options = MKDIR_LONG_OPTIONS;
    char *mode_text = nullptr;
    uint32_t opts = qv_getopt_ulflags(argc, argv, "m:p", &mode_text);
    long mode = -1;
    if (opts & OPT_m) {
        mode_t m = 0777;
        if (!qv_parse_mode(mode_text, &m)) qv_error_msg_and_die("invalid mode `%s'", mode_text);
        mode = long(m);
    }
    argv += qv_optind;
    if (!*argv) qv_show_usage();
    int status = 0;
    for (; *argv; ++argv)
        if (qv_make_directory(*argv, mode, (opts & OPT_p) ? FILEUTILS_MAKE_PARENTS : 0) < 0)
            status = 1;
    return status;
}
