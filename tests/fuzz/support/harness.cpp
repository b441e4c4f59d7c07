/*
 * Runs an applet's entry point on one fuzz input in a forked, sandboxed child and aborts the
 * fuzzer if a signal kills that child. qv_fuzz_run_applet splits the input at its NULs into file
 * contents and arguments, forks and waits. The child reads the contents through wrapped library
 * calls and leaves its coverage counters in shared memory, from which the parent merges them into
 * its own. The shared memory, the stderr file and the working directory are made once, before the
 * first fork. Targets that work in-process use only the string copy and the usage routine.
 */
#include "harness.h"

#include "lib/messages.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <mntent.h>
#include <sanitizer/common_interface_defs.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// The process entry's export for the management component, which the harness replaces.
extern "C" char glbIfName[128];
char glbIfName[128];

jmp_buf qv_fuzz_usage_return;
volatile bool qv_fuzz_usage_armed;

// Unarmed, this ends the process, which in a child leads to child_exit. Armed, it jumps to the
// setjmp that filled qv_fuzz_usage_return. The flag is cleared first, so one arming covers one
// jump and a later usage call cannot jump into a frame that has already returned.
void qv_show_usage() {
    if (qv_fuzz_usage_armed) {
        qv_fuzz_usage_armed = false;
        longjmp(qv_fuzz_usage_return, 1);
    }
    fprintf(stderr, "usage of %s\n", qv_applet_name);
    exit(1);
}

// The heap block is exactly size + 1 bytes, so a sanitizer can catch a read past the terminator.
// NULs inside the data are kept, and the caller frees the result.
char *qv_fuzz_string(const uint8_t *data, size_t size) {
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';
    return text;
}

namespace {
// Seconds an applet may run on one input before it counts as hung.
constexpr unsigned CHILD_TIME_LIMIT = 10;
constexpr size_t MAX_ARGS = 256;
constexpr size_t MAX_FILES = 8;

// The coverage counters of the whole executable. The child's counts reach libFuzzer by
// being copied into shared memory at the child's end and merged into the parent's.
extern "C" uint8_t __start___sancov_cntrs[] __attribute__((weak, visibility("hidden")));
extern "C" uint8_t __stop___sancov_cntrs[] __attribute__((weak, visibility("hidden")));

struct Shared {
    int confined; // set by the child once its sandbox is in place
    // Flexible array: the mapping must be sizeof(Shared) + counter_count bytes long.
    uint8_t counters[];
};
Shared *shared;
size_t counter_count;
int child_stderr = -1; // a memory file: shown only when the child is a finding
char workdir[] = "/tmp/qv-fuzz-XXXXXX";

// The files the running input provides (child side).
struct VirtualFile {
    const char *path;
    const char *data; // null: the input has no segment for it, so it does not exist
    size_t size;
};
// The data pointers lead into the split copy of the input, so they hold only until
// qv_fuzz_run_applet frees it. The fork gives the child its own copy of both.
VirtualFile virtual_files[MAX_FILES];
size_t virtual_file_count;

// Paths are compared as plain strings: "/etc//fstab" does not match "/etc/fstab" and would reach
// the real file.
const VirtualFile *find_virtual(const char *path) {
    for (size_t i = 0; i < virtual_file_count; ++i)
        if (strcmp(virtual_files[i].path, path) == 0) return &virtual_files[i];
    return nullptr;
}

// Runs when the child exits or a sanitizer ends it. A child killed outright, as by SIGALRM, never
// gets here and leaves the zeros the parent wrote before the fork.
void save_counters() {
    if (shared && counter_count) memcpy(shared->counters, __start___sancov_cntrs, counter_count);
}

// _exit flushes no stdio buffers, hence the explicit flush. It also skips the exit handlers
// inherited from the parent, such as remove_workdir.
void child_exit(int status, void *) {
    fflush(nullptr);
    save_counters();
    _exit(status);
}

// Turns a sanitizer report into a death by SIGABRT. The parent takes only signals as findings, so
// a plain exit status would pass for an applet that merely failed.
void child_death() {
    save_counters();
    signal(SIGABRT, SIG_DFL);
    abort();
}

// The order matters: remove deletes a directory only when it is empty, so the link goes before d,
// and the working directory itself (the empty name) goes last.
void remove_workdir() {
    char path[64];
    for (const char *name : {"/d/l", "/d", "/f", ""}) {
        snprintf(path, sizeof path, "%s%s", workdir, name);
        remove(path);
    }
}

// A non-null shared marks the set-up as done, yet it is set before the later steps can fail. A
// false result must therefore end the process, as it does in qv_fuzz_run_applet; a second call
// would report success.
bool setup_parent() {
    if (shared) return true;
    // The section bounds are weak symbols, null when nothing in the executable is instrumented.
    // The count then stays 0 and the counter copying is skipped.
    if (+__start___sancov_cntrs && +__stop___sancov_cntrs > +__start___sancov_cntrs)
        counter_count = size_t(__stop___sancov_cntrs - __start___sancov_cntrs);
    void *map = mmap(nullptr, sizeof(Shared) + counter_count, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return false;
    shared = static_cast<Shared *>(map);
    child_stderr = memfd_create("applet-stderr", MFD_CLOEXEC);
    if (child_stderr < 0 || !mkdtemp(workdir)) return false;
    // A small tree for applets that walk or name files: a file, a directory, a link.
    char path[64];
    snprintf(path, sizeof path, "%s/f", workdir);
    if (FILE *f = fopen(path, "w")) fclose(f);
    snprintf(path, sizeof path, "%s/d", workdir);
    mkdir(path, 0755);
    snprintf(path, sizeof path, "%s/d/l", workdir);
    symlink("../f", path);
    atexit(remove_workdir);
    return true;
}

// System calls that change the machine or the file system fail with EPERM, opening for
// writing fails with EACCES; everything else is allowed.
bool confine() {
    // openat2 is refused outright because its flags sit in a struct behind a pointer, which a
    // seccomp filter cannot read. tgkill is not listed, and glibc's abort needs it to raise
    // SIGABRT.
    static constexpr int denied[] = {
        SYS_chmod,
        SYS_fchmod,
        SYS_fchmodat,
        SYS_chown,
        SYS_fchown,
        SYS_lchown,
        SYS_fchownat,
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
        SYS_reboot,
        SYS_settimeofday,
        SYS_clock_settime,
        SYS_adjtimex,
        SYS_clock_adjtime,
        SYS_syslog,
        SYS_sethostname,
        SYS_setdomainname,
        SYS_unlink,
        SYS_unlinkat,
        SYS_rmdir,
        SYS_rename,
        SYS_renameat,
        SYS_renameat2,
        SYS_mkdir,
        SYS_mkdirat,
        SYS_mknod,
        SYS_mknodat,
        SYS_link,
        SYS_linkat,
        SYS_symlink,
        SYS_symlinkat,
        SYS_truncate,
        SYS_creat,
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
        SYS_kill,
        SYS_tkill,
        SYS_ioctl,
        SYS_socket,
        SYS_ptrace,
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
        // The shell would start programs, and /proc/self/exe is the fuzzer itself.
        SYS_execve,
        SYS_execveat,
    };
    // O_RDONLY is 0, so a plain read-only open has none of these bits set.
    constexpr uint32_t write_flags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;
    constexpr uint32_t eperm = SECCOMP_RET_ERRNO | EPERM;
    constexpr uint32_t eacces = SECCOMP_RET_ERRNO | EACCES;
#if defined(__x86_64__)
    constexpr uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t arch = AUDIT_ARCH_AARCH64;
#else
#error "fuzz sandbox: unknown architecture"
#endif
    // Besides two instructions per denied call, the program has 16: six before the list, five for
    // openat, four for open and the final one. The 8 + 12 reserved here cover them; raise that
    // when adding checks.
    sock_filter program[8 + 2 * (sizeof denied / sizeof denied[0]) + 12];
    size_t n = 0;
    auto put = [&](sock_filter f) { program[n++] = f; };
    put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    // Call numbers differ between architectures, so the comparisons below mean something only
    // after this check.
    put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0));
    put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    // x32 calls carry bit 30 in their number and would otherwise slip past the comparisons with
    // the plain numbers.
    put(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1)); // the x32 calls
    put(BPF_STMT(BPF_RET | BPF_K, eperm));
    for (int call : denied) {
        // A match falls through to the EPERM return; a mismatch skips it and goes on to the next
        // pair with the call number still loaded.
        put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(call), 0, 1));
        put(BPF_STMT(BPF_RET | BPF_K, eperm));
    }
    // openat(dirfd, path, flags, mode) and open(path, flags, mode): the low word of flags.
    put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 4));
    // Loading the flags overwrites the call number, so this branch needs its own ALLOW and must
    // not run on into the open check.
    put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])));
    put(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, write_flags, 0, 1));
    put(BPF_STMT(BPF_RET | BPF_K, eacces));
    put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
#ifdef SYS_open
    // Both another call (skipping 3) and a read-only open (skipping 1) land on the final ALLOW.
    put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 0, 3));
    put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])));
    put(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, write_flags, 0, 1));
    put(BPF_STMT(BPF_RET | BPF_K, eacces));
#endif
    put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog fprog = {static_cast<unsigned short>(n), program};
    // Without no_new_privs the kernel refuses a filter from an unprivileged process.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

[[noreturn]] void run_child(const FuzzApplet &applet, int argc, char **argv, int stdin_fd) {
    // libFuzzer's handlers would treat the child's signals as its own crashes.
    for (int sig : {SIGABRT, SIGALRM, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGXFSZ, SIGILL, SIGPIPE})
        signal(sig, SIG_DFL);
    __sanitizer_set_death_callback(child_death);
    // Opened for writing, so this must come before confine, after which it would fail with EACCES.
    int null_fd = open("/dev/null", O_RDWR);
    dup2(stdin_fd >= 0 ? stdin_fd : null_fd, 0);
    dup2(null_fd, 1);
    dup2(child_stderr, 2);
    if (chdir(workdir) != 0 || !confine()) {
        perror("fuzz harness: confining the applet");
        _exit(126);
    }
    shared->confined = 1;
    setenv("TZ", "UTC0", 1);
    alarm(CHILD_TIME_LIMIT);
    // Exit handlers run newest first, so child_exit comes before the inherited ones and keeps them
    // from running.
    on_exit(child_exit, nullptr);
    optind = 1;
    opterr = 1;
    qv_applet_name = applet.name;
    exit(applet.entry(argc, argv));
}

// Stops after about 1 MiB, however much the applet wrote.
void show_child_stderr() {
    char buf[4096];
    off_t offset = 0;
    ssize_t n;
    while (offset < (1 << 20) && (n = pread(child_stderr, buf, sizeof buf, offset)) > 0) {
        fwrite(buf, 1, size_t(n), stderr);
        offset += n;
    }
}
} // namespace

// The applet's view of its files: fopen and setmntent of a path the target names read the
// input's segment instead (linked with --wrap for these calls), and klogctl reads the
// kernel log the input gives.
extern "C" FILE *__real_fopen(const char *path, const char *mode);
extern "C" FILE *__real_setmntent(const char *path, const char *mode);

// The stream is read-only whatever mode the applet asked for. An empty segment is an existing
// empty file, served from /dev/null because fmemopen may refuse a size of 0.
static FILE *open_virtual(const VirtualFile *file) {
    if (!file->data) {
        errno = ENOENT;
        return nullptr;
    }
    if (file->size == 0) return __real_fopen("/dev/null", "r");
    return fmemopen(const_cast<char *>(file->data), file->size, "r");
}

extern "C" FILE *__wrap_fopen(const char *path, const char *mode) {
    if (const VirtualFile *file = find_virtual(path)) return open_virtual(file);
    return __real_fopen(path, mode);
}

extern "C" FILE *__wrap_setmntent(const char *path, const char *mode) {
    if (const VirtualFile *file = find_virtual(path)) return open_virtual(file);
    return __real_setmntent(path, mode);
}

// Reads copy from the start of the log, at most len bytes: a 5-byte log read with len 3 returns 3.
// Other request types, and reads without a log segment, fail with EPERM.
extern "C" int __wrap_klogctl(int type, char *buf, int len) {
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

int qv_fuzz_run_applet(const FuzzApplet &applet, const uint8_t *data, size_t size) {
    if (!setup_parent()) {
        perror("fuzz harness set-up");
        _exit(1);
    }
    // Split a copy of the input at its NUL bytes.
    char *text = qv_fuzz_string(data, size);
    char *segments[MAX_ARGS + MAX_FILES];
    size_t segment_count = 0;
    // "a\0b" gives "a" and "b", "a\0" gives "a" and an empty string, and an empty input gives one
    // empty segment. Whatever lies beyond the limit is ignored.
    for (char *p = text; segment_count < MAX_ARGS + MAX_FILES;) {
        segments[segment_count++] = p;
        char *end = static_cast<char *>(memchr(p, '\0', size_t(text + size - p)));
        if (!end || end == text + size) break;
        p = end + 1;
    }
    size_t next = 0;
    virtual_file_count = 0;
    int stdin_fd = -1;
    // Files take the leading segments in order, and the arguments get what is left. A file without
    // a segment is still entered, so opening it gives ENOENT instead of the host's file.
    for (const char *const *f = applet.files; f && *f && virtual_file_count < MAX_FILES; ++f) {
        VirtualFile &file = virtual_files[virtual_file_count++];
        file = {*f, nullptr, 0};
        if (next < segment_count) {
            file.data = segments[next];
            file.size = strlen(segments[next]);
            ++next;
        }
        if (strcmp(*f, QV_FUZZ_STDIN) == 0 && file.data) {
            stdin_fd = memfd_create("applet-stdin", MFD_CLOEXEC);
            // The child inherits the file offset, so without the rewind it would start reading at
            // the end.
            if (stdin_fd >= 0 && write(stdin_fd, file.data, file.size) == ssize_t(file.size))
                lseek(stdin_fd, 0, SEEK_SET);
        }
    }
    char *argv[MAX_ARGS + 2];
    int argc = 0;
    argv[argc++] = const_cast<char *>(applet.name);
    // The last argument lands at index 256 and the null at 257, which fills argv's MAX_ARGS + 2
    // entries.
    for (; next < segment_count && argc <= int(MAX_ARGS); ++next) argv[argc++] = segments[next];
    argv[argc] = nullptr;

    ftruncate(child_stderr, 0);
    shared->confined = 0;
    // Keeps the previous input's counts from being credited to this one if the child dies without
    // saving.
    if (counter_count) memset(shared->counters, 0, counter_count);
    // Otherwise the child would inherit pending output and write it a second time when it flushes.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        _exit(1);
    }
    if (pid == 0) run_child(applet, argc, argv, stdin_fd);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (stdin_fd >= 0) close(stdin_fd);
    free(text);
    // Checked before the wait status: a missing sandbox is a harness failure and stops the whole
    // run, not a finding about this input.
    if (!shared->confined) {
        show_child_stderr();
        fprintf(stderr, "fuzz harness: the applet could not be confined; not running it\n");
        _exit(1);
    }
    // Takes the larger count, not the sum, because the child's counters began as a copy of the
    // parent's: 3 here and 5 there gives 5.
    for (size_t i = 0; i < counter_count; ++i)
        if (shared->counters[i] > __start___sancov_cntrs[i])
            __start___sancov_cntrs[i] = shared->counters[i];
    static const bool verbose = getenv("QV_FUZZ_VERBOSE") != nullptr;
    if (verbose && !WIFSIGNALED(status)) {
        show_child_stderr();
        fprintf(stderr, "fuzz harness: %s exited with %d\n", applet.name, WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        show_child_stderr();
        int sig = WTERMSIG(status);
        if (sig == SIGALRM)
            fprintf(stderr, "fuzz harness: %s did not finish within %u seconds\n", applet.name,
                    CHILD_TIME_LIMIT);
        else
            fprintf(stderr, "fuzz harness: %s was killed by signal %d (%s)\n", applet.name, sig,
                    strsignal(sig));
        // abort runs no exit handlers, so the directory is removed by hand. The abort itself makes
        // libFuzzer save the input as a crash.
        remove_workdir();
        abort();
    }
    return 0;
}
