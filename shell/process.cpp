// Starting programs (applets of this executable first, then PATH, then /bin/sh for
// files without an executable format), creating children and pipes, collecting
// children with their signal reports, and the SIGINT handler.
#include "shell/shell.h"

#include "core/applets.h"
#include "lib/getopt.h"
#include "lib/messages.h"
#include "lib/text.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

SignalState signals{};
TrapTable traps{};

// What a job's end by each signal writes, packed in the order of the numbers; empty: nothing
// is written. Neither list holds a pointer to relocate at start.
static constexpr unsigned char signal_numbers[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,
    SIGKILL, SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
};
static constexpr char signal_texts[] =
    "Hangup\0\0Quit\0Illegal instruction\0Trace/BPT trap\0Abort\0"
    "Bus error\0Floating Point Exception\0Killed\0SIGUSR1\0"
    "SIGSEGV\0SIGUSR2\0\0Alarm clock\0Terminated\0";

static char exec_path[LINE_SIZE + 256];

static void try_exec(const char *path, char **argv, char **envp) { execve(path, argv, envp); }

static const char *path_search(const char *name, const char *sp, char **argv, char **envp);

const char *exec_program(const char *name, char **argv, char **envp) {
    qv_optind = 1;
    if (find_applet_by_name(name)) {
        try_exec("/proc/self/exe", argv, envp);
        // Without /proc: the executable by its own name along PATH. Never a bare
        // relative "quiver", which would run whatever file of that name the current
        // directory holds.
        path_search("quiver", vars.path->value, argv, envp);
    }
    return path_search(name, strchr(name, '/') ? "" : vars.path->value, argv, envp);
}

static const char *path_search(const char *name, const char *sp, char **argv, char **envp) {
    size_t name_len = strlen(name);
    int last_errno = ENOENT;
    for (;;) {
        const char *end = strchr(sp, ':');
        size_t n = end ? size_t(end - sp) : strlen(sp);
        if (n + name_len + 2 <= sizeof exec_path) {
            memcpy(exec_path, sp, n);
            size_t k = n;
            if (n) exec_path[k++] = '/';
            memcpy(exec_path + k, name, name_len + 1);
            execve(exec_path, argv, envp);
            last_errno = errno;
            if (errno == E2BIG) return "argument list too long";
            if (errno == ENOMEM) return qv_msg_memory_exhausted;
            if (errno == ENOEXEC) {
                int count = 0;
                while (argv[count]) ++count;
                char **v = (char **)getcell(sizeof(char *) * (size_t(count) + 2));
                if (!v) return qv_msg_memory_exhausted;
                const char *shell = qv_default_login_shell + 1;
                v[0] = (char *)shell;
                v[1] = exec_path;
                for (int i = 1; i <= count; ++i) v[i + 1] = argv[i];
                execve(shell, v, envp);
                cell_free(v);
                return "no Shell";
            }
        } else {
            last_errno = ENAMETOOLONG;
        }
        if (!end) break;
        sp = end + 1;
    }
    return last_errno == ENOENT ? "not found" : "cannot execute";
}

static void put_number(char *buf, size_t *n, unsigned value) {
    char digits[12];
    int k = 0;
    do digits[k++] = char('0' + value % 10);
    while (value /= 10);
    while (k) buf[(*n)++] = digits[--k];
}

static void put_text(char *buf, size_t *n, const char *text) {
    size_t m = strlen(text);
    memcpy(buf + *n, text, m);
    *n += m;
}

int wait_child(int pid, int can_interrupt) {
    int saved_heed = signals.heed_interrupt;
    signals.heed_interrupt = 0;
    int rv = 0;
    for (;;) {
        int status;
        int w = wait(&status);
        if (w == -1) {
            if (errno != EINTR || can_interrupt) break;
            continue;
        }
        int s = status & 0x7f;
        if (s) {
            char buf[96];
            size_t n = 0;
            bool wrote = false;
            const char *text = nullptr;
            for (unsigned i = 0; i < sizeof signal_numbers; ++i)
                if (signal_numbers[i] == s)
                    text = qv_nth_text(signal_texts, sizeof signal_texts, i);
            if (!text || *text) {
                if (w != pid) {
                    put_number(buf, &n, unsigned(w));
                    put_text(buf, &n, ": ");
                }
                if (text) {
                    put_text(buf, &n, text);
                } else {
                    put_text(buf, &n, "Signal ");
                    put_number(buf, &n, unsigned(s));
                    put_text(buf, &n, " ");
                }
                wrote = true;
            }
            if (status & 0x80) put_text(buf, &n, " - core dumped");
            if (wrote) put_text(buf, &n, "\n");
            if (n) (void)!write(2, buf, n);
            rv = -1;
        } else {
            rv = WEXITSTATUS(status);
        }
        if (w == pid) break;
    }
    signals.heed_interrupt = saved_heed;
    if (signals.interrupted) {
        if (interactive) {
            if (can_interrupt) signals.interrupted = 0;
        } else {
            if (execution.exit_status == 0) execution.exit_status = rv;
            on_interrupt(0);
        }
    }
    return rv;
}

int set_status(int status) {
    execution.exit_status = status;
    // Every command sets it: the record (never removed) is looked up once.
    static ShellVar *status_var;
    if (!status_var || status_var->text[0] != '?') status_var = var_lookup("?");
    // Most commands repeat the last status: a text that already reads it stands.
    const char *v = status_var->value;
    if (unsigned(status) < 10 && v[0] == '0' + status && !v[1]) return status;
    set_number_value(status_var, status);
    return status;
}

int open_pipe(int *pair) {
    int r = pipe(pair);
    if (r < 0) shell_error("can't create pipe - try again");
    return r;
}

void close_pipe(int *pair) {
    if (!pair) return;
    for (int i = 0; i < 2; ++i)
        if (pair[i] >= 0) {
            close(pair[i]);
            pair[i] = -1;
        }
}

// Signals that have one of the shell's own handlers; a child started with vfork puts them
// back to the default before it runs a program.
static uint64_t handled_signals;

void install_handler(int sig, void (*handler)(int)) {
    if (sig > 0 && sig < 64) {
        if (handler != SIG_IGN && handler != SIG_DFL) handled_signals |= uint64_t(1) << sig;
        else handled_signals &= ~(uint64_t(1) << sig);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    // The interrupt handler may jump back to the main loop: it must not stay blocked.
    if (handler == on_interrupt) sa.sa_flags = SA_NODEFER;
    else if (handler != SIG_IGN && handler != SIG_DFL) sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

void on_interrupt(int) {
    signals.interrupted = 1;
    if (interactive) {
        if (signals.in_parse) {
            (void)!write(1, "\n", 1);
            shell_fail();
        }
    } else if (signals.heed_interrupt) {
        execution.exec_flag = 0;
        shell_leave();
    }
}

void on_trapped_signal(int sig) { signals.pending_trap = sig; }

// Children are made with fork: the child's changes to variables, flags and the arena
// stay its own. It owns none of the shell's here-document files and has no EXIT trap.
int fork_child() {
    fflush(stdout);
    fflush(stderr);
    int pid;
    for (int tries = 0;; ++tries) {
        pid = fork();
        if (pid >= 0 || errno != EAGAIN || tries > 20) break;
        usleep(10000);
    }
    if (pid == 0) {
        execution.in_child = 1;
        traps.commands[0] = nullptr;
        parse.active_heredocs = nullptr;
        parse.pending_heredocs = nullptr;
    }
    return pid;
}

// A simple command without assignments or redirections: the child only moves the pipe
// ends and replaces itself, so it is made with vfork and touches none of the shell's
// memory on the way (plain system calls; its failure message is written in one piece).
int spawn_program(const char *name, char **argv, char **envp, const int *pin, const int *pout,
                  Redirection **redirs, char **redirect_words) {
    fflush(stdout);
    fflush(stderr);
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &old);
    int pid = vfork();
    if (pid == 0) {
        for (int s = 1; s < 64; ++s)
            if (handled_signals & (uint64_t(1) << s)) signal(s, SIG_DFL);
        if (interactive) {
            signal(SIGINT, SIG_DFL);
            signal(SIGQUIT, SIG_DFL);
        }
        if (pin) {
            dup2(pin[0], 0);
            close(pin[0]);
            close(pin[1]);
        }
        if (pout) {
            dup2(pout[1], 1);
            close(pout[0]);
            close(pout[1]);
        }
        child_redirect(redirs, redirect_words, pin, pout);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        const char *msg = exec_program(name, argv, envp);
        char text[LINE_SIZE];
        size_t n = 0;
        const char *parts[] = {name, ": ", msg, "\n"};
        for (const char *part : parts)
            for (const char *c = part; *c && n < sizeof text; ++c) text[n++] = *c;
        (void)!write(2, text, n);
        _exit(255);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return pid;
}

// Applets that end at once and keep no state: a forked child calls their entry itself
// instead of paying for an exec and the dynamic loader. Anything that may block or run
// long keeps its exec, so that ps and killall see its own name.
static constexpr char direct_applets[][6] = {"[", "echo", "expr", "false", "pwd", "test", "true"};

bool runs_directly(const char *name) {
    if (execution.direct_applets_off) return false;
    for (const char *a : direct_applets)
        if (strcmp(a, name) == 0) return true;
    return false;
}

// Leaves the child as an exec would have left it: caught signals at their default
// (ignored ones stay ignored), the exported variables as the environment, the option
// parser, the dispatcher and standard output as at process start. The shell itself never
// calls the option parser: qv_opterr, qv_optopt and its hidden state are still as at start.
void run_directly(char **argv, char **envp) {
    for (int s = 1; s < 64; ++s)
        if (handled_signals & (uint64_t(1) << s)) signal(s, SIG_DFL);
    handled_signals = 0;
    // The C library's own copy, through its calls: naming environ would cost every start
    // of the executable a symbol lookup.
    clearenv();
    for (char **e = envp; *e; ++e) putenv(*e);
    qv_optind = 1;
    qv_optarg = nullptr;
    qv_default_error_retval = 1;
    // Standard output was flushed before the fork and only the shell's own built-ins
    // ever wrote to it: its error flag is theirs, not the applet's. Only a buffering mode
    // the shell fixed earlier may differ, which changes how the output is cut into
    // writes, never what it is or where it goes.
    clearerr(stdout);
    int argc = 0;
    while (argv[argc]) ++argc;
    dispatch_reset();
    exit(dispatch_start(argc, argv));
}

// The simplest of them need no child at all: they only look at their arguments and the
// file system and write to standard output, so the shell calls them itself.
// One packed string: a table of pointers would cost every start of the program relocations.
static constexpr char shell_applets[] = "[\0echo\0false\0test\0true\0";

// Only where an exec would have started this very program: /proc/self/exe can be run and
// carries no set-user or set-group bit that would change the applet's identity. A name
// with a slash must be a link to this same file (then the applet is its last part).
static bool own_program_startable(const char *path) {
    struct stat own, st;
    if (stat("/proc/self/exe", &own) != 0 || !(own.st_mode & 0111) ||
        (own.st_mode & (S_ISUID | S_ISGID)))
        return false;
    if (path && (stat(path, &st) != 0 || st.st_dev != own.st_dev || st.st_ino != own.st_ino))
        return false;
    return access(path ? path : "/proc/self/exe", X_OK) == 0;
}

const char *runs_in_shell(char **argv) {
    if (execution.direct_applets_off) return nullptr;
    const char *name = argv[0];
    for (const char *p = argv[0]; *p; ++p)
        if (*p == '/') name = p + 1;
    const char *known = nullptr;
    for (const char *a = shell_applets; *a; a += strlen(a) + 1)
        if (a[0] == name[0] && strcmp(a, name) == 0) known = a;
    // "--help" takes the dispatcher's way, which prints the usage text from the child.
    if (!known || (argv[1] && strcmp(argv[1], "--help") == 0)) return nullptr;
    return own_program_startable(name == argv[0] ? nullptr : argv[0]) ? known : nullptr;
}

static volatile sig_atomic_t broken_pipe;
static void on_broken_pipe(int) {
    broken_pipe = 1;
}

// The applet's exit, fatal error or usage text comes back through the jump, never ends
// the shell. A write to a broken pipe would have killed the child: SIGPIPE is caught for
// the run (unless ignored, as it would stay in the child) and, if it came, taken as the
// child's death by it. Standard output is flushed as exit would; glibc drops what a
// failed write left, and the stream's error flag is cleared before and after each run,
// so that an applet sees only its own writes' failures and the shell none of them.
int run_in_shell(const char *name, char **argv) {
    const char *saved_name = qv_applet_name;
    const Applet *saved_applet = current_applet;
    int saved_retval = qv_default_error_retval, saved_errno = errno;
    struct sigaction catch_pipe {
    }, old_pipe;
    catch_pipe.sa_handler = on_broken_pipe;
    sigaction(SIGPIPE, nullptr, &old_pipe);
    bool ignored = old_pipe.sa_handler == SIG_IGN;
    if (!ignored) sigaction(SIGPIPE, &catch_pipe, nullptr);
    broken_pipe = 0;
    // An interrupt during the run is taken as wait_child takes one that killed the child.
    int saved_heed = signals.heed_interrupt, seen = signals.interrupted;
    signals.heed_interrupt = 0;
    signals.interrupted = 0;
    jmp_buf trap;
    int v = setjmp(trap);
    if (v == 0) {
        qv_exit_trap = &trap;
        qv_default_error_retval = 1;
        clearerr(stdout);
        qv_optind = 1;
        qv_optarg = nullptr;
        // name is one of shell_applets: each is looked up in the applet table once.
        static const Applet *table_entry[sizeof shell_applets];
        size_t at = size_t(uintptr_t(name) - uintptr_t(shell_applets));
        if (at >= sizeof shell_applets) current_applet = find_applet_by_name(name);
        else current_applet = table_entry[at] ? table_entry[at] : (table_entry[at] = find_applet_by_name(name));
        qv_applet_name = current_applet->name;
        // The applet may rearrange its vector; a child started after all needs it whole.
        char *local[32], **copy = local;
        int argc = 0;
        while (argv[argc]) ++argc;
        if (argc >= 32) copy = (char **)getcell(sizeof(char *) * (size_t(argc) + 1));
        if (copy) {
            memcpy(copy, argv, sizeof(char *) * (size_t(argc) + 1));
            v = 0x100 | (run_applet_entry(*current_applet, argc, copy) & 0xff);
        } else {
            v = QV_EXIT_RETRY;
        }
    }
    qv_exit_trap = nullptr;
    int status = v == QV_EXIT_RETRY ? RUN_IN_CHILD : v & 0xff;
    if (status != RUN_IN_CHILD) {
        // The output's end, checked as the dispatcher checks a child's; a broken pipe
        // would have killed that child before it could report anything.
        int error = fflush(stdout) ? errno : 0;
        if (broken_pipe)
            clearerr(stdout);
        else
            status = qv_stdout_status(status, error);
    }
    qv_applet_name = saved_name;
    current_applet = saved_applet;
    qv_default_error_retval = saved_retval;
    errno = saved_errno;
    if (!ignored) {
        sigaction(SIGPIPE, &old_pipe, nullptr);
        if (broken_pipe) status = -1; // as wait_child reports a child killed by it
    }
    if (signals.interrupted && status != RUN_IN_CHILD) status = -1;
    signals.interrupted |= seen;
    signals.heed_interrupt = saved_heed;
    if (signals.interrupted && !interactive && status != RUN_IN_CHILD) {
        if (execution.exit_status == 0) execution.exit_status = status;
        on_interrupt(0);
    }
    return status;
}

void child_exit(int status) {
    fflush(stdout);
    exit(status & 0xff);
}
