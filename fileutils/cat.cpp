// cat: copies each operand to standard output, block by block.
#include "core/applets.h"

#include "lib/filetree.h"
#include "lib/getopt.h"
#include "lib/xfuncs.h"

#include <cstdio>
#include <unistd.h>

int cat_main(int argc, char **argv) {
    qv_getopt_ulflags(argc, argv, "u"); // -u: output is never buffered anyway
    argv += optind;
    static char stdin_name[] = "-";
    static char *only_stdin[] = {stdin_name, nullptr};
    if (!*argv) argv = only_stdin;

    int status = 0;
    for (; *argv; ++argv) {
        FILE *f = qv_wfopen_input(*argv);
        if (!f) {
            status = 1;
            continue;
        }
        // The stream is only used to open the file; the copy works on descriptors.
        if (qv_copyfd_eof(fileno(f), STDOUT_FILENO) < 0) status = 1;
        qv_fclose_nonstdin(f);
    }
    return status;
}
