// Findings: before libFuzzer or a sanitizer reports, the process goes back to libFuzzer's
// view (its standard error and working directory), with what the applet wrote on standard
// error shown first. The watchdog makes a hung applet a finding and ends the shell's run.
#include "runner.h"

#include "lib/messages.h"

#include <cstdlib>
#include <ctime>
#include <sanitizer/common_interface_defs.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace runner {
namespace {
timer_t watchdog;
// libFuzzer's death callback: the runner's own goes first.
void (*fuzzer_death_callback)();
// libFuzzer's handlers for the signals it reports (an abort, an interrupt) run after this.
struct sigaction fuzzer_actions[NSIG];

void on_death() {
    if (in_child) {
        shared->child_failed = 1;
        return;
    }
    leave_for_report();
    if (fuzzer_death_callback) fuzzer_death_callback();
}

void chain_to_fuzzer(int sig, siginfo_t *info, void *context) {
    if (!in_child) leave_for_report();
    const struct sigaction &next = fuzzer_actions[sig];
    if (next.sa_flags & SA_SIGINFO)
        next.sa_sigaction(sig, info, context);
    else if (next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN)
        next.sa_handler(sig);
}

void on_watchdog(int) {
    if (!in_applet()) return;
    if (watchdog_held) {
        watchdog_fired = 1; // the hold jumps when it ends
        return;
    }
    if (shell_run) longjmp(run_return, RUN_TIMED_OUT);
    leave_for_report();
    char text[96];
    int n = snprintf(text, sizeof text, "fuzz harness: %s did not finish within %u seconds\n",
                     qv_applet_name, APPLET_TIME_LIMIT);
    (void)!write(2, text, size_t(n));
    abort();
}
} // namespace

void show_applet_stderr(int to) {
    char buf[4096];
    off_t offset = 0;
    ssize_t n;
    while (offset < (1 << 20) && (n = pread(stderr_file, buf, sizeof buf, offset)) > 0) {
        (void)!write(to, buf, size_t(n));
        offset += n;
    }
}

void leave_for_report() {
    if (!in_applet()) return;
    armed = false;
    show_applet_stderr(saved_std[2]);
    dup2(saved_std[2], 2);
    if (cwd_fd >= 0) (void)!fchdir(cwd_fd);
}

void start_watchdog() {
    itimerspec limit = {};
    if (shell_run) {
        limit.it_value.tv_sec = SHELL_TIME_LIMIT_MS / 1000;
        limit.it_value.tv_nsec = SHELL_TIME_LIMIT_MS % 1000 * 1000000;
    } else {
        limit.it_value.tv_sec = APPLET_TIME_LIMIT;
    }
    timer_settime(watchdog, 0, &limit, nullptr);
}

void stop_watchdog() {
    itimerspec off = {};
    timer_settime(watchdog, 0, &off, nullptr);
}

// The sanitizer's symbolizer is a process of its own, started when the first stack or new
// function is named, with pipes at the lowest free descriptors, where the applet would meet
// them (the shell's redirections reach 3 to 9). Started here, with those numbers taken, its
// pipes go above them.
void start_symbolizer() {
    int taken[10];
    size_t count = 0;
    while (count < sizeof taken / sizeof taken[0]) {
        int fd = dup(saved_std[0]);
        if (fd < 0) break;
        taken[count++] = fd;
        if (fd >= 10) break;
    }
    char name[64];
    __sanitizer_symbolize_pc(reinterpret_cast<void *>(&start_symbolizer), "%f", name, sizeof name);
    while (count) close(taken[--count]);
}

bool setup_reports() {
    // Writes to a closed pipe fail instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction watch = {};
    watch.sa_handler = on_watchdog;
    sigemptyset(&watch.sa_mask);
    sigaction(WATCHDOG_SIGNAL, &watch, nullptr);
    sigevent event = {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = WATCHDOG_SIGNAL;
    event.sigev_notify_thread_id = pid_t(syscall(SYS_gettid));
    if (timer_create(CLOCK_MONOTONIC, &event, &watchdog) != 0) return false;
    for (int sig : FUZZER_SIGNALS) {
        struct sigaction now;
        if (sig == SIGALRM || sigaction(sig, nullptr, &now) != 0) continue;
        if (!(now.sa_flags & SA_SIGINFO) &&
            (now.sa_handler == SIG_DFL || now.sa_handler == SIG_IGN))
            continue;
        fuzzer_actions[sig] = now;
        struct sigaction chained = now;
        chained.sa_flags |= SA_SIGINFO;
        chained.sa_sigaction = chain_to_fuzzer;
        sigaction(sig, &chained, nullptr);
    }
    return true;
}
} // namespace runner

extern "C" {
void __real___sanitizer_set_death_callback(void (*)());
void __wrap___sanitizer_set_death_callback(void (*callback)()) {
    runner::fuzzer_death_callback = callback;
    __real___sanitizer_set_death_callback(runner::on_death);
}
}
