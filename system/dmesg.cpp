// dmesg: print or clear the kernel's message ring buffer, or set the console log level.
#include "core/applets.h"

#include "lib/getopt.h"
#include "lib/messages.h"
#include "lib/numbers.h"
#include "lib/xfuncs.h"

#include <cctype>
#include <cstdio>
#include <sys/klog.h>
#include <unistd.h>

namespace {
// The kernel log call's actions.
constexpr int READ_ALL = 3;
constexpr int READ_CLEAR = 4;
constexpr int CONSOLE_LEVEL = 8;

// Prints the buffer without the "<N>" level prefix that starts each line.
void print_without_levels(const char *buf, int n) {
    // Starting as if after a newline lets the first prefix be stripped, and makes an empty buffer
    // print nothing.
    bool line_start = true;
    int last = '\n';
    for (int i = 0; i < n; ++i) {
        // Only a '<' at the start of a line is a prefix: "<6>a <b>" prints as "a <b>".
        if (line_start && buf[i] == '<') {
            ++i;
            while (i < n && isdigit(static_cast<unsigned char>(buf[i]))) ++i;
            if (i < n && buf[i] == '>') ++i;
            // The buffer may end inside a prefix, so the index is checked again before the read
            // below.
            if (i >= n) break;
        }
        last = static_cast<unsigned char>(buf[i]);
        putchar(last);
        line_start = last == '\n';
    }
    if (last != '\n') putchar('\n');
}
} // namespace

int dmesg_main(int argc, char **argv) {
    int action = READ_ALL;
    int size = 8196;
    int level = 0;
    int c;
    while ((c = qv_getopt(argc, argv, "cn:s:")) > 0) {
        switch (c) {
        case 'c': action = READ_CLEAR; break;
        case 'n':
            level = qv_xgetlarg(qv_optarg, 10, 0, 10);
            action = CONSOLE_LEVEL;
            break;
        case 's': size = qv_xgetlarg(qv_optarg, 10, 4096, 524288); break;
        default: qv_show_usage();
        }
    }
    if (qv_optind < argc) qv_show_usage();

    if (action == CONSOLE_LEVEL) {
        if (klogctl(CONSOLE_LEVEL, nullptr, level) < 0) qv_perror_nomsg_and_die();
        return 0;
    }
    char *buf = static_cast<char *>(xmalloc(size_t(size)));
    int n = klogctl(action, buf, size);
    if (n < 0) qv_perror_nomsg_and_die();
    print_without_levels(buf, n);
    qv_fflush_stdout_and_exit(0);
}
