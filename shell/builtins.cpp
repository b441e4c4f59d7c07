// The shell's built-in commands. Each takes the command node whose words are the
// command words (word 0 is the built-in's name) and returns the status.
#include "shell/shell.h"

#include "core/applets.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <unistd.h>

static int builtin_dot(CommandNode *t) {
    const char *w = t->words[1];
    if (!w) return 0;
    char path[LINE_SIZE];
    int fd = -1;
    if (strchr(w, '/')) {
        fd = open(w, O_RDONLY);
    } else {
        const char *sp = vars.path->value;
        while (*sp && fd < 0) {
            const char *end = strchr(sp, ':');
            size_t n = end ? size_t(end - sp) : strlen(sp);
            if (n + strlen(w) + 2 <= sizeof path) {
                memcpy(path, sp, n);
                size_t k = n;
                if (n) path[k++] = '/';
                strcpy(path + k, w);
                fd = open(path, O_RDONLY);
            }
            if (!end) break;
            sp = end + 1;
        }
    }
    if (fd < 0) {
        shell_print(w);
        shell_error(": not found");
        return -1;
    }
    fd = fd_remap(fd);
    InputArg a{};
    a.fd = fd;
    a.buffer_id = -1;
    input_push(&a, read_file_char);
    execution.exit_status = 0;
    return 0;
}

static int builtin_colon(CommandNode *) { return 0; }
// Break and continue differ only in loop_exit's second argument, 1 for break and 0 for continue.
static int builtin_break(CommandNode *t) { return loop_exit(t->words[1], 1); }
static int builtin_continue(CommandNode *t) { return loop_exit(t->words[1], 0); }

static int builtin_cd(CommandNode *t) {
    const char *dir = t->words[1] ? t->words[1] : vars.home->value;
    if (chdir(dir) < 0) {
        shell_print(dir);
        shell_error(": bad directory");
        return 1;
    }
    return 0;
}

static int builtin_eval(CommandNode *t) {
    InputArg a{};
    a.words = t->words + 1;
    a.buffer_id = -1;
    a.fd = -1;
    return run_string(&a, read_words);
}

// The words are already expanded: the command runs from them directly, so nothing in
// them is substituted a second time.
int builtin_exec(CommandNode *t) {
    if (!t->words[1]) return 1;
    char **words = t->words;
    words[0] = nullptr;
    t->redirections = nullptr;
    int saved_exec = execution.exec_flag;
    jmp_buf *saved_failure = recovery.failure_point;
    ShellEnv *mark = env.outer;
    execution.exec_flag = 1;
    jmp_buf point;
    if (setjmp(point)) {
        env_unwind(mark);
    } else {
        recovery.failure_point = &point;
        CommandNode copy = *t;
        copy.kind = TCOM;
        copy.words = words;
        run_simple(&copy, nullptr, nullptr, FLAG_EXEC, words);
    }
    recovery.failure_point = saved_failure;
    execution.exec_flag = saved_exec;
    return 1;
}

static int builtin_exit(CommandNode *t) {
    execution.exec_flag = 0;
    if (t->words[1]) set_status(get_number(t->words[1]));
    shell_leave();
}

static int mark_names(CommandNode *t, int bit) {
    char **w = t->words + 1;
    if (!*w) {
        for (ShellVar *v = vars.list; v; v = v->next) {
            if (!(v->status & bit) || !(isalpha((unsigned char)v->text[0]) || v->text[0] == '_'))
                continue;
            if (v->status & VAR_EXPORT) fputs("export ", stdout);
            if (v->status & VAR_READONLY) fputs("readonly ", stdout);
            const char *e = strchr(v->text, '=');
            fwrite(v->text, 1, e ? size_t(e - v->text) : strlen(v->text), stdout);
            putchar('\n');
        }
        return 0;
    }
    for (; *w; ++w) {
        char *word = *w;
        // The words may be the command's own text: they are read, never cut.
        if (is_assignment(word)) {
            var_assign(word, 1);
            var_mark(var_lookup(word), bit, true);
        } else if (is_name(word)) {
            var_mark(var_lookup(word), bit, true);
        } else {
            shell_print(word);
            shell_error(": bad identifier");
        }
    }
    return 0;
}

static int builtin_export(CommandNode *t) { return mark_names(t, VAR_EXPORT); }
static int builtin_readonly(CommandNode *t) { return mark_names(t, VAR_READONLY); }

static int builtin_help(CommandNode *) {
    fputs("\nBuilt-in commands:\n-------------------\n", stdout);
    int column = 0;
    auto show = [&column](const char *name) {
        column += printf("%s%s", column == 0 ? "\t" : " ", name);
        if (column > 60) {
            putchar('\n');
            column = 0;
        }
    };
    for (const Builtin *b = builtin_table; b->name[0]; ++b) show(b->name);
    for (const Applet *a = applets; a->name[0]; ++a) show(a->name);
    fputs("\n\n", stdout);
    return 0;
}

static int builtin_login(CommandNode *t) {
    if (interactive) {
        // A signal that is ignored stays ignored across exec, so the new program would inherit the
        // interactive shell's setting.
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
    }
    const char *msg = exec_program(t->words[0], t->words, var_environment(0, nullptr));
    // Control comes back from exec_program only on failure, with the reason as text.
    shell_print(t->words[0]);
    shell_print(": ");
    shell_error(msg);
    return 1;
}

static int builtin_read(CommandNode *t) {
    char **names = t->words + 1;
    if (!*names) {
        shell_error("Usage: read name ...");
        return 1;
    }
    // The value is collected in the line buffer from env.linep on; characters past the limit are
    // read but dropped.
    char *buf = env.linep;
    char *limit = line_buffer + LINE_SIZE - 6;
    bool seen_newline = false;
    for (char **w = names; *w; ++w) {
        ShellVar *v = var_lookup(*w);
        if (seen_newline) {
            var_set(v, "");
            continue;
        }
        char *p = buf;
        for (;;) {
            char c;
            // One byte at a time, so that nothing after the newline is taken from descriptor 0 and
            // the next reader finds it there.
            if (read(0, &c, 1) != 1) return 1;
            if (c == '\n') {
                seen_newline = true;
                break;
            }
            // The last name takes the rest of the line, separators included: with a space in IFS,
            // "x y z" read into a and b gives a=x and b="y z".
            if (w[1] && is_ifs((unsigned char)c)) break;
            if (p < limit) *p++ = c;
        }
        *p = 0;
        var_set(v, buf);
    }
    return 0;
}

static int builtin_set(CommandNode *t) {
    char **w = t->words + 1;
    if (!*w) {
        for (ShellVar *v = vars.list; v; v = v->next) {
            int c = (unsigned char)v->text[0];
            if (isalnum(c) || c == '_') printf("%s\n", v->text);
        }
        return 0;
    }
    if (w[0][0] == '-') {
        const char *opts = *w++;
        if (!opts[1]) {
            vars.flags['x' - 'a'] = 0;
            vars.flags['v' - 'a'] = 0;
        } else {
            for (const char *p = opts + 1; *p; ++p) {
                if (*p < 'a' || *p > 'z') continue;
                if (*p == 'e' && interactive) continue;
                vars.flags[*p - 'a']++;
            }
        }
        set_dash();
    }
    if (*w) {
        // One permanent cell holds the vector and its words; the previous one is freed.
        static void *owned_params;
        int count = 0;
        size_t bytes = 0;
        for (char **p = w; *p; ++p, ++count) bytes += strlen(*p) + 1;
        size_t vector_bytes = sizeof(char *) * (size_t(count) + 2);
        char **v = (char **)string_space(vector_bytes + bytes);
        if (!v) return 1;
        cell_set_area(v, 0);
        char *text = (char *)v + vector_bytes;
        v[0] = vars.positional_params[0];
        for (int i = 0; i < count; ++i) {
            size_t n = strlen(w[i]) + 1;
            memcpy(text, w[i], n);
            v[i + 1] = text;
            text += n;
        }
        v[count + 1] = nullptr;
        cell_free(owned_params);
        owned_params = v;
        vars.positional_params = v;
        vars.positional_count = count;
        set_number_var("#", count);
    }
    return 0;
}

static int builtin_shift(CommandNode *t) {
    int n = t->words[1] ? get_number(t->words[1]) : 1;
    if (n > vars.positional_count || n < 0) {
        shell_error("nothing to shift");
        return 1;
    }
    vars.positional_params[n] = vars.positional_params[0];
    vars.positional_params += n;
    vars.positional_count -= n;
    set_number_var("#", vars.positional_count);
    return 0;
}

static int builtin_times(CommandNode *) {
    struct tms t;
    times(&t);
    double tps = double(sysconf(_SC_CLK_TCK));
    // User and system time of the shell, then of its waited-for children; the odd index ends each
    // output line.
    clock_t v[4] = {t.tms_utime, t.tms_stime, t.tms_cutime, t.tms_cstime};
    for (int i = 0; i < 4; ++i)
        printf("%dm%fs%s", int(double(v[i]) / tps / 60), double(v[i]) / tps, i % 2 ? "\n" : " ");
    return 0;
}

static int builtin_trap(CommandNode *t) {
    char **w = t->words + 1;
    if (!*w) {
        for (int i = 0; i < NUM_TRAPS; ++i)
            if (traps.commands[i]) {
                char head[16];
                int n = snprintf(head, sizeof head, "%d: ", i);
                (void)!write(2, head, size_t(n));
                shell_print(traps.commands[i]);
                shell_print("\n");
            }
        return 0;
    }
    const char *command = nullptr;
    if (!isdigit((unsigned char)w[0][0])) command = *w++;
    for (; *w; ++w) {
        int n = get_number(*w);
        if (n < 0 || n >= NUM_TRAPS) {
            shell_error("trap: bad signal number");
            n = 0;
        }
        cell_free(traps.commands[n]);
        traps.commands[n] = nullptr;
        if (!command) {
            if (interactive && n == SIGINT) set_signal(n, on_interrupt);
            else if (interactive && n == SIGQUIT) set_signal(n, SIG_IGN);
            else set_signal(n, SIG_DFL);
        } else if (!*command) {
            traps.commands[n] = string_save("", 0);
            set_signal(n, SIG_IGN);
        } else {
            traps.commands[n] = string_save(command, 0);
            set_signal(n, on_trapped_signal);
        }
    }
    return 0;
}

static int builtin_umask(CommandNode *t) {
    const char *w = t->words[1];
    if (w) {
        unsigned n = 0;
        // Digits are read as octal: 022 goes through 0 and 2 to 18.
        for (; *w >= '0' && *w <= '9'; ++w) n = n * 8 + unsigned(*w - '0');
        umask(mode_t(n & 07777));
    } else {
        // The mask can be read only by setting it, so the second call puts the old one back.
        mode_t m = umask(0);
        umask(m);
        char text[8];
        int n = snprintf(text, sizeof text, "%04o\n", unsigned(m));
        (void)!write(2, text, size_t(n));
    }
    return 0;
}

static int builtin_wait(CommandNode *t) {
    int n = t->words[1] ? get_number(t->words[1]) : -1;
    if (n == 0) return 0;
    set_status(wait_child(n, 1));
    return 0;
}

#define BUILTIN_NAME(name, function) {name},
const Builtin builtin_table[] = {SHELL_BUILTINS(BUILTIN_NAME){""}};
#undef BUILTIN_NAME

int run_builtin(const Builtin *builtin, CommandNode *t) {
    constexpr int first = __COUNTER__ + 1;
#define BUILTIN_CASE(name, function)                                                               \
    case __COUNTER__ - first: return function(t);
    switch (builtin - builtin_table) { SHELL_BUILTINS(BUILTIN_CASE) }
#undef BUILTIN_CASE
    return 1;
}

const Builtin *find_builtin(const char *name) {
    // Every command word is looked up: the table is in byte order, so the search ends at
    // the first name past the word's first letter, and the second letter rules most out.
    for (const Builtin *b = builtin_table;
         b->name[0] && (unsigned char)b->name[0] <= (unsigned char)name[0]; ++b)
        if (b->name[0] == name[0] && (!name[0] || b->name[1] == name[1]) && strcmp(b->name, name) == 0)
            return b;
    return nullptr;
}
