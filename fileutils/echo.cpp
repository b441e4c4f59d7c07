// echo: prints its arguments, optionally decoding backslash escapes.
#include "core/applets.h"

#include "lib/text.h"
#include "lib/xfuncs.h"

#include <cstdio>

namespace {
// An option word is "-" followed only by the letters n, e and E.
bool is_option_word(const char *arg) {
    if (arg[0] != '-' || !arg[1]) return false;
    for (const char *p = arg + 1; *p; ++p)
        if (*p != 'n' && *p != 'e' && *p != 'E') return false;
    return true;
}
} // namespace

int echo_main(int, char **argv) {
    bool newline = true, escapes = false;
    ++argv;
    for (; *argv && is_option_word(*argv); ++argv) {
        for (const char *p = *argv + 1; *p; ++p) {
            if (*p == 'n')
                newline = false;
            else
                escapes = (*p == 'e');
        }
    }
    for (; *argv; ++argv) {
        const char *p = *argv;
        if (!escapes) {
            fputs(p, stdout);
            p = "";
        }
        while (*p) {
            char c = *p++;
            if (escapes && c == '\\') {
                if (*p == 'c') qv_fflush_stdout_and_exit(0);
                // "\0NNN": the 0 only introduces up to three octal digits.
                if (*p == '0' && p[1] >= '0' && p[1] <= '7') ++p;
                c = qv_process_escape_sequence(&p);
            }
            putchar(c);
        }
        if (argv[1]) putchar(' ');
    }
    if (newline) putchar('\n');
    qv_fflush_stdout_and_exit(0);
}
