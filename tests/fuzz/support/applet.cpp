// The applet targets' runner: the applet's entry runs in the fuzzing process, and after each
// input the process is put back as it was before it, so that every input meets a new
// process as an exec would have given it:
// - the code under test keeps all its writable globals in one section (cmake/fuzz.cmake
//   compiles it with state_section.h and links with state.ld); a copy taken before the
//   first input is written back after each;
// - blocks, streams, directories and mappings that the code under test made during the
//   input are released, descriptors it opened are closed, and the standard descriptors,
//   working directory, umask, signal actions and mask and the environment are restored;
// - exit, _exit and qv_exit return to the runner, as the shell's in-shell applets do.
// Confinement: a system-call filter for the whole process refuses what nothing in it may
// do (mounts, the clock, modules, the kernel log, file modes and owners, links, ...), and
// while an applet runs the calls that libFuzzer itself needs (opening for writing,
// removing and renaming files, starting programs, signals to other processes) fail in the
// wrappers below (linked with --wrap). A child the applet forks (the shell does) gets the
// strict filter of its own at once, and its coverage reaches libFuzzer through shared
// memory; children still running when the input ends are killed.
#include "harness.h"

#include "lib/messages.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <mntent.h>
#include <pthread.h>
#include <regex.h>
#include <sanitizer/common_interface_defs.h>
#include <stddef.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

extern char **environ;
// The environment the shell reads its variables from (the dispatcher's).
extern char **qv_start_environment;

// The bounds of the code's writable globals (state.ld).
extern "C" char __qv_fuzz_state_start[], __qv_fuzz_state_end[];

namespace {
// Seconds an applet may run on one input before it counts as hung (a finding).
constexpr unsigned APPLET_TIME_LIMIT = 10;
// A script may loop for ever: the shell's run is ended after this long, which is no finding.
constexpr long SHELL_TIME_LIMIT_MS = 1000;
constexpr size_t MAX_ARGS = 256;
constexpr size_t MAX_FILES = 8;
constexpr int MAX_FD = 1024;
constexpr size_t STATE_BLOCK = 64;   // state.ld aligns the globals' block to it
constexpr int HARNESS_FD_BASE = 100; // the runner's own descriptors, out of the applets' way
constexpr int WATCHDOG_SIGNAL = SIGVTALRM;
// The signals whose handlers the sanitizers and libFuzzer depend on: an applet may not
// take them over in this process.
constexpr int KEPT_SIGNALS[] = {SIGSEGV, SIGBUS,  SIGFPE,         SIGILL,  SIGABRT,
                                SIGALRM, SIGTRAP, SIGINT,         SIGTERM, SIGXFSZ,
                                SIGUSR1, SIGUSR2, WATCHDOG_SIGNAL};
// libFuzzer's handlers: a forked child puts them back to the default. Those it reports
// with (all but its timer's) first give it back its standard error and directory.
constexpr int FUZZER_SIGNALS[] = {SIGABRT, SIGALRM, SIGINT, SIGTERM, SIGUSR1,
                                  SIGUSR2, SIGXFSZ, SIGILL, SIGTRAP};

// ---- the running input

bool armed;                       // an applet runs (in this process or a child it forked)
bool in_child;                    // this process is a child the applet forked
bool shell_run;                   // the running applet is the shell
volatile sig_atomic_t allocating; // inside the allocator, where the watchdog may not jump from
volatile sig_atomic_t watchdog_fired;
jmp_buf run_return; // exit, _exit, qv_exit and the shell's watchdog land here
pid_t fuzzer_pid;

// Values a run returns through the jump; exit statuses are 0x100 | status.
constexpr int RUN_TIMED_OUT = 0x400;

// The files the running input provides.
struct VirtualFile {
    const char *path;
    const char *data; // null: the input has no segment for it, so it does not exist
    size_t size;
};
VirtualFile virtual_files[MAX_FILES];
size_t virtual_file_count;

const VirtualFile *find_virtual(const char *path) {
    if (!armed) return nullptr;
    for (size_t i = 0; i < virtual_file_count; ++i)
        if (strcmp(virtual_files[i].path, path) == 0) return &virtual_files[i];
    return nullptr;
}

// ---- what the process looked like before the first input

void *state_copy;
size_t state_size;
int saved_std[3];
int null_fd = -1, stdin_file = -1, stderr_file = -1, cwd_fd = -1;
char workdir[] = "/tmp/qv-fuzz-XXXXXX";
bool baseline_fd[MAX_FD];
struct sigaction saved_actions[NSIG];
sigset_t saved_mask;
mode_t saved_umask;
char **saved_environ;
// The environment an applet sees: the same on every machine, and small (the shell reads
// all of it at start). A copy is handed out for each input, since an applet may change it.
constexpr const char *APPLET_ENVIRONMENT[] = {"PATH=/sbin:/bin:/usr/sbin:/usr/bin", "HOME=/",
                                              "TZ=UTC0", nullptr};
char *applet_environ[sizeof APPLET_ENVIRONMENT / sizeof(char *)];
timer_t watchdog;
// libFuzzer's death callback: the runner's own goes first.
void (*fuzzer_death_callback)();

// Written by the children, read by the runner after the input.
struct Shared {
    int confined_failed; // a child could not be confined
    int child_failed;    // a child died of a sanitizer report or a signal
    int child_signal;
    uint8_t counters[];
};
Shared *shared;
extern "C" uint8_t __start___sancov_cntrs[] __attribute__((weak, visibility("hidden")));
extern "C" uint8_t __stop___sancov_cntrs[] __attribute__((weak, visibility("hidden")));
size_t counter_count;
bool children_forked;

// ---- what the code under test made during the input

// Blocks: an open-addressed set of addresses, and the addresses added, so that the end of
// an input visits only those.
constexpr size_t BLOCK_SLOTS = 1 << 16;
constexpr size_t BLOCK_LOG = 1 << 15;
void *block_slots[BLOCK_SLOTS];
size_t block_count;
void *block_log[BLOCK_LOG];
size_t block_log_count;
bool block_log_full;

size_t slot_of(const void *p) {
    return size_t((uintptr_t(p) >> 4) * 0x9E3779B97F4A7C15ull >> 48) & (BLOCK_SLOTS - 1);
}

void block_add(void *p) {
    if (!p) return;
    if (block_count >= BLOCK_SLOTS / 2) {
        (void)!write(saved_std[2], "fuzz harness: too many blocks\n", 30);
        abort();
    }
    size_t i = slot_of(p);
    while (block_slots[i] && block_slots[i] != p) i = (i + 1) & (BLOCK_SLOTS - 1);
    if (block_slots[i]) return;
    block_slots[i] = p;
    ++block_count;
    if (block_log_count < BLOCK_LOG)
        block_log[block_log_count++] = p;
    else
        block_log_full = true;
}

// Removes p if it is in the set (linear probing, deletion by moving the run back).
bool block_remove(void *p) {
    if (!p || !block_count) return false;
    size_t i = slot_of(p);
    while (block_slots[i] != p) {
        if (!block_slots[i]) return false;
        i = (i + 1) & (BLOCK_SLOTS - 1);
    }
    block_slots[i] = nullptr;
    --block_count;
    for (size_t j = (i + 1) & (BLOCK_SLOTS - 1); block_slots[j]; j = (j + 1) & (BLOCK_SLOTS - 1)) {
        void *q = block_slots[j];
        size_t home = slot_of(q);
        // q may move to the hole when its home is not inside (i, j].
        if (((j - home) & (BLOCK_SLOTS - 1)) >= ((j - i) & (BLOCK_SLOTS - 1))) {
            block_slots[i] = q;
            block_slots[j] = nullptr;
            i = j;
        }
    }
    return true;
}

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
Handles<FILE *, 64> streams;
Handles<DIR *, 64> directories;
struct Mapping {
    void *address;
    size_t length;
    bool operator==(const Mapping &) const = default;
    explicit operator bool() const { return address != nullptr; }
};
Handles<Mapping, 16> mappings;
Handles<pid_t, 4096> children;
uint64_t changed_signals[2];

// libFuzzer's own thread (its memory watch) may call the wrapped functions at any time.
pthread_t applet_thread;
bool on_applet_thread() {
    return armed && pthread_equal(pthread_self(), applet_thread);
}
bool in_applet() {
    return on_applet_thread() && !in_child;
}

// ---- confinement

#if defined(__x86_64__)
constexpr uint32_t OWN_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t OWN_ARCH = AUDIT_ARCH_AARCH64;
#else
#error "fuzz sandbox: unknown architecture"
#endif

// Calls nothing in the fuzzing process needs: they fail with EPERM.
constexpr int PROCESS_DENIED[] = {
    SYS_mount,
    SYS_umount2,
    SYS_pivot_root,
    SYS_chroot,
    SYS_swapon,
    SYS_swapoff,
    SYS_init_module,
    SYS_finit_module,
    SYS_delete_module,
    SYS_kexec_load,
    SYS_kexec_file_load,
    SYS_reboot,
    SYS_settimeofday,
    SYS_clock_settime,
    SYS_adjtimex,
    SYS_clock_adjtime,
    SYS_syslog,
    SYS_sethostname,
    SYS_setdomainname,
    SYS_chmod,
    SYS_fchmod,
    SYS_fchmodat,
    SYS_chown,
    SYS_fchown,
    SYS_lchown,
    SYS_fchownat,
    SYS_mknod,
    SYS_mknodat,
    SYS_link,
    SYS_linkat,
    SYS_symlink,
    SYS_symlinkat,
    SYS_truncate,
    SYS_utime,
    SYS_utimes,
    SYS_utimensat,
    SYS_futimesat,
    SYS_setxattr,
    SYS_lsetxattr,
    SYS_fsetxattr,
    SYS_removexattr,
    SYS_lremovexattr,
    SYS_fremovexattr,
    SYS_socket,
    SYS_socketpair,
    SYS_unshare,
    SYS_setns,
    SYS_openat2,
    SYS_open_by_handle_at,
    SYS_name_to_handle_at,
    SYS_fsopen,
    SYS_fsmount,
    SYS_move_mount,
    SYS_open_tree,
    SYS_mount_setattr,
    SYS_acct,
    SYS_quotactl,
    SYS_setuid,
    SYS_setgid,
    SYS_setreuid,
    SYS_setregid,
    SYS_setresuid,
    SYS_setresgid,
    SYS_setgroups,
    SYS_setfsuid,
    SYS_setfsgid,
    SYS_setsid,
    SYS_setpgid,
    SYS_sync,
    SYS_syncfs,
    SYS_shmget,
    SYS_semget,
    SYS_msgget,
    SYS_ioperm,
    SYS_iopl,
};

// A forked child also may not remove, rename or create files, open for writing, signal
// other processes, use devices or start programs.
constexpr int CHILD_DENIED[] = {
    SYS_unlink, SYS_unlinkat, SYS_rmdir,    SYS_rename, SYS_renameat, SYS_renameat2,
    SYS_mkdir,  SYS_mkdirat,  SYS_creat,    SYS_kill,   SYS_tkill,    SYS_ioctl,
    SYS_ptrace, SYS_execve,   SYS_execveat, SYS_fork,   SYS_vfork,
};

bool install_filter(bool child) {
    constexpr uint32_t write_flags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;
    constexpr uint32_t eperm = SECCOMP_RET_ERRNO | EPERM;
    constexpr uint32_t eacces = SECCOMP_RET_ERRNO | EACCES;
    constexpr size_t denied_count =
        sizeof PROCESS_DENIED / sizeof(int) + sizeof CHILD_DENIED / sizeof(int);
    sock_filter program[8 + 2 * denied_count + 12];
    size_t n = 0;
    auto put = [&](sock_filter f) { program[n++] = f; };
    put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, OWN_ARCH, 1, 0));
    put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    put(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1)); // the x32 calls
    put(BPF_STMT(BPF_RET | BPF_K, eperm));
    auto deny = [&](int call) {
        put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(call), 0, 1));
        put(BPF_STMT(BPF_RET | BPF_K, eperm));
    };
    // A child inherits the process's filter: its own only adds to it, and is short, since
    // the kernel weighs every new filter against every call when it is installed.
    if (!child)
        for (int call : PROCESS_DENIED) deny(call);
    if (child) {
        for (int call : CHILD_DENIED) deny(call);
        // openat(dirfd, path, flags, mode) and open(path, flags, mode): the low word of flags.
        put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 4));
        put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])));
        put(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, write_flags, 0, 1));
        put(BPF_STMT(BPF_RET | BPF_K, eacces));
        put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
#ifdef SYS_open
        put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 0, 3));
        put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])));
        put(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, write_flags, 0, 1));
        put(BPF_STMT(BPF_RET | BPF_K, eacces));
#endif
    }
    put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog fprog = {static_cast<unsigned short>(n), program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

// ---- reports

// Back to libFuzzer's view before it reports: its standard error and working directory,
// with what the applet wrote on standard error shown first.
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

void on_death() {
    if (in_child) {
        shared->child_failed = 1;
        return;
    }
    leave_for_report();
    if (fuzzer_death_callback) fuzzer_death_callback();
}

// libFuzzer's handlers for the signals it reports (an abort, an interrupt) run after this.
struct sigaction fuzzer_actions[NSIG];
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
    if (allocating) {
        watchdog_fired = 1; // the allocator wrapper jumps when it is done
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

// ---- set-up, once

int keep_fd(int fd) {
    int high = fcntl(fd, F_DUPFD_CLOEXEC, HARNESS_FD_BASE);
    close(fd);
    return high;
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

bool setup() {
    fuzzer_pid = getpid();
    applet_thread = pthread_self();
    if (+__start___sancov_cntrs && +__stop___sancov_cntrs > +__start___sancov_cntrs)
        counter_count = size_t(__stop___sancov_cntrs - __start___sancov_cntrs);
    void *map = mmap(nullptr, sizeof(Shared) + counter_count, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return false;
    shared = static_cast<Shared *>(map);

    // A small tree for applets that walk or name files: a file, a directory, a link.
    if (!mkdtemp(workdir)) return false;
    char path[64];
    snprintf(path, sizeof path, "%s/f", workdir);
    if (FILE *f = fopen(path, "w")) fclose(f);
    snprintf(path, sizeof path, "%s/d", workdir);
    mkdir(path, 0755);
    snprintf(path, sizeof path, "%s/d/l", workdir);
    if (symlink("../f", path) != 0) return false;
    atexit([] {
        char path[64];
        for (const char *name : {"/d/l", "/d", "/f", ""}) {
            snprintf(path, sizeof path, "%s%s", workdir, name);
            remove(path);
        }
    });

    for (int fd = 0; fd < 3; ++fd)
        if ((saved_std[fd] = fcntl(fd, F_DUPFD_CLOEXEC, HARNESS_FD_BASE)) < 0) return false;
    null_fd = keep_fd(open("/dev/null", O_RDWR));
    stdin_file = keep_fd(memfd_create("applet-stdin", 0));
    stderr_file = keep_fd(memfd_create("applet-stderr", 0));
    cwd_fd = keep_fd(open(".", O_RDONLY | O_DIRECTORY));
    if (null_fd < 0 || stdin_file < 0 || stderr_file < 0 || cwd_fd < 0) return false;
    // The sanitizers report on the real standard error even while an applet's is captured.
    __sanitizer_set_report_fd(reinterpret_cast<void *>(intptr_t(saved_std[2])));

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
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, nullptr, &saved_actions[sig]);
    sigprocmask(SIG_SETMASK, nullptr, &saved_mask);
    saved_umask = umask(022);
    umask(saved_umask);

    saved_environ = environ;

    if (DIR *dir = opendir("/proc/self/fd")) {
        int own = dirfd(dir);
        while (dirent *e = readdir(dir)) {
            int fd = atoi(e->d_name);
            if (e->d_name[0] != '.' && fd != own && fd < MAX_FD) baseline_fd[fd] = true;
        }
        closedir(dir);
    } else {
        return false;
    }

    keep_large_blocks_from_children();
    state_size = size_t(__qv_fuzz_state_end - __qv_fuzz_state_start);
    if (state_size % STATE_BLOCK) return false;
    state_copy = malloc(state_size + 1);
    if (!state_copy) return false;
    return install_filter(false);
}

// The globals hold the sanitizer's red zones: copied unchecked, in blocks the compiler
// copies inline, never through the library's memcpy, which the sanitizer checks. Only
// blocks that differ are written: after a fork every page written costs a fault.
__attribute__((no_sanitize("address", "undefined"))) void copy_state(void *to, const void *from,
                                                                     size_t size) {
    auto *t = static_cast<uint64_t *>(to);
    auto *f = static_cast<const uint64_t *>(from);
    constexpr size_t words = STATE_BLOCK / sizeof(uint64_t);
    for (size_t at = 0; at < size / sizeof(uint64_t); at += words) {
        uint64_t differ = 0;
        for (size_t i = 0; i < words; ++i) differ |= t[at + i] ^ f[at + i];
        if (differ) __builtin_memcpy_inline(t + at, f + at, STATE_BLOCK);
    }
}

// ---- after each input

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

void release_resources() {
    fflush(stdout);
    fflush(stderr);
    for (FILE *f : {stdin, stdout, stderr}) {
        __fpurge(f);
        clearerr(f);
    }
    while (streams.count) fclose(streams.items[--streams.count]);
    while (directories.count) closedir(directories.items[--directories.count]);
    while (mappings.count) {
        Mapping m = mappings.items[--mappings.count];
        munmap(m.address, m.length);
    }
    environ = saved_environ;
    if (block_log_full) {
        for (void *&p : block_slots)
            if (p) {
                free(p);
                p = nullptr;
            }
        block_count = 0;
    } else {
        for (size_t i = 0; i < block_log_count; ++i)
            if (block_remove(block_log[i])) free(block_log[i]);
    }
    block_log_count = 0;
    block_log_full = false;

    if (DIR *dir = opendir("/proc/self/fd")) {
        int own = dirfd(dir);
        while (dirent *e = readdir(dir)) {
            int fd = atoi(e->d_name);
            if (e->d_name[0] == '.' || fd == own) continue;
            if (fd >= MAX_FD || !baseline_fd[fd]) close(fd);
        }
        closedir(dir);
    }
    for (int fd = 0; fd < 3; ++fd) dup2(saved_std[fd], fd);
    (void)!fchdir(cwd_fd);
    umask(saved_umask);
    for (int word = 0; word < 2; ++word)
        for (uint64_t bits = changed_signals[word]; bits; bits &= bits - 1) {
            int sig = word * 64 + __builtin_ctzll(bits);
            if (sig < NSIG) sigaction(sig, &saved_actions[sig], nullptr);
        }
    changed_signals[0] = changed_signals[1] = 0;
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    copy_state(__qv_fuzz_state_start, state_copy, state_size);
}

// glibc's option parser keeps where it was in a word: a new scan forgets it.
void reset_option_parser() {
    char name[] = "x";
    char *argv[] = {name, nullptr};
    optind = 0;
    opterr = 0;
    getopt(1, argv, "");
    optind = 1;
    opterr = 1;
    optopt = '?';
    optarg = nullptr;
}

// A child's coverage, for the runner to merge after the input.
void save_child_counters() {
    for (size_t i = 0; i < counter_count; ++i)
        if (__start___sancov_cntrs[i] > shared->counters[i])
            shared->counters[i] = __start___sancov_cntrs[i];
}
} // namespace
extern "C" [[noreturn]] void __real__exit(int);
namespace {

int run_entry(const FuzzApplet &applet, int argc, char **argv, bool trapped) {
    char *copy[MAX_ARGS + 2];
    memcpy(copy, argv, sizeof(char *) * size_t(argc + 1));
    reset_option_parser();
    memcpy(applet_environ, APPLET_ENVIRONMENT, sizeof applet_environ);
    environ = applet_environ;
    qv_start_environment = applet_environ;
    qv_applet_name = applet.name;
    qv_exit_trap = trapped ? &run_return : nullptr;
    armed = true;
    watchdog_fired = 0;
    start_watchdog();
    int v = setjmp(run_return);
    if (v == 0) v = 0x100 | (applet.entry(argc, copy) & 0xff);
    if (in_child) {
        // A child's exit that took the applet's trap: it ends here, as exit would end it.
        fflush(nullptr);
        save_child_counters();
        __real__exit(v & 0xff);
    }
    stop_watchdog();
    armed = false;
    qv_exit_trap = nullptr;
    end_children();
    release_resources();
    return v;
}
} // namespace

// ---- the wrapped calls (cmake/fuzz.cmake links the applet targets with --wrap for them)

extern "C" {
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);
void __real_free(void *);
char *__real_strdup(const char *);
int __real_vasprintf(char **, const char *, va_list);
ssize_t __real___getdelim(char **, size_t *, int, FILE *);
char *__real_realpath(const char *, char *);
FILE *__real_fopen(const char *, const char *);
int __real_fclose(FILE *);
FILE *__real_setmntent(const char *, const char *);
int __real_endmntent(FILE *);
DIR *__real_opendir(const char *);
int __real_closedir(DIR *);
void *__real_mmap(void *, size_t, int, int, int, off_t);
int __real_munmap(void *, size_t);
int __real_open(const char *, int, ...);
int __real_openat(int, const char *, int, ...);
int __real_close(int);
int __real_dup2(int, int);
pid_t __real_fork();
[[noreturn]] void __real_exit(int);
[[noreturn]] void __real__exit(int);
int __real_sigaction(int, const struct sigaction *, struct sigaction *);
sighandler_t __real_signal(int, sighandler_t);
pid_t __real_wait(int *);
pid_t __real_waitpid(pid_t, int *, int);
long __real_syscall(long, ...);
void __real___sanitizer_set_death_callback(void (*)());

// Allocations: the wrapper is the allocator's only caller while it runs, so the watchdog
// waits for it.
struct Allocating {
    Allocating() { allocating = allocating + 1; }
    ~Allocating() {
        allocating = allocating - 1;
        if (allocating == 0 && watchdog_fired && in_applet() && shell_run) {
            watchdog_fired = 0;
            longjmp(run_return, RUN_TIMED_OUT);
        }
    }
};

void *__wrap_malloc(size_t n) {
    if (!in_applet()) return __real_malloc(n);
    Allocating a;
    void *p = __real_malloc(n);
    block_add(p);
    return p;
}
void *__wrap_calloc(size_t n, size_t size) {
    if (!in_applet()) return __real_calloc(n, size);
    Allocating a;
    void *p = __real_calloc(n, size);
    block_add(p);
    return p;
}
void *__wrap_realloc(void *old, size_t n) {
    if (!in_applet()) return __real_realloc(old, n);
    Allocating a;
    void *p = __real_realloc(old, n);
    if (p || n == 0) block_remove(old);
    block_add(p);
    return p;
}
void __wrap_free(void *p) {
    if (!in_applet()) return __real_free(p);
    Allocating a;
    block_remove(p);
    __real_free(p);
}
char *__wrap_strdup(const char *s) {
    if (!in_applet()) return __real_strdup(s);
    Allocating a;
    char *p = __real_strdup(s);
    block_add(p);
    return p;
}
int __wrap_vasprintf(char **out, const char *fmt, va_list args) {
    if (!in_applet()) return __real_vasprintf(out, fmt, args);
    Allocating a;
    int n = __real_vasprintf(out, fmt, args);
    if (n >= 0) block_add(*out);
    return n;
}
ssize_t __wrap___getdelim(char **line, size_t *size, int delimiter, FILE *f) {
    if (!in_applet()) return __real___getdelim(line, size, delimiter, f);
    Allocating a;
    char *old = *line;
    ssize_t n = __real___getdelim(line, size, delimiter, f);
    if (*line != old) block_remove(old);
    block_add(*line);
    return n;
}
char *__wrap_realpath(const char *path, char *resolved) {
    if (!in_applet() || resolved) return __real_realpath(path, resolved);
    Allocating a;
    char *p = __real_realpath(path, nullptr);
    block_add(p);
    return p;
}

// The regular-expression library takes over the block it is given to compile into.
const char *__real_re_compile_pattern(const char *, size_t, re_pattern_buffer *);
const char *__wrap_re_compile_pattern(const char *pattern, size_t length,
                                      re_pattern_buffer *buffer) {
    if (in_applet()) block_remove(buffer->buffer);
    return __real_re_compile_pattern(pattern, length, buffer);
}

// Streams and directories, and the files the input provides: fopen and setmntent of a
// path the target names read the input's segment instead.
static bool writes(const char *mode) {
    return strpbrk(mode, "wa+") != nullptr;
}

static FILE *open_virtual(const VirtualFile *file) {
    if (!file->data) {
        errno = ENOENT;
        return nullptr;
    }
    if (file->size == 0) return __real_fopen("/dev/null", "r");
    return fmemopen(const_cast<char *>(file->data), file->size, "r");
}

static FILE *open_stream(const char *path, const char *mode,
                         FILE *(*real)(const char *, const char *)) {
    if (!in_applet()) return real(path, mode);
    if (writes(mode)) {
        errno = EACCES;
        return nullptr;
    }
    const VirtualFile *file = find_virtual(path);
    FILE *f = file ? open_virtual(file) : real(path, mode);
    streams.add(f);
    return f;
}

FILE *__wrap_fopen(const char *path, const char *mode) {
    return open_stream(path, mode, __real_fopen);
}
FILE *__wrap_setmntent(const char *path, const char *mode) {
    return open_stream(path, mode, __real_setmntent);
}
int __wrap_fclose(FILE *f) {
    if (!in_applet()) return __real_fclose(f);
    if (f == stdin || f == stdout || f == stderr) return fflush(f); // the runner's own
    streams.remove(f);
    return __real_fclose(f);
}
int __wrap_endmntent(FILE *f) {
    if (in_applet()) streams.remove(f);
    return __real_endmntent(f);
}
DIR *__wrap_opendir(const char *path) {
    DIR *dir = __real_opendir(path);
    if (in_applet()) directories.add(dir);
    return dir;
}
int __wrap_closedir(DIR *dir) {
    if (in_applet()) directories.remove(dir);
    return __real_closedir(dir);
}
void *__wrap_mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
    void *p = __real_mmap(address, length, protection, flags, fd, offset);
    if (in_applet() && p != MAP_FAILED) mappings.add({p, length});
    return p;
}
int __wrap_munmap(void *address, size_t length) {
    if (in_applet()) mappings.remove({address, length});
    return __real_munmap(address, length);
}

// The kernel log the input gives.
int __wrap_klogctl(int type, char *buf, int len) {
    const VirtualFile *log = find_virtual(QV_FUZZ_KERNEL_LOG);
    switch (type) {
    case 2: // read, read all, read and clear
    case 3:
    case 4: {
        if (!log || !log->data) break;
        if (len < 0) {
            errno = EINVAL;
            return -1;
        }
        size_t n = log->size < size_t(len) ? log->size : size_t(len);
        memcpy(buf, log->data, n);
        return int(n);
    }
    case 5: // clear
    case 8: // console level
        return 0;
    case 10: // buffer size
        return log && log->data ? int(log->size) : 0;
    }
    errno = EPERM;
    return -1;
}

// Descriptors: nothing is opened for writing while an applet runs, and the runner's own
// stay open.
static bool open_refused(int flags) {
    if (!armed || !(flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND))) return false;
    errno = EACCES;
    return true;
}
int __wrap_open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(args, int)) : 0;
    va_end(args);
    return open_refused(flags) ? -1 : __real_open(path, flags, mode);
}
int __wrap_openat(int dir, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(args, int)) : 0;
    va_end(args);
    return open_refused(flags) ? -1 : __real_openat(dir, path, flags, mode);
}
static bool kept_fd(int fd) {
    return in_applet() && fd >= 3 && fd < MAX_FD && baseline_fd[fd];
}
int __wrap_close(int fd) {
    if (kept_fd(fd)) return 0;
    return __real_close(fd);
}
int __wrap_dup2(int from, int to) {
    if (kept_fd(to)) {
        errno = EBUSY;
        return -1;
    }
    return __real_dup2(from, to);
}

// Processes: a forked child is confined at once and reports back through the shared
// memory. A child made with vfork shares this process's memory and wrappers until it
// execs (refused above) or leaves by _exit, so it needs nothing of its own.

static void become_child(pid_t parent) {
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

pid_t __wrap_fork() {
    if (!armed) return __real_fork();
    if (!in_child && children.count == sizeof children.items / sizeof children.items[0]) {
        errno = EAGAIN; // every child must be found again at the end
        return -1;
    }
    pid_t parent = getpid();
    pid_t pid = __real_fork();
    if (pid == 0) {
        become_child(parent);
    } else if (pid > 0 && !in_child) {
        children_forked = true;
        children.add(pid);
    }
    return pid;
}

// A child that dies by a signal is a finding, as the crash of a process of its own would
// be; a write to a pipe no one reads any more ends a child that takes the default action.
static void note_status(pid_t pid, int status) {
    if (armed && pid > 0 && WIFSIGNALED(status) && WTERMSIG(status) != SIGPIPE &&
        !shared->child_failed) {
        shared->child_failed = 1;
        shared->child_signal = WTERMSIG(status);
    }
}
pid_t __wrap_wait(int *status) {
    int s = 0;
    pid_t pid = __real_wait(&s);
    note_status(pid, s);
    if (status) *status = s;
    return pid;
}
pid_t __wrap_waitpid(pid_t which, int *status, int options) {
    int s = 0;
    pid_t pid = __real_waitpid(which, &s, options);
    note_status(pid, s);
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

void __wrap___sanitizer_set_death_callback(void (*callback)()) {
    fuzzer_death_callback = callback;
    __real___sanitizer_set_death_callback(on_death);
}

// Signals: the runner's and the sanitizers' own are kept; the others are put back after
// the input.
static bool kept_signal(int sig) {
    for (int kept : KEPT_SIGNALS)
        if (kept == sig) return true;
    return false;
}
static void note_signal(int sig) {
    if (sig > 0 && sig < 128) changed_signals[sig / 64] |= uint64_t(1) << (sig % 64);
}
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

// Calls that would change the machine or this process for later inputs.
#define QV_REFUSE(result, name, params, args)                                                      \
    result __real_##name params;                                                                   \
    result __wrap_##name params {                                                                  \
        if (armed) {                                                                               \
            errno = EPERM;                                                                         \
            return result(-1);                                                                     \
        }                                                                                          \
        return __real_##name args;                                                                 \
    }
QV_REFUSE(int, unlink, (const char *p), (p))
QV_REFUSE(int, rmdir, (const char *p), (p))
QV_REFUSE(int, mkdir, (const char *p, mode_t m), (p, m))
QV_REFUSE(int, rename, (const char *a, const char *b), (a, b))
QV_REFUSE(int, link, (const char *a, const char *b), (a, b))
QV_REFUSE(int, symlink, (const char *a, const char *b), (a, b))
QV_REFUSE(int, mkfifo, (const char *p, mode_t m), (p, m))
QV_REFUSE(int, mknod, (const char *p, mode_t m, dev_t d), (p, m, d))
QV_REFUSE(int, mkstemp, (char *t), (t))
QV_REFUSE(int, chmod, (const char *p, mode_t m), (p, m))
QV_REFUSE(int, chown, (const char *p, uid_t u, gid_t g), (p, u, g))
QV_REFUSE(int, lchown, (const char *p, uid_t u, gid_t g), (p, u, g))
QV_REFUSE(int, utimes, (const char *p, const timeval *t), (p, t))
QV_REFUSE(int, chroot, (const char *p), (p))
QV_REFUSE(int, mount, (const char *s, const char *t, const char *f, unsigned long o, const void *d),
          (s, t, f, o, d))
QV_REFUSE(int, umount, (const char *p), (p))
QV_REFUSE(int, umount2, (const char *p, int f), (p, f))
QV_REFUSE(int, reboot, (int c), (c))
QV_REFUSE(int, clock_settime, (clockid_t c, const timespec *t), (c, t))
QV_REFUSE(int, kill, (pid_t p, int s), (p, s))
QV_REFUSE(int, setuid, (uid_t u), (u))
QV_REFUSE(pid_t, setsid, (), ())
QV_REFUSE(int, daemon, (int a, int b), (a, b))
QV_REFUSE(int, execve, (const char *p, char *const *a, char *const *e), (p, a, e))
QV_REFUSE(int, execv, (const char *p, char *const *a), (p, a))
QV_REFUSE(int, socket, (int d, int t, int p), (d, t, p))
QV_REFUSE(int, ioctl, (int fd, unsigned long r, void *a), (fd, r, a))
#undef QV_REFUSE

// Nothing of libFuzzer's starts programs this way.
int __wrap_execl(const char *, const char *, ...) {
    errno = EPERM;
    return -1;
}
// The module calls go through syscall().
long __wrap_syscall(long number, long a, long b, long c, long d, long e, long f) {
    if (armed &&
        (number == SYS_init_module || number == SYS_finit_module || number == SYS_delete_module)) {
        errno = EPERM;
        return -1;
    }
    return __real_syscall(number, a, b, c, d, e, f);
}

// Waits that the input cannot end: they return at once. libFuzzer's own timer stays.
unsigned __real_alarm(unsigned);
unsigned __wrap_alarm(unsigned seconds) {
    return on_applet_thread() ? 0 : __real_alarm(seconds);
}
int __real_pause();
int __wrap_pause() {
    if (!on_applet_thread()) return __real_pause();
    errno = EINTR;
    return -1;
}
unsigned __real_sleep(unsigned);
unsigned __wrap_sleep(unsigned seconds) {
    return on_applet_thread() ? 0 : __real_sleep(seconds);
}
int __real_usleep(useconds_t);
int __wrap_usleep(useconds_t us) {
    return on_applet_thread() ? 0 : __real_usleep(us);
}
void __real_sync();
void __wrap_sync() {
    if (!armed) __real_sync();
}
int __real_atexit(void (*)());
int __wrap_atexit(void (*function)()) {
    return on_applet_thread() ? 0 : __real_atexit(function);
}
} // extern "C"

// A fork copies the page tables of all memory the process touched, and the sanitizer's
// quarantine of freed blocks is most of it: a smaller one keeps the shell's children cheap.
// Each input starts afresh, so a use after free within one is still caught.
extern "C" const char *__asan_default_options() {
    return "quarantine_size_mb=16";
}

int qv_fuzz_run_applet(const FuzzApplet &applet, const uint8_t *data, size_t size) {
    static bool ready = setup();
    if (!ready) {
        perror("fuzz harness set-up");
        _exit(1);
    }
    static bool copied = false;
    if (!copied) {
        copy_state(state_copy, __qv_fuzz_state_start, state_size);
        copied = true;
    }
    // Split a copy of the input at its NUL bytes.
    char *text = qv_fuzz_string(data, size);
    char *segments[MAX_ARGS + MAX_FILES];
    size_t segment_count = 0;
    for (char *p = text; segment_count < MAX_ARGS + MAX_FILES;) {
        segments[segment_count++] = p;
        char *end = static_cast<char *>(memchr(p, '\0', size_t(text + size - p)));
        if (!end || end == text + size) break;
        p = end + 1;
    }
    size_t next = 0;
    virtual_file_count = 0;
    bool has_stdin = false;
    for (const char *const *f = applet.files; f && *f && virtual_file_count < MAX_FILES; ++f) {
        VirtualFile &file = virtual_files[virtual_file_count++];
        file = {*f, nullptr, 0};
        if (next < segment_count) {
            file.data = segments[next];
            file.size = strlen(segments[next]);
            ++next;
        }
        if (strcmp(*f, QV_FUZZ_STDIN) == 0 && file.data) {
            has_stdin = pwrite(stdin_file, file.data, file.size, 0) == ssize_t(file.size) &&
                        ftruncate(stdin_file, off_t(file.size)) == 0;
        }
    }
    char *argv[MAX_ARGS + 2];
    int argc = 0;
    argv[argc++] = const_cast<char *>(applet.name);
    for (; next < segment_count && argc <= int(MAX_ARGS); ++next) argv[argc++] = segments[next];
    argv[argc] = nullptr;

    // The applet's standard input is the input's segment or empty, its output goes nowhere,
    // its errors are kept to show with a finding; it starts in the small tree.
    if (lseek(stderr_file, 0, SEEK_END) > 0) ftruncate(stderr_file, 0);
    lseek(stdin_file, 0, SEEK_SET);
    lseek(stderr_file, 0, SEEK_SET);
    dup2(has_stdin ? stdin_file : null_fd, 0);
    dup2(null_fd, 1);
    dup2(stderr_file, 2);
    if (chdir(workdir) != 0) abort();
    shell_run = applet.files && applet.files[0] && strcmp(applet.files[0], QV_FUZZ_STDIN) == 0;
    shared->child_failed = 0;
    int v = run_entry(applet, argc, argv, true);
    // What only a process of its own sees the same way: as the shell does, run it as one.
    if (v == QV_EXIT_RETRY) v = run_entry(applet, argc, argv, false);
    free(text);

    if (shared->confined_failed) {
        show_applet_stderr(2);
        fprintf(stderr, "fuzz harness: a child of %s could not be confined\n", applet.name);
        _exit(1);
    }
    if (shared->child_failed) {
        show_applet_stderr(2);
        if (shared->child_signal)
            fprintf(stderr, "fuzz harness: a child of %s was killed by signal %d (%s)\n",
                    applet.name, shared->child_signal, strsignal(shared->child_signal));
        else
            fprintf(stderr, "fuzz harness: a child of %s failed (see above)\n", applet.name);
        abort();
    }
    static const bool verbose = getenv("QV_FUZZ_VERBOSE") != nullptr;
    if (verbose) {
        show_applet_stderr(2);
        if (v == RUN_TIMED_OUT)
            fprintf(stderr, "fuzz harness: %s ended after %ld ms\n", applet.name,
                    SHELL_TIME_LIMIT_MS);
        else
            fprintf(stderr, "fuzz harness: %s exited with %d\n", applet.name, v & 0xff);
    }
    return 0;
}
