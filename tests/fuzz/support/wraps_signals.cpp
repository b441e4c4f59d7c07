// Signals: the runner's and the sanitizers' own handlers are kept; the actions the applet
// changed and the mask are put back after the input.
#include "runner.h"

namespace runner {
namespace {
// The signals whose handlers the sanitizers and libFuzzer depend on: an applet may not
// take them over in this process.
constexpr int KEPT_SIGNALS[] = {SIGSEGV, SIGBUS,  SIGFPE,         SIGILL,  SIGABRT,
                                SIGALRM, SIGTRAP, SIGINT,         SIGTERM, SIGXFSZ,
                                SIGUSR1, SIGUSR2, WATCHDOG_SIGNAL};

struct sigaction saved_actions[NSIG];
sigset_t saved_mask;
uint64_t changed_signals[2];

bool kept_signal(int sig) {
    for (int kept : KEPT_SIGNALS)
        if (kept == sig) return true;
    return false;
}

void note_signal(int sig) {
    if (sig > 0 && sig < 128) changed_signals[sig / 64] |= uint64_t(1) << (sig % 64);
}
} // namespace

void save_signals() {
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, nullptr, &saved_actions[sig]);
    sigprocmask(SIG_SETMASK, nullptr, &saved_mask);
}

void restore_signals() {
    for (int word = 0; word < 2; ++word)
        for (uint64_t bits = changed_signals[word]; bits; bits &= bits - 1) {
            int sig = word * 64 + __builtin_ctzll(bits);
            if (sig < NSIG) sigaction(sig, &saved_actions[sig], nullptr);
        }
    changed_signals[0] = changed_signals[1] = 0;
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
}
} // namespace runner

using namespace runner;

extern "C" {
int __real_sigaction(int, const struct sigaction *, struct sigaction *);
sighandler_t __real_signal(int, sighandler_t);

int __wrap_sigaction(int sig, const struct sigaction *action, struct sigaction *old) {
    if (in_applet() && action) {
        if (kept_signal(sig)) return __real_sigaction(sig, nullptr, old);
        note_signal(sig);
    }
    return __real_sigaction(sig, action, old);
}
sighandler_t __wrap_signal(int sig, sighandler_t handler) {
    if (in_applet()) {
        if (kept_signal(sig)) {
            struct sigaction now;
            if (__real_sigaction(sig, nullptr, &now) != 0) return SIG_ERR;
            return now.sa_handler;
        }
        note_signal(sig);
    }
    return __real_signal(sig, handler);
}
} // extern "C"
