// kill and killall: send a signal to processes given by pid or by name.
#include "procps.h"

#include "lib/messages.h"
#include "lib/xfuncs.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Numbers without a name are skipped. An entry with a two-digit number and a name of up to 16
// characters takes 20 columns, so the count passes 60 at the fourth and the line breaks there.
void list_signals() {
    int column = 0;
    for (int number = 1; number < 128; ++number) {
        const char *name = qv_signal_name_of(number);
        if (!name) continue;
        column += printf("%2d) %-16s", number, name);
        if (column > 60) {
            putchar('\n');
            column = 0;
        }
    }
    putchar('\n');
}

int kill_by_pid(int signal, char **targets) {
    int failures = 0;
    for (; *targets; ++targets) {
        const char *text = *targets;
        // Checked against the range of a pid, so that a huge number cannot wrap round
        // onto a real process (4294967297 would otherwise signal init).
        char *end;
        errno = 0;
        long long value = strtoll(text, &end, 0);
        // The first character must be a digit, because strtoll would also accept "-1" or leading
        // blanks, and kill treats negative values as groups or as all processes. Base 0 reads
        // "0x10" as 16 and "010" as 8. A bad number ends the run, but earlier targets have already
        // been signalled.
        if (*text < '0' || *text > '9' || errno || value > INT_MAX)
            qv_error_msg_and_die("Bad PID '%s'", text);
        int pid = int(value);
        if (kill(pid, signal) != 0) {
            qv_perror_msg("Could not kill pid '%d'", pid);
            ++failures;
        }
    }
    return failures;
}

int kill_by_name(int signal, char **targets, bool quiet) {
    int failures = 0;
    long self = getpid();
    for (; *targets; ++targets) {
        // The list ends at the first value that is not positive, so such a value in front means no
        // match. It is freed here after use.
        long *pids = find_pid_by_name(*targets);
        if (pids[0] <= 0) {
            ++failures;
            if (!quiet) qv_error_msg("%s: no process killed", *targets);
        }
        for (long *pid = pids; *pid > 0; ++pid) {
            // Keeps killall from signalling itself when its own name is the target.
            if (*pid == self) continue;
            if (kill(pid_t(*pid), signal) != 0) {
                ++failures;
                if (!quiet) qv_perror_msg("Could not kill pid '%ld'", *pid);
            }
        }
        free(pids);
    }
    return failures;
}

} // namespace

int kill_main(int argc, char **argv) {
    bool by_name = strcmp(qv_applet_name, "killall") == 0;
    int signal = SIGTERM;
    bool quiet = false;
    if (argc < 2) qv_show_usage();
    char **args = argv + 1;
    if (args[0][0] == '-') {
        if (strcmp(args[0], "-l") == 0) {
            if (!args[1]) {
                list_signals();
                qv_fflush_stdout_and_exit(0);
            }
            // With arguments, -l translates each one and sends no signal.
            for (char **a = args + 1; *a; ++a) {
                int number = 0;
                const char *answer = u_signal_names(*a, &number, -1);
                if (answer) puts(answer);
            }
            return 0;
        }
        if (strcmp(args[0], "-q") == 0) {
            quiet = true;
            ++args;
        }
        // After -q there may be no argument left, hence the null test.
        if (*args && args[0][0] == '-') {
            const char *name = args[0] + 1;
            if (!u_signal_names(name, &signal, 0))
                qv_error_msg_and_die("bad signal name '%s'", name);
            ++args;
        }
    }
    // The number of failures becomes the exit status, so 0 means that every signal was sent.
    return by_name ? kill_by_name(signal, args, quiet) : kill_by_pid(signal, args);
}
