// A target for the shell's cut, run by the test fuzz-runner-fork (cmake/fuzz-smoke.cmake).
// It runs as the shell does, ended after a second. Every fourth input forks in a loop until
// its cut, which then comes almost always inside fork, while the C library holds its fork
// lock (the system call is most of a fork's time); the other inputs fork once. The cut must
// wait for the fork to return, so that every later input finds fork as quick as before and
// the process can exit. A cut that jumped out of the fork would leave the lock held: the
// next fork would wait for its own cut, and the exit for ever.
#include "tests/fuzz/support/harness.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {
constexpr const char *const PROBE_FILES[] = {QV_FUZZ_STDIN, nullptr};
constexpr int LOOP_EVERY = 4;
int runs;
bool fork_pending; // the last input's single fork had not returned when it ended

int probe_main(int, char **) {
    if (fork_pending) {
        fprintf(stderr, "probe: the fork of input %d did not return before its cut\n", runs);
        abort();
    }
    if (++runs % LOOP_EVERY == 2) {
        for (;;) {
            if (fork() == 0) _exit(0);
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
        }
    }
    fork_pending = true;
    pid_t child = fork();
    if (child == 0) _exit(0);
    if (child > 0) waitpid(child, nullptr, 0);
    fork_pending = false;
    return 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return qv_fuzz_run_applet({"probe", probe_main, PROBE_FILES}, data, size);
}
