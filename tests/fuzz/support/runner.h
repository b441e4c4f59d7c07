// What the parts of the applet runner share (runner.cpp describes the whole). All of it is
// in namespace runner, out of the way of the names of the code under test.
#pragma once

#include "harness.h"

#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <pthread.h>
#include <sys/types.h>

extern "C" [[noreturn]] void __real__exit(int);

namespace runner {
// Seconds an applet may run on one input before it counts as hung (a finding).
constexpr unsigned APPLET_TIME_LIMIT = 10;
// A script may loop for ever: the shell's run is ended after this long, which is no finding.
constexpr long SHELL_TIME_LIMIT_MS = 1000;
constexpr size_t MAX_FILES = 8;
constexpr int MAX_FD = 1024;
constexpr int WATCHDOG_SIGNAL = SIGVTALRM;
// libFuzzer's handlers: a forked child puts them back to the default. Those it reports
// with (all but its timer's) first give it back its standard error and directory.
constexpr int FUZZER_SIGNALS[] = {SIGABRT, SIGALRM, SIGINT, SIGTERM, SIGUSR1,
                                  SIGUSR2, SIGXFSZ, SIGILL, SIGTRAP};
// Values a run returns through the jump; exit statuses are 0x100 | status.
constexpr int RUN_TIMED_OUT = 0x400;

// ---- the running input (runner.cpp)

extern bool armed;                          // an applet runs (in this process or a child it forked)
extern bool in_child;                       // this process is a child the applet forked
extern bool shell_run;                      // the running applet is the shell
extern volatile sig_atomic_t watchdog_held; // inside a call the watchdog may not jump out of
extern volatile sig_atomic_t watchdog_fired;
extern jmp_buf run_return; // exit, _exit, qv_exit and the shell's watchdog land here
extern pid_t fuzzer_pid;
// libFuzzer's own thread (its memory watch) may call the wrapped functions at any time.
extern pthread_t applet_thread;

inline bool on_applet_thread() {
    return armed && pthread_equal(pthread_self(), applet_thread);
}
inline bool in_applet() {
    return on_applet_thread() && !in_child;
}

// The files the running input provides.
struct VirtualFile {
    const char *path;
    const char *data; // null: the input has no segment for it, so it does not exist
    size_t size;
};
extern VirtualFile virtual_files[MAX_FILES];
extern size_t virtual_file_count;

// The runner's own descriptors: libFuzzer's standard ones and the applet's standard error.
extern int saved_std[3];
extern int stderr_file, cwd_fd;
// Moves a descriptor of the runner's out of the applets' way, to HARNESS_FD_BASE or above.
constexpr int HARNESS_FD_BASE = 100;
int keep_fd(int fd);

// ---- what the code under test made during the input (resources.cpp)

void block_add(void *p);
bool block_remove(void *p);

template <typename T, size_t N>
struct Handles {
    T items[N];
    size_t count;
    void add(T item) {
        if (item && count < N) items[count++] = item;
    }
    bool remove(T item) {
        for (size_t i = 0; i < count; ++i)
            if (items[i] == item) {
                items[i] = items[--count];
                return true;
            }
        return false;
    }
};
extern Handles<FILE *, 64> streams;
extern Handles<DIR *, 64> directories;
struct Mapping {
    void *address;
    size_t length;
    bool operator==(const Mapping &) const = default;
    explicit operator bool() const { return address != nullptr; }
};
extern Handles<Mapping, 16> mappings;

bool setup_descriptors();
// Before an input: the descriptors open now stay open after it.
void update_kept_descriptors();
// A descriptor of the runner's, libFuzzer's or the sanitizers' that the applet may not
// close or replace.
bool kept_fd(int fd);
// Releases blocks, streams, directories and mappings, and closes the descriptors the
// input opened.
void release_resources();

// ---- the writable globals of the code under test (state.cpp)

bool setup_state();
void save_state();
void restore_state();

// ---- confinement (filter.cpp)

bool install_filter(bool child);

// ---- reports and the watchdog (reports.cpp)

bool setup_reports();
void start_symbolizer();
void show_applet_stderr(int to);
void leave_for_report();
void start_watchdog();
void stop_watchdog();
// Held over a call that takes the C library's locks (the allocator, fork): a jump out of it
// would leave them held, and every later call that takes them would wait for ever. The
// shell's cut, if it came meanwhile, is taken when the outermost hold ends.
struct WatchdogHold {
    WatchdogHold() { watchdog_held = watchdog_held + 1; }
    ~WatchdogHold() {
        watchdog_held = watchdog_held - 1;
        if (watchdog_held == 0 && watchdog_fired && in_applet() && shell_run) {
            watchdog_fired = 0;
            longjmp(run_return, RUN_TIMED_OUT);
        }
    }
};

// ---- signals (wraps_signals.cpp)

void save_signals();
void restore_signals();

// ---- children (wraps_processes.cpp)

// Written by the children, read by the runner after the input.
struct Shared {
    int confined_failed; // a child could not be confined
    int child_failed;    // a child died of a sanitizer report or a signal
    int child_signal;
    uint8_t counters[];
};
extern Shared *shared;

bool setup_children();
void keep_large_blocks_from_children();
void end_children();
void save_child_counters();
} // namespace runner

// Calls that would change the machine or this process for later inputs: they fail while an
// applet runs.
#define QV_REFUSE(result, name, params, args)                                                      \
    result __real_##name params;                                                                   \
    result __wrap_##name params {                                                                  \
        if (runner::armed) {                                                                       \
            errno = EPERM;                                                                         \
            return result(-1);                                                                     \
        }                                                                                          \
        return __real_##name args;                                                                 \
    }
