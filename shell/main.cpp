// msh_main: start-up variables, options, banner, profile files and the main loop.
#include "shell/shell.h"

#include "core/applets.h"

#include "lib/messages.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>


// Sets up the shell and then runs it one command line at a time. msh_main imports the environment,
// gives the standard variables their values, reads the options and pushes input sources onto a
// stack whose top is read first. It then calls run_command_line in an endless loop. Each call
// clears the state left by the previous line, parses into parse.tree and executes the result, or
// calls shell_leave at end of input. A failed parse comes back through the jump point in
// recovery.failure_point.
void set_dash() {
    char letters[27];
    int n = 0;
    for (int i = 0; i < 26; ++i)
        if (vars.flags[i]) letters[n++] = char('a' + i);
    letters[n] = 0;
    var_set(var_lookup("-"), letters);
}

static void push_file(int fd) {
    InputArg a{};
    a.fd = fd;
    a.buffer_id = -1;
    input_push(&a, read_file_char);
}

// A profile that can't be opened is skipped without a message.
static void push_profile(const char *name) {
    int fd = open(name, O_RDONLY);
    if (fd >= 0) push_file(fd_remap(fd));
}

// The test compares pointers: the fallback applies only while the variable still refers to the
// shared empty_string. It therefore has to run after the environment import, so that an inherited
// PATH or HOME wins.
static ShellVar *start_var(const char *name, const char *fallback, bool export_it) {
    ShellVar *v = var_lookup(name);
    if (fallback && v->value == empty_string) var_set(v, fallback);
    if (export_it) var_mark(v, VAR_EXPORT, true);
    return v;
}

static void quiet_prompts(bool both) {
    var_mark(vars.ps1, VAR_EXPORT, false);
    var_set(vars.ps1, "");
    if (both) {
        var_mark(vars.ps2, VAR_EXPORT, false);
        var_set(vars.ps2, "");
    }
}

void run_command_line() {
    env_unwind(nullptr);
    current_area = 1;
    // Finding the temporary files means reading the here-document records, so this has to happen
    // before area 1 is released.
    heredoc_delete_from(1);
    area_release(1);
    arena_compact();
    parse.redir_list = nullptr;
    env.error_point = nullptr;
    env.linep = line_buffer;
    parse.syntax_error_count = 0;
    parse.multiline_depth = 0;
    parse.depth = 0;
    signals.in_parse = 1;
    signals.interrupted = 0;
    execution.exec_flag = 0;
    static jmp_buf point;
    recovery.failure_point = &point;
    // Stays 1 when a failure jumps back to setjmp, so an abandoned parse is handled like one that
    // returned an error. -1 is end of input and 0 a usable tree.
    int result = 1;
    if (setjmp(point) == 0) result = parse_command_line();
    if (result == -1 && !signals.interrupted) {
        signals.in_parse = 0;
        shell_leave();
    }
    if (result != 0 || signals.interrupted) {
        env_unwind(nullptr);
        // These documents never reached the active list, so heredoc_delete_from wouldn't find
        // their files. A null word means that no file was created yet.
        for (HereDoc *h = parse.pending_heredocs; h; h = h->next)
            if (h->redirection->word) unlink(h->redirection->word);
        parse.pending_heredocs = nullptr;
        // An interrupt ends a shell that isn't interactive; an interactive one only drops the
        // line.
        if (!interactive && signals.interrupted) shell_leave();
        signals.in_parse = 0;
        signals.interrupted = 0;
        parse.depth = 0;
        return;
    }
    signals.in_parse = 0;
    execution.loop_frames = nullptr;
    signals.interrupted = 0;
    execution.exec_flag = 0;
    // With flag n each line is parsed, so syntax errors still show, but nothing is executed.
    if (!flag_on('n')) run_node(parse.tree, nullptr, nullptr, 0);
    if (!interactive && signals.interrupted) {
        execution.exec_flag = 0;
        shell_leave();
    }
    if (signals.pending_trap) {
        int n = signals.pending_trap;
        // Cleared before the trap runs, so that a signal recorded during the trap isn't wiped out
        // afterwards.
        signals.pending_trap = 0;
        run_trap(n);
    }
}

int msh_main(int argc, char **argv) {
    // Set in the environment: every applet is started by exec, none run in the child.
    execution.direct_applets_off = getenv("QUIVER_EXEC_APPLETS") != nullptr;
    // Set in the environment: every word is expanded through the input stack.
    expansion.direct_words_off = getenv("QUIVER_STACK_WORDS") != nullptr;
    arena_init();
    current_area = 1;
    for (char **e = qv_start_environment; *e; ++e)
        if (ShellVar *v = var_assign_record(*e, 0)) var_mark(v, VAR_EXPORT, true);
    close_shell_fds();
    bool root = geteuid() == 0;
    vars.shell = start_var("SHELL", qv_default_login_shell + 1, true);
    vars.home = start_var("HOME", "/", true);
    set_number_var("$", getpid());
    vars.path = start_var("PATH", root ? "/sbin:/bin:/usr/sbin:/usr/bin" : "/bin:/usr/bin", true);
    // An IFS handed down in the environment would change how every script splits its
    // words: the shell starts with the standard separators whatever it inherits.
    vars.ifs = start_var("IFS", nullptr, false);
    var_set(vars.ifs, " \t\n");
    vars.ps1 = var_lookup("PS1");
    var_set(vars.ps1, root ? "# " : "$ ");
    if (root) var_mark(vars.ps1, VAR_EXPORT, false);
    vars.ps2 = var_lookup("PS2");
    var_set(vars.ps2, "> ");

    char **ops = argv + 1;
    int count = argc > 0 ? argc - 1 : 0;
    // Points at the slot before the first operand. That slot is later overwritten with $0, so $1
    // is the operand itself and argv needs no copy.
    char **params = ops - 1;
    bool chose_input = false, cflag = false, tflag = false, qflag = false;
    // A lone - is not an option group. It remains an operand and, as a script name, selects
    // descriptor 0.
    if (count > 0 && ops[0][0] == '-' && ops[0][1]) {
        char *letters = ops[0];
        ++ops;
        --count;
        params = ops - 1;
        for (const char *p = letters + 1; *p; ++p) {
            switch (*p) {
            case 'c':
                cflag = true;
                chose_input = true;
                quiet_prompts(true);
                if (count > 0) {
                    InputArg a{};
                    a.text = ops[0];
                    a.buffer_id = -1;
                    a.fd = -1;
                    input_push(&a, read_string_nl);
                    // The slot that held the command text becomes the one for $0: with -c 'echo
                    // $1' a b, params[0] later receives argv[0] and $1 is a.
                    params = ops;
                    ++ops;
                    --count;
                }
                break;
            case 'i':
                interactive = 1;
                vars.flags['i' - 'a']++;
                break;
            case 'q':
                qflag = true;
                break;
            case 's':
                break;
            case 't':
                tflag = true;
                chose_input = true;
                quiet_prompts(false);
                break;
            default:
                if (*p >= 'a' && *p <= 'z') vars.flags[*p - 'a']++;
                break;
            }
        }
    }
    const char *zero = argv[0] ? argv[0] : "sh";
    if (!chose_input && count > 0) {
        const char *script = ops[0];
        quiet_prompts(true);
        int fd = strcmp(script, "-") == 0 ? 0 : open(script, O_RDONLY);
        if (fd < 0) {
            shell_print(script);
            shell_print(": cannot open\n");
            return 1;
        }
        if (fd) fd = fd_remap(fd);
        push_file(fd);
        params = ops;
        zero = script;
        ++ops;
        --count;
    }
    set_dash();
    // True when neither a script nor -c text was pushed. Descriptor 0 is then the source, and
    // terminals on both input and output make the shell interactive unless -c was given.
    if (env.top < input_stack) {
        InputArg a{};
        a.fd = 0;
        a.buffer_id = -1;
        input_push(&a, tflag ? read_line_char : read_file_char);
        if (isatty(0) && isatty(1) && !cflag) {
            interactive = 1;
            fputs("\n\nQuiver v1.00 (2010.04.07-11:35+0000) Built-in shell (msh)\n"
                  "Enter 'help' for a list of built-in commands.\n\n",
                  stdout);
            fflush(stdout);
        }
    }
    if (!qflag) signal(SIGQUIT, SIG_IGN);
    if (zero[0] == '-') {
        interactive = 1;
        // Pushed in reverse: the later one lies on top, so /etc/profile is read first, then
        // .profile, then the source below them.
        push_profile(".profile");
        push_profile("/etc/profile");
    }
    if (interactive) {
        set_signal(SIGTERM, on_trapped_signal);
        struct sigaction old;
        sigaction(SIGINT, nullptr, &old);
        // An interrupt signal that was already ignored at start-up stays ignored.
        if (old.sa_handler != SIG_IGN) install_handler(SIGINT, on_interrupt);
    }
    // Positional parameters: $0, then the operands that are not assignments.
    params[0] = (char *)zero;
    int n = 1;
    // Packs the operands in place; n never passes p, so no unread entry is overwritten. With
    // operands a=1 b, the first is carried out as an assignment and dropped, b moves to $1 and $#
    // is 1.
    for (char **p = params + 1; *p; ++p) {
        if (var_assign(*p, 0)) continue;
        params[n++] = *p;
    }
    params[n] = nullptr;
    vars.positional_params = params;
    vars.positional_count = n - 1;
    set_number_var("#", vars.positional_count);
    for (;;) {
        // Set only while the bottom source is being read, so lines from a profile above it bring
        // up no prompt.
        if (interactive && env.top == input_stack) input.prompt = vars.ps1->value;
        run_command_line();
    }
}
