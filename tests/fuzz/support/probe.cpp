// A target for the applet runner itself, run by the test fuzz-runner (cmake/fuzz-smoke.cmake)
// instead of a smoke run. Its applet checks that each input meets a process as new as the
// first did: the descriptors it left open are closed again, those an applet reaches (0 to 9)
// are the ones the first input saw, and no child of the runtime's is one of its own. It
// reaches a new function every 50 inputs from the 100th on, which libFuzzer names between
// inputs, as it does any new function while fuzzing, through the sanitizer's symbolizer;
// and on its 500th input it reads past the end of a block. The finding's stack must name
// its functions: the symbolizer has to outlive the inputs.
#include "tests/fuzz/support/harness.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
constexpr int FINDING_AT = 500;
// Descriptors left open by earlier inputs would reach this number.
constexpr int FD_BOUND = 64;
int runs;
unsigned first_reachable;

template <int N>
__attribute__((noinline)) void stage() {
    asm volatile("");
}
void (*const STAGES[])() = {stage<1>, stage<2>, stage<3>, stage<4>, stage<5>, stage<6>};
constexpr int FIRST_STAGE_AT = 100, STAGE_EVERY = 50;

__attribute__((noinline)) int read_past_end(size_t size) {
    volatile char *block = static_cast<char *>(malloc(size));
    int c = block[size];
    free(const_cast<char *>(block));
    return c;
}

// The first thing found amiss, told with the finding.
char amiss[96];

void note_amiss(const char *what, int number) {
    if (!amiss[0]) snprintf(amiss, sizeof amiss, "probe: %s (%d)\n", what, number);
}

int probe_main(int, char **) {
    unsigned reachable = 0;
    for (int fd = 0; fd < 10; ++fd)
        if (fcntl(fd, F_GETFD) >= 0) reachable |= 1u << fd;
    if (++runs == 1) first_reachable = reachable;
    if (reachable != first_reachable)
        note_amiss("descriptors 0 to 9 open differ from the first input's", int(reachable));
    if (pid_t child = waitpid(-1, nullptr, WNOHANG); child != -1 || errno != ECHILD)
        note_amiss("a child that the applet did not make", child);
    int fd = open("/dev/null", O_RDONLY);
    if (fd >= FD_BOUND) note_amiss("descriptors pile up", fd);

    for (size_t i = 0; i < sizeof STAGES / sizeof STAGES[0]; ++i)
        if (runs >= FIRST_STAGE_AT + int(i) * STAGE_EVERY) STAGES[i]();
    if (runs < FINDING_AT) return 0;
    fputs(amiss, stderr);
    return read_past_end(16);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return qv_fuzz_run_applet({"probe", probe_main}, data, size);
}
