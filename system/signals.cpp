// Signal names and numbers. Each name is bound to the platform's own signal, so the
// numbers are right on every target (they differ between x86-64 and MIPS, and some names
// exist on one platform only).
#include "procps.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Seven bytes fit the longest name, VTALRM, with its terminator.
struct SignalName {
    char name[7];
    unsigned char number;
};

// Order matters: searches by number take the first match, so ABRT, CHLD and IO stay ahead of their
// aliases IOT, CLD and POLL. EXIT must be entry 0, because searches skip it by starting at 1.
constexpr SignalName signal_name_table[] = {
    {"EXIT", 0},           {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT},
    {"ILL", SIGILL},       {"ABRT", SIGABRT}, {"FPE", SIGFPE},   {"KILL", SIGKILL},
    {"SEGV", SIGSEGV},     {"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"TERM", SIGTERM},
    {"USR1", SIGUSR1},     {"USR2", SIGUSR2}, {"CHLD", SIGCHLD}, {"CONT", SIGCONT},
    {"STOP", SIGSTOP},     {"TSTP", SIGTSTP}, {"TTIN", SIGTTIN}, {"TTOU", SIGTTOU},
    {"TRAP", SIGTRAP},     {"IOT", SIGIOT},
#ifdef SIGEMT
    {"EMT", SIGEMT},
#endif
    {"BUS", SIGBUS},       {"SYS", SIGSYS},   {"URG", SIGURG},   {"IO", SIGIO},
    {"POLL", SIGPOLL},     {"CLD", SIGCHLD},  {"XCPU", SIGXCPU}, {"XFSZ", SIGXFSZ},
    {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"PWR", SIGPWR},   {"WINCH", SIGWINCH},
};

constexpr int TABLE_SIZE = int(sizeof signal_name_table / sizeof signal_name_table[0]);

// Fits "SIGVTALRM" and its terminator, ten bytes. The lookups share it, so a result lasts only
// until the next one.
char result_buffer[12];

int find_number(int number, int first) {
    for (int i = first; i < TABLE_SIZE; ++i)
        if (signal_name_table[i].number == number) return i;
    return -1;
}

const char *name_with_prefix(int index) {
    if (index == 0) return "EXIT";
    snprintf(result_buffer, sizeof result_buffer, "SIG%s", signal_name_table[index].name);
    return result_buffer;
}

} // namespace

const char *qv_signal_name_of(int number) {
    // Starting at 1 makes number 0 give null instead of EXIT.
    int index = find_number(number, 1);
    return index < 0 ? nullptr : name_with_prefix(index);
}

const char *u_signal_names(const char *text, int *number, int start) {
    // Any nonzero start leaves out EXIT; a negative one also makes a name come back as its decimal
    // number.
    int first = start ? 1 : 0;
    if (!text) {
        int index = find_number(*number, first);
        return index < 0 ? nullptr : name_with_prefix(index);
    }
    if (*text >= '0' && *text <= '9') {
        char *end;
        long value = strtol(text, &end, 10);
        // The text must be all digits: "9" stores 9 and returns "KILL", "9x" gives null. A number
        // in range but not in the table is stored before null is returned.
        if (*end || value < 0 || value > 127) return nullptr;
        *number = int(value);
        int index = find_number(*number, 0);
        if (index < 0) return nullptr;
        strcpy(result_buffer, signal_name_table[index].name);
        return result_buffer;
    }
    for (int i = first; i < TABLE_SIZE; ++i) {
        const char *name = signal_name_table[i].name;
        // TERM, term and SIGTERM all match; the prefix is not accepted for EXIT, which is no
        // signal.
        bool match = strcasecmp(text, name) == 0 ||
                     (i > 0 && strncasecmp(text, "SIG", 3) == 0 && strcasecmp(text + 3, name) == 0);
        if (!match) continue;
        *number = signal_name_table[i].number;
        if (start < 0) {
            snprintf(result_buffer, sizeof result_buffer, "%d", *number);
            return result_buffer;
        }
        return name_with_prefix(i);
    }
    return nullptr;
}
