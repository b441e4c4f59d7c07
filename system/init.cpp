// init (and linuxrc): process 1. Prepares the console, starts the run list from
// /etc/inittab, restarts what must keep running and shuts the system down on signal.
#include "procps.h"

#include "core/applets.h"
#include "lib/io.h"
#include "lib/messages.h"
#include "lib/paths.h"
#include "lib/syslog.h"
#include "lib/text.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Each kind is one bit, so a mask can test for several at once, while an entry holds exactly one.
constexpr unsigned SYSINIT = 0x01, RESPAWN = 0x02, ASKFIRST = 0x04, WAIT = 0x08, ONCE = 0x10,
                   CTRLALTDEL = 0x20, SHUTDOWN = 0x40, RESTART = 0x80;
// run_entries starts these one at a time and waits for each; start_entry gives them an extra
// process that looks after the terminal.
constexpr unsigned WAITED_KINDS = SYSINIT | WAIT | CTRLALTDEL | SHUTDOWN | RESTART;

struct InitKeyword {
    char name[11];
    unsigned kind;
};
constexpr InitKeyword init_keywords[] = {
    {"sysinit", SYSINIT}, {"respawn", RESPAWN},       {"askfirst", ASKFIRST}, {"wait", WAIT},
    {"once", ONCE},       {"ctrlaltdel", CTRLALTDEL}, {"shutdown", SHUTDOWN}, {"restart", RESTART},
};

// A node of the run list, allocated by add_init_entry and freed by remove_init_entry. The pid is
// set only for respawn and askfirst entries; 0 means that nothing is running and the entry may be
// started.
struct InitEntry {
    int32_t pid;
    char command[256];
    char terminal[32];
    InitEntry *next;
    uint32_t kind;
};

constexpr int LOG_TO_SYSLOG = 1, LOG_TO_CONSOLE = 2, LOG_BOTH = 3;

constexpr unsigned CAD_OFF = 0, CAD_ON = 0x89ABCDEFu, RESTART_CMD = 0x01234567u,
                   HALT_CMD = 0xCDEF0123u, POWER_OFF_CMD = 0x4321FEDCu;

InitEntry *init_entries;
char console_name[32] = "/dev/console";
volatile sig_atomic_t continued_flag;

// Handlers and the main flow both walk the run list. A handler that returns (Ctrl-Alt-Del,
// reload) does its work at once only when the main flow is outside the list; otherwise it
// is noted here and done as soon as the main flow leaves the list. The shutdown handlers
// never return to the interrupted code, so they act at once.
volatile sig_atomic_t list_depth;
// These are flags, not counters: several signals of one sort during a single walk lead to one run.
volatile sig_atomic_t pending_ctrlaltdel, pending_reload;

void run_pending();

// Guards nest, and only the outermost one, on leaving, runs the deferred work. That work takes
// guards of its own, so run_pending can be entered again from inside itself.
struct ListGuard {
    ListGuard() { list_depth = list_depth + 1; }
    ~ListGuard() {
        list_depth = list_depth - 1;
        if (list_depth == 0) run_pending();
    }
    ListGuard(const ListGuard &) = delete;
    ListGuard &operator=(const ListGuard &) = delete;
};

void init_log(int channels, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void init_log(int channels, const char *fmt, ...) {
    char buffer[1024];
    buffer[0] = '\r';
    va_list args;
    va_start(args, fmt);
    // At most 1021 characters follow the carriage return, which leaves room for the newline added
    // below for the console.
    vsnprintf(buffer + 1, 1022, fmt, args);
    va_end(args);
    if (channels & LOG_TO_SYSLOG) {
        qv_openlog(qv_applet_name, 0, LOG_DAEMON);
        qv_syslog(LOG_INFO, "%s", buffer);
        qv_closelog();
    }
    if (channels & LOG_TO_CONSOLE) {
        size_t length = strlen(buffer);
        // The newline overwrites the terminator, so from here on only the length marks the end.
        buffer[length++] = '\n';
        // O_NOCTTY keeps the console from becoming init's controlling terminal, and O_NONBLOCK
        // keeps the open from hanging on a line that is not ready.
        int fd = device_open("/dev/console", O_WRONLY | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            qv_full_write(fd, buffer, length);
            close(fd);
        }
    }
}

// Used where init has nothing left to do, because the kernel panics when process 1 exits.
[[noreturn]] void idle_forever() {
    for (;;) sleep(1);
}

void kernel_reboot(unsigned command) {
    pid_t pid = fork();
    if (pid == 0) {
        // In a child: the call ends the calling process on some kernels.
        reboot(int(command));
        _exit(0);
    }
    if (pid > 0) waitpid(pid, nullptr, 0);
}

// Signal handlers are installed without SA_RESTART, so an interrupted wait is retried. Any other
// error, such as the child having been reaped already, ends the wait.
void wait_for(pid_t pid) {
    int status;
    for (;;) {
        pid_t got = waitpid(pid, &status, 0);
        if (got == pid || (got < 0 && errno != EINTR)) return;
    }
}

void reset_terminal_modes(int fd) {
    termios tty = {};
    // Fails for anything that is not a terminal, such as /dev/null, which is then left alone.
    if (tcgetattr(fd, &tty) != 0) return;
    tty.c_cc[VINTR] = 0x03;
    tty.c_cc[VQUIT] = 0x1C;
    tty.c_cc[VERASE] = 0x7F;
    tty.c_cc[VKILL] = 0x15;
    tty.c_cc[VEOF] = 0x04;
    tty.c_cc[VSTART] = 0x11;
    tty.c_cc[VSTOP] = 0x13;
    tty.c_cc[VSUSP] = 0x1A;
    tty.c_line = 0;
    tty.c_iflag = ICRNL | IXON | IXOFF;
    tty.c_oflag = OPOST | ONLCR;
    // Keeps the speed, character size, stop bits and parity already set, so a serial line stays
    // usable; all other control flags are dropped before the three below are added.
    tty.c_cflag &= CBAUD | CBAUDEX | CSIZE | CSTOPB | PARENB | PARODD;
    tty.c_cflag |= CREAD | HUPCL | CLOCAL;
    tty.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    tcsetattr(fd, TCSANOW, &tty);
}

// The signals init acts on; blocked while a shutdown runs and reset in every child.
constexpr int control_signals[] = {SIGUSR1, SIGUSR2, SIGINT,  SIGTERM,
                                   SIGHUP,  SIGCONT, SIGSTOP, SIGTSTP};

void control_signal_set(sigset_t *set) {
    sigemptyset(set);
    for (int sig : control_signals) sigaddset(set, sig);
}

// Opens the entry's terminal as descriptors 0, 1 and 2, or logs why not.
bool open_terminal(const char *terminal) {
    // With all three closed, the open below gets the lowest free descriptor, 0, which the calls
    // after it rely on. On failure they stay closed.
    close(0);
    close(1);
    close(2);
    if (device_open(terminal, O_RDWR) < 0) {
        struct stat info;
        if (stat(terminal, &info) != 0)
            init_log(LOG_BOTH, "device '%s' does not exist.", terminal);
        else
            init_log(LOG_BOTH, "Bummer, can't open %s", terminal);
        return false;
    }
    reset_terminal_modes(0);
    dup2(0, 1);
    dup2(0, 2);
    return true;
}

// Runs in the child and does not return: the program replaces the process, or it exits with 255.
[[noreturn]] void exec_entry(InitEntry *entry) {
    static constexpr char shell_chars[] = "~`!$^&*()=|\\{}[];\"'<>?";
    char *args[256];
    char buffer[256 + 5];
    // A command with shell characters is passed to the shell behind "exec", so the program takes
    // over the shell's pid: "echo hi >/tmp/x" becomes sh -c "exec echo hi >/tmp/x". The 5 extra
    // bytes of the buffer hold "exec ". Other commands are split at blanks without a shell.
    if (strpbrk(entry->command, shell_chars)) {
        snprintf(buffer, sizeof buffer, "exec %s", entry->command);
        args[0] = const_cast<char *>(qv_default_login_shell + 1);
        args[1] = const_cast<char *>("-c");
        args[2] = buffer;
        args[3] = nullptr;
    } else {
        safe_strncpy(buffer, entry->command, sizeof buffer);
        int count = 0;
        for (char *word = strtok(buffer, " \t"); word && count < 255; word = strtok(nullptr, " \t"))
            args[count++] = word;
        args[count] = nullptr;
        // A command of blanks only yields no words; using the buffer itself keeps args[0] non-null
        // for the code below, and execv then fails with a log message.
        if (count == 0) {
            args[0] = buffer;
            args[1] = nullptr;
        }
    }
    char *path = args[0];
    // A leading dash asks for a login shell: "-/bin/sh" runs /bin/sh with "-sh" as its argument
    // zero, the usual sign for a shell to read its login profile.
    if (path[0] == '-') {
        ++path;
        char copy[256];
        safe_strncpy(copy, path, sizeof copy);
        const char *last = qv_get_last_path_component(copy);
        char *login_name = static_cast<char *>(malloc(strlen(last) + 2));
        if (login_name) {
            login_name[0] = '-';
            strcpy(login_name + 1, last);
            args[0] = login_name;
        } else {
            init_log(LOG_BOTH, "%s", qv_msg_memory_exhausted);
            args[0] = path;
        }
    }
    if (entry->kind == ASKFIRST) {
        static constexpr char prompt[] = "\nPlease press Enter to activate this console. ";
        qv_full_write(1, prompt, sizeof prompt - 1);
        char c;
        // Reads byte by byte so that input after the newline is left for the program. End of file
        // or an error also ends the wait.
        while (read(0, &c, 1) == 1 && c != '\n') {
        }
    }
    init_log(LOG_TO_SYSLOG, "Starting pid %d, console %s: '%s'", int(getpid()), entry->terminal,
             path);
    // There is no PATH search, so a command run without the shell needs its full path.
    execv(path, args);
    init_log(LOG_BOTH, "Bummer, could not run '%s': %m", path);
    _exit(255);
}

// Forks the entry's program; the child's pid, or 0 when fork failed.
pid_t start_entry(InitEntry *entry) {
    // Blocking the signals across the fork keeps init's handlers from running in the child before
    // their dispositions are reset; the parent gets its old mask back at once.
    sigset_t block, previous;
    control_signal_set(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &previous);
    pid_t pid = fork();
    if (pid != 0) {
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        return pid < 0 ? 0 : pid;
    }

    close(0);
    close(1);
    close(2);
    // Must come before the mask is cleared: a signal sent to this child in the meantime would
    // otherwise run init's own handler here.
    for (int sig : control_signals) signal(sig, SIG_DFL);
    // A clean mask, not init's: a program started from a handler must not inherit the
    // handler's blocked signals across exec.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // As leader of a new session without a terminal, the child can gain the one opened next as its
    // controlling terminal.
    setsid();
    if (!open_terminal(entry->terminal)) _exit(1);

    // For waited kinds this process stays as session leader while a second one runs the program.
    // Init waits for the leader, so the terminal has been given up before the next entry starts.
    if (entry->kind & WAITED_KINDS) {
        pid_t worker = fork();
        if (worker < 0) {
            init_log(LOG_BOTH, "Can't fork!");
            _exit(1);
        }
        if (worker > 0) {
            // Keyboard signals reach the whole foreground group. The worker was forked earlier and
            // keeps the defaults, so Ctrl-C can end it while the leader survives to clean up.
            signal(SIGINT, SIG_IGN);
            signal(SIGTSTP, SIG_IGN);
            signal(SIGQUIT, SIG_IGN);
            signal(SIGCHLD, SIG_DFL);
            wait_for(worker);
            // Hand the terminal back so that the next program can take it as its own.
            if (tcgetpgrp(0) == getpid()) {
                pid_t taker = fork();
                if (taker == 0) {
                    // The helper starts a new session, takes the terminal over by force (argument
                    // 1) and exits, which leaves the terminal without a session.
                    setsid();
                    ioctl(0, TIOCSCTTY, 1);
                    _exit(0);
                }
                if (taker > 0) wait_for(taker);
            }
            _exit(0);
        }
    }
    // Reached by the worker, or directly by the first child for respawn, askfirst and once
    // entries, whose recorded pid is therefore the program's own.
    exec_entry(entry);
}

// Unlinks through the pointer that leads to the entry, so the head needs no special case. The
// entry is freed, so a caller walking the list must have read its next pointer beforehand.
void remove_init_entry(InitEntry *entry) {
    ListGuard guard;
    for (InitEntry **link = &init_entries; *link; link = &(*link)->next)
        if (*link == entry) {
            *link = entry->next;
            free(entry);
            return;
        }
}

// Adds an entry at the tail, so entries run in the order they were added, or updates the kind of
// one with the same command and terminal. An update keeps the pid, which is how a reload avoids
// starting a running program twice.
void add_init_entry(unsigned kind, const char *command, const char *terminal) {
    ListGuard guard;
    if (!*terminal) terminal = console_name;
    // An entry whose terminal is missing or not accessible is dropped silently, as the built-in
    // ones for tty2 to tty4 are on a machine without them.
    if (access(terminal, R_OK | W_OK) != 0) return;
    // Reads from /dev/null give end of file at once, so the prompt would be passed without a key
    // press.
    if (strcmp(terminal, "/dev/null") == 0 && kind == ASKFIRST) return;
    InitEntry **link = &init_entries;
    for (; *link; link = &(*link)->next)
        if (strcmp((*link)->command, command) == 0 && strcmp((*link)->terminal, terminal) == 0) {
            (*link)->kind = kind;
            return;
        }
    // calloc also supplies the zero pid and the null next pointer that the list relies on.
    InitEntry *entry = static_cast<InitEntry *>(calloc(1, sizeof(InitEntry)));
    if (!entry) {
        init_log(LOG_BOTH, "Memory allocation failure");
        idle_forever();
    }
    safe_strncpy(entry->command, command, sizeof entry->command);
    safe_strncpy(entry->terminal, terminal, sizeof entry->terminal);
    entry->kind = kind;
    *link = entry;
}

// Runs the entries of exactly one kind. Waited ones run one after another and are then removed,
// once entries are started and removed without waiting, and respawn and askfirst entries stay
// listed and start only if not running.
void run_entries(unsigned kind) {
    ListGuard guard;
    InitEntry *next;
    for (InitEntry *entry = init_entries; entry; entry = next) {
        // Read first, because the entry may be freed below.
        next = entry->next;
        if (entry->kind != kind) continue;
        if (kind & WAITED_KINDS) {
            pid_t pid = start_entry(entry);
            // A failed fork gives 0; the entry is then skipped and still removed.
            if (pid > 0) wait_for(pid);
            remove_init_entry(entry);
        } else if (kind == ONCE) {
            start_entry(entry);
            remove_init_entry(entry);
        } else if (entry->pid == 0) {
            // After a failed fork the pid stays 0, so the main loop tries again on its next pass.
            entry->pid = start_entry(entry);
        }
    }
}

// Splits id:field:action:command in place; the second field is ignored. "tty2::askfirst:/bin/sh"
// yields the terminal /dev/tty2, the kind ASKFIRST and the command /bin/sh. Only the first three
// colons split, so the command may contain more.
bool parse_inittab_line(char *line) {
    char *id = line;
    char *colon1 = strchr(id, ':');
    // Something must follow each colon, which rejects an empty command; an empty second field
    // passes because the next colon follows.
    if (!colon1 || !colon1[1]) return false;
    char *colon2 = strchr(colon1 + 1, ':');
    if (!colon2 || !colon2[1]) return false;
    char *action = colon2 + 1;
    char *colon3 = strchr(action, ':');
    if (!colon3 || !colon3[1]) return false;
    *colon3 = '\0';
    unsigned kind = 0;
    for (const InitKeyword &keyword : init_keywords)
        if (strcmp(action, keyword.name) == 0) {
            kind = keyword.kind;
            break;
        }
    if (!kind) return false;
    char terminal[32] = "";
    *colon1 = '\0';
    if (*id) {
        if (strncmp(id, "/dev/", 5) == 0) id += 5;
        // 5 characters of "/dev/" plus at most 26 and the terminator fill the 32 bytes exactly.
        snprintf(terminal, sizeof terminal, "/dev/%.26s", id);
    }
    add_init_entry(kind, colon3 + 1, terminal);
    return true;
}

void load_inittab() {
    FILE *file = fopen("/etc/inittab", "r");
    if (!file) {
        // Without an inittab these defaults apply. Their order counts within a kind: at shutdown
        // umount runs before swapoff.
        add_init_entry(CTRLALTDEL, "/sbin/reboot", "");
        add_init_entry(SHUTDOWN, "/bin/umount -a -r", "");
        add_init_entry(SHUTDOWN, "/sbin/swapoff -a", "");
        add_init_entry(RESTART, "/sbin/init", "");
        add_init_entry(ASKFIRST, qv_default_login_shell, "");
        add_init_entry(ASKFIRST, qv_default_login_shell, "/dev/tty2");
        add_init_entry(ASKFIRST, qv_default_login_shell, "/dev/tty3");
        add_init_entry(ASKFIRST, qv_default_login_shell, "/dev/tty4");
        add_init_entry(SYSINIT, "/etc/init.d/rcS", "");
        return;
    }
    char buffer[256];
    while (fgets(buffer, sizeof buffer, file)) {
        char *line = buffer;
        while (*line == ' ' || *line == '\t') ++line;
        if (*line == '\0' || *line == '#' || *line == '\n') continue;
        char *newline = strrchr(line, '\n');
        if (newline) *newline = '\0';
        // Parsing writes terminators into the line, so the message below needs an untouched copy.
        char copy[256];
        safe_strncpy(copy, line, sizeof copy);
        if (!parse_inittab_line(line)) init_log(LOG_BOTH, "Bad inittab entry: %s", copy);
    }
    fclose(file);
}

uint32_t total_memory_kib() {
    struct sysinfo info;
    if (sysinfo(&info) != 0) {
        qv_perror_msg("Error checking free memory");
        // The largest value makes check_memory pass, so a failed query does not stop the boot.
        return 0xFFFFFFFFu;
    }
    uint64_t unit = info.mem_unit ? info.mem_unit : 1;
    // Divides by 1024 by moving factors of two out of the unit first, and shifts the totals only
    // by what remains. A unit of 4096 becomes 4 with shift 0, so 1000 units give 4000 KiB; a unit
    // of 1 leaves the shift at 10.
    int shift = 10;
    while (!(unit & 1) && shift > 0) {
        unit >>= 1;
        --shift;
    }
    uint64_t total =
        ((uint64_t(info.totalswap) >> shift) + (uint64_t(info.totalram) >> shift)) * unit;
    return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(total);
}

void check_memory() {
    if (total_memory_kib() > 1000) return;
    if (access("/etc/fstab", F_OK) == 0) {
        add_init_entry(SYSINIT, "/bin/mount -t proc proc /proc", "");
        add_init_entry(SYSINIT, "/sbin/swapon -a", "");
        // Turns swap on early, since swap counts towards the total. Both entries are removed once
        // run, so the later sysinit pass does not repeat them.
        run_entries(SYSINIT);
        if (total_memory_kib() >= 1000) return;
    }
    init_log(LOG_TO_CONSOLE, "Sorry, your computer does not have enough memory.");
    idle_forever();
}

// Shared first half of halt, reboot and restart. The shutdown entries run first, while signals
// still work and other processes are alive; only then are signals blocked and everything else is
// told to end, then killed.
void prepare_shutdown() {
    run_entries(SHUTDOWN);
    sigset_t block;
    control_signal_set(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    // Returns Ctrl-Alt-Del to the kernel as an immediate reboot, because SIGINT is now blocked and
    // init could no longer act on it.
    kernel_reboot(CAD_ON);
    init_log(LOG_BOTH, "The system is going down NOW !!");
    sync();
    init_log(LOG_BOTH, "Sending SIGTERM to all processes.");
    kill(-1, SIGTERM);
    // Gives processes a second to end by themselves before SIGKILL.
    sleep(1);
    sync();
    init_log(LOG_BOTH, "Sending SIGKILL to all processes.");
    kill(-1, SIGKILL);
    sleep(1);
    sync();
}

[[noreturn]] void halt_after_shutdown(int sig) {
    init_log(LOG_BOTH, "The system is halted. Press Reset or turn off power");
    sync();
    sleep(2);
    // Only SIGUSR2 powers off; any other value halts, which is why restart_handler passes SIGUSR1
    // when it cannot open its terminal.
    kernel_reboot(sig == SIGUSR2 ? POWER_OFF_CMD : HALT_CMD);
    idle_forever();
}

void halt_handler(int sig) {
    prepare_shutdown();
    halt_after_shutdown(sig);
}

void reboot_handler(int) {
    prepare_shutdown();
    init_log(LOG_BOTH, "Please stand by while rebooting the system.");
    sync();
    sleep(2);
    kernel_reboot(RESTART_CMD);
    idle_forever();
}

void restart_handler(int) {
    InitEntry *entry = init_entries;
    while (entry && entry->kind != RESTART) entry = entry->next;
    // Without a restart entry the signal has no effect.
    if (!entry) return;
    prepare_shutdown();
    sigset_t block;
    control_signal_set(&block);
    sigaddset(&block, SIGCHLD);
    // The signal mask survives exec, so the new program would otherwise start with these signals
    // blocked, including the SIGHUP being handled now.
    sigprocmask(SIG_UNBLOCK, &block, nullptr);
    if (!open_terminal(entry->terminal)) halt_after_shutdown(SIGUSR1);
    // The whole command is taken as the path, without splitting off arguments.
    execl(entry->command, entry->command, static_cast<char *>(nullptr));
    init_log(LOG_BOTH, "exec of '%s' failed: %m", entry->command);
    sync();
    sleep(2);
    kernel_reboot(HALT_CMD);
    idle_forever();
}

void do_ctrlaltdel() {
    // Waited entries are removed after running, so a further Ctrl-Alt-Del finds none until a
    // reload adds them again.
    run_entries(CTRLALTDEL);
}

void do_reload() {
    init_log(LOG_TO_SYSLOG, "Reloading /etc/inittab");
    {
        ListGuard guard;
        // Everything is first marked as once; loading the file then restores the kind of each
        // entry still listed. What remains once but is running stays in the list without being
        // restarted, and idle sysinit, wait and once entries are dropped without being run.
        for (InitEntry *entry = init_entries; entry; entry = entry->next) entry->kind = ONCE;
        load_inittab();
        InitEntry *next;
        for (InitEntry *entry = init_entries; entry; entry = next) {
            next = entry->next;
            if ((entry->kind & (SYSINIT | WAIT | ONCE)) && entry->pid == 0)
                remove_init_entry(entry);
        }
    }
    // Askfirst entries are left to the main loop's next pass.
    run_entries(RESPAWN);
}

// Loops because a signal may set a flag again during the work. Each flag is cleared before its
// work, so such a request is not lost.
void run_pending() {
    while (pending_ctrlaltdel || pending_reload) {
        if (pending_ctrlaltdel) {
            pending_ctrlaltdel = 0;
            do_ctrlaltdel();
        }
        if (pending_reload) {
            pending_reload = 0;
            do_reload();
        }
    }
}

void ctrlaltdel_handler(int) {
    // The interrupted code may be about to read errno, which the work here can change.
    int saved = errno;
    if (list_depth)
        pending_ctrlaltdel = 1;
    else
        do_ctrlaltdel();
    errno = saved;
}

void reload_handler(int) {
    int saved = errno;
    if (list_depth)
        pending_reload = 1;
    else
        do_reload();
    errno = saved;
}

void stop_handler(int) {
    int saved = errno;
    // Holds init inside this handler until cont_handler sets the flag. Clearing it first keeps an
    // earlier SIGCONT from counting.
    continued_flag = 0;
    while (!continued_flag) pause();
    continued_flag = 0;
    errno = saved;
}

void cont_handler(int) {
    continued_flag = 1;
}

void catch_signal(int sig, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    // With an empty mask other signals can still interrupt a handler, so a shutdown request gets
    // through while init is stopped.
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the main loop's wait must end when a signal arrives.
    sigaction(sig, &action, nullptr);
}

void choose_console() {
    const char *name = getenv("CONSOLE");
    if (!name) name = getenv("console");
    serial_struct serial;
    vt_stat vt;
    if (name)
        safe_strncpy(console_name, name, sizeof console_name);
    else if (ioctl(0, TIOCGSERIAL, &serial) == 0)
        snprintf(console_name, sizeof console_name, "/dev/ttyS%d", serial.line);
    else if (ioctl(0, VT_GETSTATE, &vt) == 0)
        snprintf(console_name, sizeof console_name, "/dev/tty%d", vt.v_active);
    else
        strcpy(console_name, "/dev/console");

    int fd = open(console_name, O_RDONLY | O_NONBLOCK);
    if (fd < 0 && strcmp(console_name, "/dev/console") != 0) {
        fd = open("/dev/console", O_RDONLY | O_NONBLOCK);
        if (fd >= 0) strcpy(console_name, "/dev/console");
    }
    if (fd < 0) {
        fd = open("/dev/tty0", O_RDONLY | O_NONBLOCK);
        if (fd >= 0) strcpy(console_name, "/dev/tty0");
    }
    if (fd < 0) {
        strcpy(console_name, "/dev/null");
        return;
    }
    const char *term = getenv("TERM");
    if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        // The kernel's usual TERM=linux does not suit a serial line, so it is replaced there; any
        // other value is kept. putenv stores the pointer itself, which is fine for a literal.
        if (!term || strcmp(term, "linux") == 0) putenv(const_cast<char *>("TERM=vt102"));
    } else if (!term) {
        putenv(const_cast<char *>("TERM=linux"));
    }
    close(fd);
}

} // namespace

int init_main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "-q") == 0) return kill_init(SIGHUP);
    if (getpid() != 1 && !strstr(qv_applet_name, "linuxrc")) qv_show_usage();

    catch_signal(SIGHUP, restart_handler);
    catch_signal(SIGUSR1, halt_handler);
    catch_signal(SIGUSR2, halt_handler);
    catch_signal(SIGINT, ctrlaltdel_handler);
    catch_signal(SIGTERM, reboot_handler);
    catch_signal(SIGCONT, cont_handler);
    catch_signal(SIGTSTP, stop_handler);

    // From now on the kernel sends SIGINT to init on Ctrl-Alt-Del instead of rebooting, so the
    // handler had to be installed before this.
    kernel_reboot(CAD_OFF);
    choose_console();

    close(0);
    close(1);
    close(2);
    int fd = device_open(console_name, O_RDWR | O_NOCTTY);
    if (fd == 0) {
        reset_terminal_modes(0);
        // The console is opened only to set its modes. Descriptors 0 to 2 stay closed in init, and
        // each child opens its own terminal.
        close(0);
    }

    if (chdir("/") != 0) {
    }
    setsid();
    putenv(const_cast<char *>("HOME=/"));
    putenv(const_cast<char *>("PATH=/usr/bin:/bin:/usr/sbin:/sbin"));
    putenv(const_cast<char *>("SHELL=/bin/sh"));
    putenv(const_cast<char *>("USER=root"));

    init_log(LOG_BOTH, "init started:  %s", qv_msg_full_version);
    // Needs console_name and the environment set above, since it may already start programs.
    check_memory();

    const char *mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "single") == 0 || strcmp(mode, "-s") == 0 || strcmp(mode, "1") == 0)
        add_init_entry(RESPAWN, qv_default_login_shell, "");
    else
        load_inittab();

    size_t length = strlen(argv[0]);
    // Shows the process as "init" and hides its arguments. It must follow the last use of mode,
    // which points into argv; the copy is bounded by the old name's length, so it cannot run into
    // what lies behind.
    memset(argv[0], 0, length);
    strncpy(argv[0], "init", length);
    for (int i = 1; i < argc; ++i) memset(argv[i], 0, strlen(argv[i]));

    run_entries(SYSINIT);
    run_entries(WAIT);
    run_entries(ONCE);

    // Start-up is over: SIGHUP now rereads the inittab instead of replacing init.
    catch_signal(SIGHUP, reload_handler);

    for (;;) {
        run_entries(RESPAWN);
        run_entries(ASKFIRST);
        // Limits a program that fails at once to about one restart per second.
        sleep(1);
        int status;
        pid_t pid = wait(&status);
        // Taken only after the wait, so signals that arrive while init is idle are acted on at
        // once; those during the scan wait until the guard is released.
        ListGuard guard;
        // Collects every child that has ended so far, including orphans adopted by process 1,
        // which match no entry. Clearing the pid is what lets the next pass start the entry again.
        while (pid > 0) {
            for (InitEntry *entry = init_entries; entry; entry = entry->next)
                if (entry->pid == pid) {
                    entry->pid = 0;
                    init_log(LOG_TO_SYSLOG,
                             "Process '%s' (pid %d) exited.  Scheduling it for restart.",
                             entry->command, int(pid));
                }
            pid = waitpid(-1, &status, WNOHANG);
        }
    }
}
