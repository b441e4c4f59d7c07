// tty: names the terminal on standard input.
#include "core/applets.h"

#include "lib/getopt.h"
#include "lib/messages.h"
#include "lib/xfuncs.h"

#include <cstdio>
#include <unistd.h>

int tty_main(int argc, char **argv) {
    qv_default_error_retval = 2; // 0 terminal, 1 not a terminal, 2 trouble
    uint32_t silent = qv_getopt_ulflags(argc, argv, "s");
    qv_warn_ignoring_args(argc - qv_optind);
    const char *name = ttyname(STDIN_FILENO);
    if (!silent) puts(name ? name : "not a tty");
    qv_fflush_stdout_and_exit(name ? 0 : 1);
}
