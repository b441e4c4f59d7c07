// Running the command tree: simple commands, pipelines, lists, loops, conditionals,
// case, dot files, redirections and traps.
#include "shell/shell.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

ExecState execution{};

int get_number(const char *word) {
    const char *p = word;
    bool negative = *p == '-';
    if (negative) ++p;
    long n = 0;
    for (; *p; ++p) {
        if (!isdigit((unsigned char)*p)) {
            shell_print(word);
            shell_error(": bad number");
            break;
        }
        if (n < 100000000) n = n * 10 + (*p - '0');
    }
    return int(negative ? -n : n);
}

int loop_exit(const char *level, int brk) {
    int n = level ? get_number(level) : 1;
    if (n <= 0) n = 999;
    while (execution.loop_frames) {
        LoopFrame *f = execution.loop_frames;
        execution.loop_frames = f->outer;
        if (--n == 0) {
            execution.loop_break_flag = brk;
            longjmp(f->point, 1);
        }
    }
    shell_error("bad break/continue level");
    return 1;
}

// After a jump to a loop's recovery point: everything the abandoned commands had
// pushed or raised goes back to the loop's own level.
static void loop_landed(LoopFrame *f) {
    env_unwind(f->env_mark);
    recovery.failure_point = f->failure;
    heredoc_delete_from(f->area + 1);
    area_release(f->area + 1);
    current_area = f->area;
}

static void setup_loop(LoopFrame *f) {
    f->outer = execution.loop_frames;
    f->env_mark = env.outer;
    f->failure = recovery.failure_point;
    f->area = current_area;
    execution.loop_frames = f;
}

void set_signal(int n, void (*handler)(int)) {
    if (n <= 0 || n >= NUM_TRAPS) return;
    struct sigaction old;
    if (sigaction(n, nullptr, &old) < 0) return;
    if (old.sa_handler != SIG_IGN || traps.owned[n]) {
        install_handler(n, handler);
        traps.owned[n] = 1;
    }
}

int run_string(InputArg *arg, Reader reader) {
    current_area++;
    CommandNode *saved_tree = parse.tree;
    WordBlock *saved_redirs = parse.redir_list;
    jmp_buf *saved_failure = recovery.failure_point;
    int saved_lookahead = parse.lookahead_token, saved_start = parse.at_command_start;
    int saved_depth = parse.multiline_depth, saved_parse = parse.depth;
    ShellEnv *mark = env.outer;
    volatile int status = -1;
    jmp_buf point;
    if (setjmp(point)) {
        env_unwind(mark);
    } else {
        recovery.error_point = &point;
        env_push(0);
        parse.redir_list = nullptr;
        input_push(arg, reader);
        env.base = env.top;
        parse.syntax_error_count = 0;
        parse.multiline_depth = 0;
        parse.depth = 0;
        recovery.failure_point = &point;
        if (parse_command_line() == 0) {
            parse.depth = saved_parse;
            status = run_node(parse.tree, nullptr, nullptr, 0);
        }
        env_pop();
    }
    parse.tree = saved_tree;
    parse.redir_list = saved_redirs;
    recovery.failure_point = saved_failure;
    parse.lookahead_token = saved_lookahead;
    parse.at_command_start = saved_start;
    parse.multiline_depth = saved_depth;
    parse.depth = saved_parse;
    heredoc_delete_from(current_area);
    area_release(current_area);
    current_area--;
    return status;
}

void run_trap(int n) {
    char *command = traps.commands[n];
    if (!command) return;
    if (n == 0) traps.commands[0] = nullptr;
    InputArg a{};
    a.text = command;
    a.buffer_id = -1;
    a.fd = -1;
    run_string(&a, read_string_nl);
}

// ---- simple commands

// Opens one redirection whose word is final: plain system calls only, so that a child
// made with vfork can use it. On failure *subject is the word to report and *illegal says
// whether the word was a bad duplication target.
static int redirect_unit(int flags, int unit, const char *word, const char **subject, int *illegal) {
    *illegal = 0;
    *subject = word;
    if (flags & REDIR_DUP) {
        if (strlen(word) != 1 || !(isdigit((unsigned char)word[0]) || word[0] == '-')) {
            *illegal = 1;
            return -1;
        }
        if (word[0] == '-') flags = REDIR_CLOSE;
        flags &= ~(REDIR_READ | REDIR_WRITE);
    }
    int fd = -1;
    switch (flags) {
    case REDIR_READ:
        fd = open(word, O_RDONLY);
        break;
    case REDIR_HERE:
    case REDIR_HERE | REDIR_HERE_EXPAND:
        fd = heredoc_open(word, flags & REDIR_HERE_EXPAND);
        if (fd < 0) *subject = "here file";
        break;
    case REDIR_WRITE | REDIR_APPEND:
        fd = open(word, O_WRONLY);
        if (fd >= 0) lseek(fd, 0, SEEK_END);
        else fd = open(word, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        break;
    case REDIR_WRITE:
        fd = open(word, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        break;
    case REDIR_DUP:
        fd = dup(word[0] - '0');
        break;
    case REDIR_CLOSE:
        close(unit);
        return 0;
    default:
        break;
    }
    if (fd < 0) return -1;
    if (fd != unit) {
        dup2(fd, unit);
        close(fd);
    }
    return 0;
}

static int redirect_target(const Redirection *r) {
    if (r->unit >= 0) return r->unit;
    return r->flags & (REDIR_READ | REDIR_HERE) ? 0 : 1;
}

static const char *open_suffix(const Redirection *r) {
    return r->flags & (REDIR_READ | REDIR_HERE) ? "open" : "create";
}

// A failure is reported; an illegal duplication target also ends the shell (or goes back
// to the prompt) unless the shell goes on after it, as with an applet it runs itself,
// whose failed redirection ends only that command, as it ends only a child.
static int apply_redirection(Redirection *r, int *pin, int *pout, bool goes_on = false) {
    int unit = redirect_target(r);
    if ((unit == 0 && pin) || (unit == 1 && pout)) return 0;
    const char *word = r->word;
    if (!(r->flags & REDIR_HERE)) {
        word = expand_single(r->word, EXP_SUBST | EXP_TRIM);
        if (!word) return -1;
    }
    const char *subject;
    int illegal;
    if (redirect_unit(r->flags, unit, word, &subject, &illegal) == 0) return 0;
    shell_print(subject);
    if (illegal && !goes_on) {
        shell_error(": illegal >& argument");
    } else if (illegal) {
        shell_warn(": illegal >& argument");
    } else {
        shell_print(": cannot ");
        shell_warn(open_suffix(r));
    }
    return -1;
}

// The redirections of a vfork child, with words that needed no expansion. A failure is
// reported in one write and ends the child as a failed redirection ends a forked one.
void child_redirect(Redirection **redirs, char **words, const int *pin, const int *pout) {
    for (int i = 0; redirs && redirs[i]; ++i) {
        Redirection *r = redirs[i];
        int unit = redirect_target(r);
        if ((unit == 0 && pin) || (unit == 1 && pout)) continue;
        const char *subject;
        int illegal;
        if (redirect_unit(r->flags, unit, words[i], &subject, &illegal) == 0) continue;
        char text[LINE_SIZE];
        size_t n = 0;
        const char *parts[] = {subject, illegal ? ": illegal >& argument" : ": cannot ",
                               illegal ? "" : open_suffix(r), "\n"};
        for (const char *part : parts)
            for (const char *c = part; *c && n < sizeof text; ++c) text[n++] = *c;
        (void)!write(2, text, n);
        _exit(255);
    }
}

// Redirection words that need no expansion (and are not here-documents) can be
// opened by a vfork child; their final texts are made here, in the shell.
static bool plain_redirections(Redirection **redirs, char **words, int room) {
    int i = 0;
    for (; redirs && redirs[i]; ++i) {
        if (i >= room || (redirs[i]->flags & REDIR_HERE)) return false;
        for (const char *c = redirs[i]->word; *c; ++c)
            if (*c == '$' || *c == '`' || *c == '\'' || *c == '"') return false;
        words[i] = string_save(redirs[i]->word, current_area);
        trim_quotes(words[i]);
    }
    return true;
}

// Redirections the shell may apply and undo itself for an applet it runs without a child:
// no here-document, and words whose expansion cannot fail, assign or run anything (plain
// text and $NAME or ${NAME}, short enough). With -e or -u a failure would end the shell.
static bool undoable_redirections(Redirection **redirs) {
    if (!redirs) return true;
    if (flag_on('e') || flag_on('u')) return false;
    for (int i = 0; redirs[i]; ++i) {
        if (i >= 8 || (redirs[i]->flags & REDIR_HERE)) return false;
        size_t length = 0;
        for (const char *c = redirs[i]->word; *c; ++length) {
            if (*c == '`') return false;
            if (*c++ != '$') continue;
            bool braced = *c == '{';
            if (braced) ++c;
            char name[64];
            size_t n = 0;
            if (!(isalpha((unsigned char)*c) || *c == '_')) return false;
            while ((isalnum((unsigned char)*c) || *c == '_') && n < sizeof name - 1)
                name[n++] = *c++;
            if (braced && *c++ != '}') return false;
            name[n] = '\0';
            const char *value = var_peek(name);
            if (value) length += strlen(value);
        }
        if (length > LINE_SIZE / 2) return false;
    }
    return true;
}

// Runs one of the simplest applets in the shell itself, its redirections applied to the
// shell's own descriptors and undone afterwards (the copies live above the shell's range,
// where a child would have none either). Returns the status as wait_child would.
static int run_here(const char *name, char **argv, Redirection **redirs) {
    fflush(stdout);
    int units[8], copies[8], n = 0, status = 0;
    for (; redirs && redirs[n]; ++n) {
        units[n] = redirect_target(redirs[n]);
        copies[n] = fcntl(units[n], F_DUPFD_CLOEXEC, SHELL_FD_BASE + 10);
        if (copies[n] < 0 && errno != EBADF) {
            status = RUN_IN_CHILD;
            break;
        }
        if (apply_redirection(redirs[n], nullptr, nullptr, true) < 0) {
            ++n;
            status = 255; // as a child ends on a failed redirection
            break;
        }
    }
    if (status == 0) status = run_in_shell(name, argv);
    if (status == RUN_IN_CHILD) {
        // Something only a process of its own sees the same way: a child after all, with
        // the redirections as they stand.
        int pid = fork_child();
        if (pid == 0) {
            close_shell_fds();
            for (int i = 0; i < n; ++i)
                if (copies[i] >= 0) close(copies[i]);
            if (interactive) {
                signal(SIGINT, SIG_DFL);
                signal(SIGQUIT, SIG_DFL);
            }
            run_directly(argv, var_environment(0, nullptr));
        }
        status = pid < 0 ? -1 : wait_child(pid, 0);
    }
    while (n-- > 0) {
        if (copies[n] >= 0) {
            dup2(copies[n], units[n]);
            close(copies[n]);
        } else {
            close(units[n]);
        }
    }
    return status;
}

static void trace_words(char **words) {
    char buf[512];
    size_t n = 0;
    buf[n++] = '+';
    for (char **p = words; *p; ++p) {
        if (p != words && n < sizeof buf) buf[n++] = ' ';
        for (const char *q = *p; *q; ++q) {
            if (n == sizeof buf) {
                (void)!write(2, buf, n);
                n = 0;
            }
            buf[n++] = *q;
        }
    }
    if (n == sizeof buf) {
        (void)!write(2, buf, n);
        n = 0;
    }
    buf[n++] = '\n';
    (void)!write(2, buf, n);
}

int run_simple(CommandNode *t, int *pin, int *pout, int flags, char **wp) {
    static char *no_words[1];
    char **command_words = no_words;
    const Builtin *builtin = nullptr;
    const char *cp = nullptr;
    if (t->kind == TCOM) {
        command_words = wp;
        while (*command_words) ++command_words;
        ++command_words;
        cp = command_words[0];
        if (flag_on('x')) trace_words(cp ? command_words : wp);
        if (cp) {
            builtin = find_builtin(cp);
        } else if (!t->redirections) {
            for (char **p = wp; *p && var_assign(*p, 1); ++p) {}
            return set_status(0);
        }
    } else if (wp) {
        command_words = wp;
    }
    // The built-in sees the expanded words through a copy of the node: the tree itself
    // keeps its words, even when a break or continue jumps past this frame.
    CommandNode node = *t;
    node.words = command_words;
    t = &node;
    const char *here = nullptr;
    if (!builtin && cp && !wp[0] && !pin && !pout && !(flags & FLAG_EXEC) &&
        undoable_redirections(t->redirections) && (here = runs_in_shell(command_words)))
        return set_status(run_here(here, command_words, t->redirections));
    char *redirect_words[8];
    bool direct = !builtin && cp && runs_directly(cp);
    if (!builtin && cp && !direct && !wp[0] && !(flags & FLAG_EXEC) &&
        plain_redirections(t->redirections, redirect_words, 8)) {
        int pid = spawn_program(cp, command_words, var_environment(0, nullptr), pin, pout,
                                t->redirections, redirect_words);
        if (pid < 0) return -1;
        close_pipe(pin);
        if (pout) return 0;
        return set_status(wait_child(pid, 0));
    }
    bool forked = false, restore_signals = false;
    // A built-in in a pipeline runs in a child too, so that the shell's own standard
    // input and output stay as they were.
    if ((!builtin || pin || pout) && !(flags & FLAG_EXEC)) {
        int pid = fork_child();
        if (pid < 0) return -1;
        if (pid > 0) {
            close_pipe(pin);
            if (pout) return 0;
            return set_status(wait_child(pid, 0));
        }
        forked = true;
        if (interactive) {
            signal(SIGINT, SIG_IGN);
            signal(SIGQUIT, SIG_IGN);
            restore_signals = true;
        }
        interactive = 0;
        signals.interrupted = 0;
        execution.loop_frames = nullptr;
        execution.exec_flag = 0;
    }
    if (t->kind == TCOM) {
        for (char **p = wp; *p; ++p) {
            if (!var_assign(*p, 1)) break;
            if (!builtin) var_mark(var_lookup(*p), VAR_EXPORT, true);
        }
    }
    if (pin) {
        dup2(pin[0], 0);
        close_pipe(pin);
    }
    if (pout) {
        dup2(pout[1], 1);
        close_pipe(pout);
    }
    if (t->redirections) {
        bool failed = false;
        if (builtin && strcmp(builtin->name, "exec") != 0) {
            shell_print(cp);
            shell_error(": cannot redirect shell command");
            failed = true;
        }
        for (Redirection **r = t->redirections; !failed && *r; ++r)
            if (apply_redirection(*r, pin, pout) < 0) failed = true;
        if (failed) {
            if (forked || execution.in_child) child_exit(-1);
            return -1;
        }
    }
    if (builtin) {
        int status = set_status(run_builtin(builtin, t));
        fflush(stdout);
        if (forked) child_exit(status);
        return status;
    }
    // Only a child gives up the shell's own descriptors here; a failing exec built-in
    // keeps them (they are closed on a successful exec anyway).
    if (execution.in_child) close_shell_fds();
    if (restore_signals) {
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
    }
    if (t->kind == TPAREN) child_exit(run_node(t->left, nullptr, nullptr, FLAG_EXEC));
    if (!cp) child_exit(0);
    // Only a forked child of this shell; the exec built-in still replaces the shell. Where
    // the executable could not be started again (no /proc), neither runs the applet here.
    if (direct && execution.in_child && !execution.exec_flag && access("/proc/self/exe", X_OK) == 0)
        run_directly(command_words, var_environment(0, nullptr));
    const char *msg = exec_program(cp, command_words, var_environment(0, nullptr));
    shell_print(cp);
    shell_print(": ");
    shell_error(msg);
    shell_leave();
}

// ---- the tree

static CommandNode *find_arm(CommandNode *t, const char *word) {
    if (!t) return nullptr;
    if (t->kind == TLIST) {
        CommandNode *found = find_arm(t->left, word);
        return found ? found : find_arm(t->right, word);
    }
    if (t->kind != TPAT || !t->words) return nullptr;
    for (char **p = t->words; *p; ++p) {
        char *pattern = expand_single(*p, EXP_SUBST | EXP_SHARED);
        if (pattern && pattern_match(word, pattern)) return t;
    }
    return nullptr;
}

static int run_dot(char **wp, int *pin, int *pout) {
    char **p = wp;
    while (*p) ++p;
    const char *name = p[1];
    if (!name) return 0;
    int fd = strcmp(name, "-") == 0 ? 0 : open(name, O_RDONLY);
    if (fd < 0) {
        shell_print(name);
        shell_error(": cannot open");
        return -1;
    }
    if (fd) fd = fd_remap(fd);
    InputArg a{};
    a.fd = fd;
    a.buffer_id = -1;
    input_push(&a, read_file_char);
    CommandNode *saved_tree = parse.tree;
    int saved_lookahead = parse.lookahead_token;
    parse.multiline_depth++;
    parse.depth++;
    parse.lookahead_token = 0;
    parse.at_command_start = 1;
    CommandNode *list = parse_list();
    parse.lookahead_token = saved_lookahead;
    parse.depth--;
    parse.multiline_depth--;
    parse.tree = saved_tree;
    return run_node(list, pin, pout, 0);
}

// Loops keep their recovery point in a frame of their own, with nothing in it that a
// jump back could leave stale.
__attribute__((noinline)) static int run_for(CommandNode *t, int *pin, int *pout, char **wp) {
    char **volatile values;
    volatile int count;
    if (!wp) {
        values = vars.positional_params + 1;
        count = vars.positional_count > 0 ? vars.positional_count : 0;
    } else {
        char **p = wp;
        while (*p) ++p;
        values = p + 1;
        count = -1;
    }
    ShellVar *volatile v = var_lookup(t->text);
    LoopFrame frame;
    volatile int i = 0;
    volatile int rv = 0;
    setup_loop(&frame);
    if (setjmp(frame.point)) {
        loop_landed(&frame);
        if (execution.loop_break_flag) return rv;
        execution.loop_frames = &frame;
        i = i + 1;
    }
    while (count < 0 ? values[i] != nullptr : i < count) {
        var_set(v, values[i]);
        rv = run_node(t->left, pin, pout, 0);
        i = i + 1;
    }
    execution.loop_frames = frame.outer;
    return rv;
}

__attribute__((noinline)) static int run_while(CommandNode *t, int *pin, int *pout) {
    LoopFrame frame;
    volatile int rv = 0;
    setup_loop(&frame);
    if (setjmp(frame.point)) {
        loop_landed(&frame);
        if (execution.loop_break_flag) return rv;
        execution.loop_frames = &frame;
    }
    while ((run_node(t->left, pin, pout, 0) == 0) == (t->kind == TWHILE))
        rv = run_node(t->right, pin, pout, 0);
    execution.loop_frames = frame.outer;
    return rv;
}

int run_node(CommandNode *t, int *pin, int *pout, int flags) {
    if (!t) return 0;
    int area = current_area++;
    char **saved_words = t->words;
    char **wp = nullptr;
    int rv = 0;
    if (t->words) {
        wp = expand_words(t->words, t->kind == TCOM ? EXP_ALL : EXP_ALL & ~EXP_ASSIGN);
        if (!wp) {
            rv = -1;
            goto epilogue;
        }
    }
    switch (t->kind) {
    case TCOM:
    case TPAREN:
        rv = run_simple(t, pin, pout, flags, wp);
        break;
    case TPIPE: {
        int pair[2];
        int r = open_pipe(pair);
        if (r < 0) {
            rv = r;
            break;
        }
        pair[0] = fd_remap(pair[0]);
        pair[1] = fd_remap(pair[1]);
        run_node(t->left, pin, pair, 0);
        rv = run_node(t->right, pair, pout, 0);
        close_pipe(pair);
        break;
    }
    case TLIST:
        run_node(t->left, pin, pout, 0);
        rv = run_node(t->right, pin, pout, 0);
        break;
    case TAND:
    case TOR:
        rv = run_node(t->left, pin, pout, 0);
        if (t->right && ((rv == 0) == (t->kind == TAND))) rv = run_node(t->right, pin, pout, 0);
        break;
    case TASYNC: {
        int saved_interactive = interactive;
        int pid = fork_child();
        if (pid == 0) {
            signal(SIGINT, SIG_IGN);
            signal(SIGQUIT, SIG_IGN);
            if (interactive) signal(SIGTERM, SIG_DFL);
            interactive = 0;
            if (!pin) {
                close(0);
                open("/dev/null", O_RDONLY);
            }
            child_exit(run_node(t->left, pin, pout, FLAG_EXEC));
        }
        interactive = saved_interactive;
        if (pid < 0) {
            rv = -1;
        } else {
            set_number_var("!", pid);
            close_pipe(pin);
            if (interactive) {
                char text[16];
                int n = snprintf(text, sizeof text, "%d\n", pid);
                (void)!write(2, text, size_t(n));
            }
        }
        rv = set_status(rv);
        break;
    }
    case TFOR:
        rv = run_for(t, pin, pout, wp);
        break;
    case TWHILE:
    case TUNTIL:
        rv = run_while(t, pin, pout);
        break;
    case TIF:
    case TELIF:
        if (!t->right) break;
        if (run_node(t->left, pin, pout, 0) == 0) rv = run_node(t->right->left, pin, pout, 0);
        else rv = run_node(t->right->right, pin, pout, 0);
        break;
    case TCASE: {
        char *word = expand_single(t->text, EXP_SUBST | EXP_TRIM);
        if (!word) word = empty_string;
        CommandNode *arm = find_arm(t->left, word);
        if (arm) rv = run_node(arm->left, pin, pout, 0);
        break;
    }
    case TBRACE:
        rv = run_node(t->left, pin, pout, 0);
        break;
    case TDOT:
        rv = run_dot(wp, pin, pout);
        break;
    default:
        break;
    }
epilogue:
    t->words = saved_words;
    execution.loop_break_flag = 0;
    heredoc_delete_from(current_area);
    area_release(current_area);
    current_area = area;
    if (interactive && signals.interrupted) {
        close_shell_fds();
        shell_fail();
    }
    if (signals.pending_trap) {
        int n = signals.pending_trap;
        signals.pending_trap = 0;
        run_trap(n);
    }
    return rv;
}
