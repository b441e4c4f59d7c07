// Processes: a child the applet forks is confined at once and reports back through shared
// memory (its coverage, and whether it failed); children still running when the input
// ends are killed. Exit and _exit return to the runner; nothing starts programs, signals
// other processes or changes identity while an applet runs.
#include "runner.h"

#include "lib/messages.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" uint8_t __start___sancov_cntrs[] __attribute__((weak, visibility("hidden")));
extern "C" uint8_t __stop___sancov_cntrs[] __attribute__((weak, visibility("hidden")));

extern "C" {
pid_t __real_fork();
pid_t __real_wait(int *);
pid_t __real_waitpid(pid_t, int *, int);
[[noreturn]] void __real_exit(int);
sighandler_t __real_signal(int, sighandler_t);
int __real_atexit(void (*)());
}

namespace runner {
Shared *shared;

namespace {
size_t counter_count;
bool children_forked;
// The applet's forked children not yet collected, and how many it forked in this input
// (no more than the list holds).
Handles<pid_t, 4096> children;
size_t forks;
} // namespace

bool setup_children() {
    if (+__start___sancov_cntrs && +__stop___sancov_cntrs > +__start___sancov_cntrs)
        counter_count = size_t(__stop___sancov_cntrs - __start___sancov_cntrs);
    void *map = mmap(nullptr, sizeof(Shared) + counter_count, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return false;
    shared = static_cast<Shared *>(map);
    return true;
}

// libFuzzer's large blocks (its mutation dictionaries take 20 MB): a fork would copy their
// page tables for children that never touch them. They are the anonymous mappings of 16 MB
// and more that exist before the first input, outside the sanitizer's shadow and heap.
void keep_large_blocks_from_children() {
    FILE *maps = fopen("/proc/self/maps", "r");
    if (!maps) return;
    char line[512];
    while (fgets(line, sizeof line, maps)) {
        unsigned long start, end;
        char perms[8];
        int name_at = 0;
        if (sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &start, &end, perms, &name_at) < 3) continue;
        bool anonymous = line[name_at] == '\0' || line[name_at] == '\n';
        bool heap_or_shadow =
            (start >= 0x600000000000ul && end <= 0x640000000000ul) || end <= 0x10007fff8000ul;
        if (anonymous && !heap_or_shadow && strcmp(perms, "rw-p") == 0 &&
            end - start >= (16ul << 20))
            madvise(reinterpret_cast<void *>(start), end - start, MADV_DONTFORK);
    }
    fclose(maps);
}

void end_children() {
    for (size_t i = 0; i < children.count; ++i) {
        pid_t pid = children.items[i];
        siginfo_t info = {};
        // Only a child not yet collected: its number cannot have gone to another process.
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) continue;
        bool ended = info.si_pid == pid;
        if (!ended) kill(pid, SIGKILL);
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (ended && WIFSIGNALED(status) && WTERMSIG(status) != SIGPIPE && !shared->child_failed) {
            shared->child_failed = 1;
            shared->child_signal = WTERMSIG(status);
        }
    }
    children.count = 0;
    forks = 0;
    // Children made with vfork, and any that were forked and collected by no one.
    int status;
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
    if (!children_forked) return;
    children_forked = false;
    for (size_t i = 0; i < counter_count; ++i)
        if (shared->counters[i] > __start___sancov_cntrs[i])
            __start___sancov_cntrs[i] = shared->counters[i];
    memset(shared->counters, 0, counter_count);
}

// A child's coverage, for the runner to merge after the input.
void save_child_counters() {
    for (size_t i = 0; i < counter_count; ++i)
        if (__start___sancov_cntrs[i] > shared->counters[i])
            shared->counters[i] = __start___sancov_cntrs[i];
}

// A child made with vfork shares this process's memory and wrappers until it execs
// (refused below) or leaves by _exit, so it needs nothing of its own.
namespace {
void become_child(pid_t parent) {
    in_child = true;
    for (int sig : FUZZER_SIGNALS) __real_signal(sig, SIG_DFL);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) __real__exit(1);
    children.count = 0;
    if (qv_exit_trap == &run_return) qv_exit_trap = nullptr;
    // The sanitizers would open a report file of the child's own, which it may not.
    __sanitizer_set_report_fd(reinterpret_cast<void *>(intptr_t(saved_std[2])));
    if (!install_filter(true)) {
        shared->confined_failed = 1;
        __real__exit(126);
    }
}

// A child collected by the applet is not to be found again at the end. One that died by a
// signal is a finding, as the crash of a process of its own would be; a write to a pipe no
// one reads any more ends a child that takes the default action.
void note_collected(pid_t pid, int status) {
    if (armed && pid > 0 && WIFSIGNALED(status) && WTERMSIG(status) != SIGPIPE &&
        !shared->child_failed) {
        shared->child_failed = 1;
        shared->child_signal = WTERMSIG(status);
    }
    if (in_applet() && pid > 0) children.remove(pid);
}

// The sanitizer's symbolizer is a child of this process but none of the applet's: with no
// child of its own, a wait for any child fails at once, as it would in a new process. A
// child made with vfork is not recorded, but has ended by the time its parent runs again.
bool no_child_of_its_own() {
    if (!in_applet() || children.count) return false;
    siginfo_t info = {};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0;
}
} // namespace
} // namespace runner

using namespace runner;

extern "C" {
pid_t __wrap_fork() {
    if (!armed) return __real_fork();
    if (!in_child && forks == sizeof children.items / sizeof children.items[0]) {
        errno = EAGAIN; // every child must be found again at the end
        return -1;
    }
    pid_t parent = getpid();
    // fork holds the C library's fork lock (and the sanitizer's) while it runs.
    WatchdogHold hold;
    pid_t pid = __real_fork();
    if (pid == 0) {
        become_child(parent);
    } else if (pid > 0 && !in_child) {
        children_forked = true;
        ++forks;
        children.add(pid);
    }
    return pid;
}

pid_t __wrap_wait(int *status) {
    if (no_child_of_its_own()) {
        errno = ECHILD;
        return -1;
    }
    int s = 0;
    pid_t pid = __real_wait(&s);
    note_collected(pid, s);
    if (status) *status = s;
    return pid;
}
pid_t __wrap_waitpid(pid_t which, int *status, int options) {
    if (which <= 0 && no_child_of_its_own()) {
        errno = ECHILD;
        return -1;
    }
    int s = 0;
    pid_t pid = __real_waitpid(which, &s, options);
    note_collected(pid, s);
    if (status) *status = s;
    return pid;
}

void __wrap_exit(int status) {
    if (in_child) {
        fflush(nullptr);
        save_child_counters();
        __real__exit(status);
    }
    if (armed && getpid() == fuzzer_pid) {
        fflush(stdout);
        fflush(stderr);
        longjmp(run_return, 0x100 | (status & 0xff));
    }
    __real_exit(status);
}
void __wrap__exit(int status) {
    if (in_child)
        save_child_counters();
    else if (armed && getpid() == fuzzer_pid)
        longjmp(run_return, 0x100 | (status & 0xff));
    __real__exit(status);
}

QV_REFUSE(int, kill, (pid_t p, int s), (p, s))
QV_REFUSE(int, setuid, (uid_t u), (u))
QV_REFUSE(pid_t, setsid, (), ())
QV_REFUSE(int, daemon, (int a, int b), (a, b))
QV_REFUSE(int, execve, (const char *p, char *const *a, char *const *e), (p, a, e))
QV_REFUSE(int, execv, (const char *p, char *const *a), (p, a))

// Nothing of libFuzzer's starts programs this way.
int __wrap_execl(const char *, const char *, ...) {
    errno = EPERM;
    return -1;
}
// An applet's exit handlers would pile up and run at libFuzzer's exit.
int __wrap_atexit(void (*function)()) {
    return on_applet_thread() ? 0 : __real_atexit(function);
}
} // extern "C"
