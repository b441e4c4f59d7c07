// Shared parts of the fuzz targets (tests/fuzz/<target>.cpp, one libFuzzer executable each).
//
// Library targets call a routine in-process. The routines report bad input through
// qv_show_usage, which here jumps back to the target instead of ending the process:
//
//     QV_FUZZ_USAGE_GUARD(qv_xgetlarg(text, 10, 0, 99));
//
// Applet targets run the applet's entry function in-process through qv_fuzz_run_applet
// (support/runner.cpp): its exit, fatal errors and usage come back to the runner, which
// then puts the process back as it was before the input (globals, memory, streams,
// descriptors, signals, environment), so that every input meets a new process. The input
// is split at NUL bytes: the first segments are the contents of the files the target
// names, the rest are the arguments. The applet is confined: it cannot change files,
// mounts, the clock, modules or the kernel log, nor start programs, and sees the named
// files (and the kernel log) only as the input gives them; a child it forks gets a
// system-call filter of its own. A crash or sanitizer report, in the applet or in a child
// of it, and a hang past 10 seconds are findings (the shell's run just ends after a
// second: a script may loop for ever).
// With QV_FUZZ_VERBOSE set in the environment, what the applet wrote to standard error and
// its exit status are shown for every input.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>

extern jmp_buf qv_fuzz_usage_return;
extern volatile bool qv_fuzz_usage_armed;

#define QV_FUZZ_USAGE_GUARD(call)                                                                  \
    do {                                                                                           \
        if (setjmp(qv_fuzz_usage_return) == 0) {                                                   \
            qv_fuzz_usage_armed = true;                                                            \
            call;                                                                                  \
        }                                                                                          \
        qv_fuzz_usage_armed = false;                                                               \
    } while (0)

// A NUL-terminated copy of the input in a block of exactly its size, so that the address
// sanitizer catches a read past the end. Free it with free().
char *qv_fuzz_string(const uint8_t *data, size_t size);

// Pseudo-file names for FuzzApplet::files besides ordinary paths.
constexpr const char QV_FUZZ_STDIN[] = "-";         // standard input of the applet
constexpr const char QV_FUZZ_KERNEL_LOG[] = "klog"; // what klogctl reads

struct FuzzApplet {
    const char *name; // argv[0] and the applet name in messages
    int (*entry)(int argc, char **argv);
    const char *const *files = nullptr; // null-terminated; filled from the leading segments
};

// Runs one input through the applet; returns 0, or aborts (a finding) when a child of the
// applet died of a signal or a sanitizer report.
int qv_fuzz_run_applet(const FuzzApplet &applet, const uint8_t *data, size_t size);
