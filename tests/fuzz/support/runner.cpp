// The applet targets' runner: the applet's entry runs in the fuzzing process, and after each
// input the process is put back as it was before it, so that every input meets a new
// process as an exec would have given it:
// - the code under test keeps all its writable globals in one section, written back from
//   a copy after each input (state.cpp);
// - blocks, streams, directories and mappings that the code under test made during the
//   input are released and descriptors it opened are closed (resources.cpp, recorded by
//   the wrappers of wraps_memory.cpp and wraps_files.cpp), while those open before it,
//   the sanitizer's pipes to its symbolizer among them, stay; the standard descriptors,
//   working directory, umask, signal actions and mask (wraps_signals.cpp) and the
//   environment are restored;
// - exit, _exit and qv_exit return to the runner, as the shell's in-shell applets do.
// Confinement: a system-call filter for the whole process refuses what nothing in it may
// do (mounts, the clock, modules, the kernel log, file modes and owners, links, ...;
// filter.cpp), and while an applet runs the calls that libFuzzer itself needs (opening for
// writing, removing and renaming files, starting programs, signals to other processes)
// fail in the wrappers (wraps_*.cpp, linked with --wrap). A child the applet forks (the
// shell does) gets the strict filter of its own at once, and its coverage reaches
// libFuzzer through shared memory; children still running when the input ends are killed
// (wraps_processes.cpp). Findings first give libFuzzer back its view (reports.cpp).
#include "runner.h"

#include "lib/getopt.h"
#include "lib/messages.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;
// The environment the shell reads its variables from (the dispatcher's).
extern char **qv_start_environment;

namespace runner {
bool armed;
bool in_child;
bool shell_run;
volatile sig_atomic_t watchdog_held;
volatile sig_atomic_t watchdog_fired;
jmp_buf run_return;
pid_t fuzzer_pid;
pthread_t applet_thread;
VirtualFile virtual_files[MAX_FILES];
size_t virtual_file_count;
int saved_std[3];
int stderr_file = -1, cwd_fd = -1;

int keep_fd(int fd) {
    int high = fcntl(fd, F_DUPFD_CLOEXEC, HARNESS_FD_BASE);
    close(fd);
    return high;
}

namespace {
constexpr size_t MAX_ARGS = 256;

// ---- what the process looked like before the first input

int null_fd = -1, stdin_file = -1;
char workdir[] = "/tmp/qv-fuzz-XXXXXX";
mode_t saved_umask;
char **saved_environ;
// The environment an applet sees: the same on every machine, and small (the shell reads
// all of it at start). A copy is handed out for each input, since an applet may change it.
constexpr const char *APPLET_ENVIRONMENT[] = {"PATH=/sbin:/bin:/usr/sbin:/usr/bin", "HOME=/",
                                              "TZ=UTC0", nullptr};
char *applet_environ[sizeof APPLET_ENVIRONMENT / sizeof(char *)];

// ---- set-up, once

// A small tree for applets that walk or name files: a file, a directory, a link.
bool make_workdir() {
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
    return true;
}

bool setup() {
    fuzzer_pid = getpid();
    applet_thread = pthread_self();
    if (!setup_children() || !make_workdir()) return false;

    for (int fd = 0; fd < 3; ++fd)
        if ((saved_std[fd] = fcntl(fd, F_DUPFD_CLOEXEC, HARNESS_FD_BASE)) < 0) return false;
    null_fd = keep_fd(open("/dev/null", O_RDWR));
    stdin_file = keep_fd(memfd_create("applet-stdin", 0));
    stderr_file = keep_fd(memfd_create("applet-stderr", 0));
    cwd_fd = keep_fd(open(".", O_RDONLY | O_DIRECTORY));
    if (null_fd < 0 || stdin_file < 0 || stderr_file < 0 || cwd_fd < 0) return false;
    // The sanitizers report on the real standard error even while an applet's is captured.
    __sanitizer_set_report_fd(reinterpret_cast<void *>(intptr_t(saved_std[2])));

    if (!setup_reports()) return false;
    save_signals();
    saved_umask = umask(022);
    umask(saved_umask);
    saved_environ = environ;
    start_symbolizer();
    if (!setup_descriptors()) return false;

    keep_large_blocks_from_children();
    return setup_state() && install_filter(false);
}

// ---- around each input

// glibc's option parser keeps where it was in a word: a new scan forgets it.
void reset_option_parser() {
    char name[] = "x";
    char *argv[] = {name, nullptr};
    qv_optind = 0;
    qv_opterr = 0;
    qv_getopt(1, argv, "");
    qv_optind = 1;
    qv_opterr = 1;
    qv_optopt = '?';
    qv_optarg = nullptr;
}

void put_back_process() {
    environ = saved_environ;
    release_resources();
    for (int fd = 0; fd < 3; ++fd) dup2(saved_std[fd], fd);
    (void)!fchdir(cwd_fd);
    umask(saved_umask);
    restore_signals();
    restore_state();
}

int run_entry(const FuzzApplet &applet, int argc, char **argv, bool trapped) {
    char *copy[MAX_ARGS + 2];
    memcpy(copy, argv, sizeof(char *) * size_t(argc + 1));
    update_kept_descriptors();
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
    put_back_process();
    return v;
}
} // namespace
} // namespace runner

using namespace runner;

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
        save_state();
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
