// cat: copies each operand to standard output, block by block.
#include "core/applets.h"

#include "lib/filetree.h"
#include "lib/getopt.h"
#include "lib/xfuncs.h"

#include <cerrno>
#include <cstdio>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// The kernel copies straight from the file to the output where it can (a regular file
// into a pipe, a file or a socket): no block passes through this process. Returns false
// when it cannot, or on any error; the block copy then goes on from the same offset and
// reports what went wrong.
bool kernel_copy(int from) {
    for (;;) {
        // Through syscall(): no library entry of its own to bind at every start.
        long n = syscall(SYS_sendfile, STDOUT_FILENO, from, nullptr, 1L << 30);
        if (n == 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}
} // namespace

int cat_main(int argc, char **argv) {
    qv_getopt_ulflags(argc, argv, "u"); // -u: output is never buffered anyway
    argv += qv_optind;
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
        if (!kernel_copy(fileno(f)) && qv_copyfd_eof(fileno(f), STDOUT_FILENO) < 0) status = 1;
        qv_fclose_nonstdin(f);
    }
    return status;
}
