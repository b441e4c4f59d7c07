// The shell's input stack (terminal or script at the bottom, profile and dot files,
// here-document bodies, eval and trap text, substituted values and command output on
// top), the saved environments that delimit protected regions, and the error policy.
#include "shell/shell.h"

#include "lib/io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// One spare frame below the stack, so that "empty" (top below the bottom) is a valid address.
static InputFrame input_frames[INPUT_DEPTH + 1];
InputFrame *const input_stack = input_frames + 1;
// Each frame has a slot here for a private copy of its argument, so a caller may push an InputArg
// that is a local variable. An argument pushed as shared is used in place and must outlive its
// frame.
static InputArg input_args[INPUT_DEPTH];
ShellEnv env = {nullptr, input_frames + 1, input_frames, nullptr, SHELL_FD_BASE, nullptr};
RecoveryPoints recovery{};
char line_buffer[LINE_SIZE];
int interactive;
InputState input{};

static ReadBuffer main_buffer = {-1, {}, nullptr, nullptr};
static ReadBuffer shared_buffer = {-1, {}, nullptr, nullptr};
static int buffer_counter;

static InputFrame *const bottom_frame = input_stack;


// ---- readers

// The idle limit (TMOUT) applies to an interactive shell's command input only; a script
// fed through a slow pipe waits as long as it takes.
static ssize_t input_read(int fd, void *buf, size_t n) {
    return interactive ? safe_read_idle(fd, buf, n) : safe_read(fd, buf, n);
}

static int refill(InputArg *a) {
    // The owner is set after a successful read, so it names the source whose bytes are in the
    // buffer. At end of file or on error the descriptor becomes -1, which makes later reads return
    // 0; descriptors 0 to 2 stay open.
    ReadBuffer *b = a->buffer;
    ssize_t n = input_read(a->fd, b->data, sizeof b->data);
    if (n <= 0) {
        if (a->fd > 2) close(a->fd);
        a->fd = -1;
        return 0;
    }
    b->owner = a->buffer_id;
    b->rp = b->data;
    b->ep = b->data + n;
    return 1;
}

int read_file_char(InputArg *a, InputFrame *) {
    if (a->fd < 0) return 0;
    if (a->buffer_id != -1) {
        ReadBuffer *b = a->buffer;
        // Another file has refilled the shared buffer since, or nothing has been read yet.
        // position counts the characters handed out: a file left after 10 characters resumes at
        // its starting offset plus 10. On a pipe the seek fails and reading simply goes on.
        if (b->owner != a->buffer_id) {
            lseek(a->fd, off_t(a->position), SEEK_SET);
            if (!refill(a)) return 0;
        } else if (b->rp >= b->ep && !refill(a)) {
            return 0;
        }
        a->position++;
        int c = *b->rp++ & 0x7f;
        // 0 means end of input to the callers, so a zero byte in a file is passed on as a space.
        return c ? c : ' ';
    }
    if (interactive && isatty(a->fd)) {
        static char edit_line[4096];
        static char *cursor = edit_line;
        // The edited line is handed out one character per call, and a new one is asked for when it
        // is used up. An empty result asks again rather than returning 0.
        while (!*cursor) {
            cmdedit_read_input(input.prompt, edit_line);
            cursor = edit_line;
        }
        return (unsigned char)*cursor++;
    }
    unsigned char c;
    // An unbuffered source is read one byte at a time: bytes taken too early from a terminal or
    // pipe could not be given back by seeking.
    if (input_read(a->fd, &c, 1) != 1) {
        if (a->fd > 2) close(a->fd);
        a->fd = -1;
        return 0;
    }
    c &= 0x7f;
    return c ? c : ' ';
}

int read_line_char(InputArg *a, InputFrame *f) {
    int c = read_file_char(a, f);
    // The source ends after one complete line. The newline itself is still returned, and the next
    // call finds the descriptor at -1; inside a multi-line construct reading continues.
    if (c == '\n' && parse.multiline_depth == 0 && a->fd >= 0) {
        if (a->fd > 2) close(a->fd);
        a->fd = -1;
    }
    return c;
}

int read_string_nl(InputArg *a, InputFrame *) {
    if (!a->text) return 0;
    if (*a->text) return (unsigned char)*a->text++;
    a->text = nullptr;
    return '\n';
}

// Joins the words with blanks and ends with one newline: "a", "bc" reads as a, blank, b, c,
// newline, then 0. An empty word still gets its blank, so "a", "", "b" has two in a row.
int read_words(InputArg *a, InputFrame *) {
    for (;;) {
        if (!a->words) return 0;
        if (!a->text) {
            if (!*a->words) {
                a->words = nullptr;
                return '\n';
            }
            a->text = *a->words;
        }
        if (*a->text) {
            int c = *a->text++ & 0x7f;
            if (c) return c;
            continue;
        }
        a->words++;
        a->text = nullptr;
        if (*a->words) return ' ';
        a->words = nullptr;
        return '\n';
    }
}

int read_string_blank(InputArg *a, InputFrame *) {
    if (!a->text) return 0;
    if (*a->text) return (unsigned char)*a->text++;
    a->text = nullptr;
    return ' ';
}

int read_string(InputArg *a, InputFrame *) {
    if (!a->text || !*a->text) return 0;
    return (unsigned char)*a->text++;
}

int read_string_quoted(InputArg *a, InputFrame *) {
    if (!a->text || !*a->text) return 0;
    // The quote bit lifts the character out of the range ifs_char accepts, so a quoted value is
    // not split into fields.
    return (unsigned char)*a->text++ | QUOTE;
}

// Each word of $* is pushed as text of its own; the pushed text counts as substituted,
// so that quotes, dollars and backquotes in a parameter's value stay plain characters.
int read_param_words(InputArg *a, InputFrame *) {
    if (!a->words || !*a->words) return 0;
    InputArg w{};
    w.text = *a->words++;
    w.buffer_id = -1;
    w.fd = -1;
    // The pointer has already moved on, so this tests whether another word follows: "x", "y"
    // pushes x with a trailing blank and y without one.
    input_push(&w, *a->words ? read_string_blank : read_string);
    // When the push fails, the top is still this frame, and setting its kind would mark the wrong
    // source.
    if (expansion.word_error) return 0;
    env.top->kind = SRC_PARAM;
    // -1 is no character: it makes input_getc start again with the frame just pushed.
    return -1;
}

int read_here_char(InputArg *a, InputFrame *) {
    if (a->fd < 0) return 0;
    unsigned char c;
    for (;;) {
        if (safe_read(a->fd, &c, 1) != 1) {
            close(a->fd);
            a->fd = -1;
            return 0;
        }
        if (c) return c;
    }
}

static int subst_byte(InputArg *a) {
    ReadBuffer *b = a->buffer;
    for (;;) {
        if (a->fd < 0) return 0;
        if (b->rp >= b->ep) {
            ssize_t n = safe_read(a->fd, b->data, sizeof b->data);
            if (n <= 0) {
                // Close before waiting: after a read error the child could still be blocked
                // writing to a full pipe, and the wait would not end.
                close(a->fd);
                a->fd = -1;
                if (a->child > 0) wait_child(a->child, 0);
                a->child = 0;
                return 0;
            }
            b->rp = b->data;
            b->ep = b->data + n;
        }
        int c = *b->rp++ & 0x7f;
        if (c) return c;
    }
}

int read_subst_quoted(InputArg *a, InputFrame *f) {
    if (f->nlcount) {
        f->nlcount--;
        return '\n' | QUOTE;
    }
    if (f->extra) {
        int c = f->extra;
        f->extra = 0;
        return c | QUOTE;
    }
    int c = subst_byte(a);
    if (c != '\n') return c ? c | QUOTE : 0;
    // Newlines are held back until a different character follows, so those at the end of the
    // output are dropped. For "a\n\nb\n" the run is 2: one newline is returned now, nlcount 1
    // supplies the second, extra supplies b, and the last newline vanishes. Runs above 255 are cut
    // to 255 so that the count fits.
    int run = 1;
    while ((c = subst_byte(a)) == '\n')
        if (run < 255) run++;
    if (c == 0) return 0;
    f->nlcount = (unsigned char)(run - 1);
    f->extra = (unsigned char)c;
    return '\n' | QUOTE;
}

int read_subst(InputArg *a, InputFrame *f) {
    int c = read_subst_quoted(a, f);
    if (c == 0) return 0;
    c &= 0x7f;
    return c == '\n' ? ' ' : c;
}

// ---- the stack

static void push_frame(InputArg *arg, Reader reader, bool shared) {
    // The last frame is already in use. If shell_error returns, no frame was added, and word_error
    // is how callers learn of it before they touch env.top.
    if (env.top >= input_stack + INPUT_DEPTH - 1) {
        shell_error("Shell input nested too deeply");
        expansion.word_error = 1;
        return;
    }
    InputFrame *f = ++env.top;
    int index = int(f - input_stack);
    f->reader = reader;
    if (shared || arg->buffer_id != -1) {
        f->arg = arg;
    } else {
        input_args[index] = *arg;
        f->arg = &input_args[index];
        if (reader == read_file_char || reader == read_line_char) {
            f->arg->buffer = index == 0 ? &main_buffer : &shared_buffer;
            // Buffering needs a way back to the right offset. The bottom frame has a buffer of its
            // own and may be a pipe; frames above it share one and must be seekable, otherwise
            // buffer_id stays -1.
            if (!isatty(arg->fd) && (index == 0 || lseek(arg->fd, 0, SEEK_CUR) >= 0)) {
                if (++buffer_counter == -1) buffer_counter = 0;
                f->arg->buffer_id = buffer_counter;
                f->arg->position = unsigned(index == 0 ? 0 : lseek(arg->fd, 0, SEEK_CUR));
            }
        }
    }
    // Any value but 0 and newline would do: 0 marks an exhausted reader, and a newline would keep
    // an empty file from yielding its one added newline.
    f->prev = (unsigned char)~'\n';
    f->pushback = 0;
    f->extra = 0;
    f->nlcount = 0;
    if (reader == read_file_char || reader == read_line_char) f->kind = SRC_FILE;
    else if (reader == read_subst || reader == read_subst_quoted) f->kind = SRC_SUBST;
    else f->kind = SRC_OTHER;
}

void input_push(InputArg *arg, Reader reader) { push_frame(arg, reader, false); }
void input_push_shared(InputArg *arg, Reader reader) { push_frame(arg, reader, true); }

int input_getc() {
    // Most characters come from the buffered script: read them without the reader call.
    InputFrame *top = env.top;
    // These tests must let through just the cases where the loop below would do the same.
    // position, prev and last_kind are kept up here too, or the later seek and the newline added
    // at end of file would go wrong.
    if (top >= env.base && top >= input_stack && !top->pushback && top->prev &&
        top->reader == read_file_char && (top != bottom_frame || !flag_on('v'))) {
        InputArg *a = top->arg;
        ReadBuffer *b = a->buffer;
        if (a->fd >= 0 && a->buffer_id != -1 && b->owner == a->buffer_id && b->rp < b->ep) {
            a->position++;
            int c = *b->rp++ & 0x7f;
            if (!c) c = ' ';
            top->prev = (unsigned char)c;
            input.last_kind = top->kind;
            return c;
        }
    }
    // Reading stops at env.base, so a protected region sees end of input instead of consuming the
    // sources of the region around it.
    while (env.top >= env.base && env.top >= input_stack) {
        InputFrame *f = env.top;
        if (f->pushback) {
            int c = f->pushback;
            f->pushback = 0;
            input.last_kind = f->kind;
            return c;
        }
        if (f->prev) {
            int c = f->reader(f->arg, f);
            if (c == -1) continue;
            if (c) {
                f->prev = (unsigned char)c;
                input.last_kind = f->kind;
                if (f == bottom_frame && flag_on('v')) {
                    char ch = char(c & 0x7f);
                    (void)!write(2, &ch, 1);
                }
                return c;
            }
            // A file whose last line lacks a newline gets one: "ls" reads as l, s, newline. With
            // prev at 0 the reader is not called again.
            bool add_newline = f->kind == SRC_FILE && f->prev != '\n';
            f->prev = 0;
            if (add_newline) {
                input.last_kind = f->kind;
                if (f == bottom_frame && flag_on('v')) (void)!write(2, "\n", 1);
                return '\n';
            }
        }
        // The exhausted file stays on the stack and keeps returning 0, so a construct begun in one
        // file cannot be completed from the source below.
        if (f->kind == SRC_FILE && parse.multiline_depth > 0) return 0;
        if (interactive && f == bottom_frame + 1) input.prompt = vars.ps1->value;
        env.top--;
    }
    input.last_kind = SRC_OTHER;
    return 0;
}

void input_unget(int c) {
    // There is one slot per frame: a second character given back before the next read replaces the
    // first, and 0 counts as none.
    if (env.top >= env.base && env.top >= input_stack) env.top->pushback = c;
}

void input_clear() {
    env.base = input_stack;
    env.top = input_frames;
}

void input_reset() {
    env.base = env.top = bottom_frame;
}

int fd_remap(int fd) {
    if (fd >= SHELL_FD_BASE) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        return fd;
    }
    // Moving the descriptor up leaves the low numbers free for commands, and close-on-exec keeps
    // it out of them. The old one is closed even if the move fails.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, SHELL_FD_BASE);
    close(fd);
    if (moved < 0) shell_error("too many files open in shell");
    return moved;
}

void close_shell_fds() {
    for (int fd = SHELL_FD_BASE; fd < SHELL_FD_BASE + 10; ++fd) close(fd);
}

// ---- protected regions

// Saved environments nest strictly (only the innermost is ever popped): the first ones
// live in a small stack of their own rather than taking an arena cell each.
constexpr int ENV_POOL = 32;
static ShellEnv env_pool[ENV_POOL];
static int env_depth;

// The caller passes the result of its own setjmp, having set recovery.error_point first. 0 opens
// the region; after a longjmp the region is popped here and 1 returned, so the caller must not pop
// it again.
int env_push(int returned) {
    if (returned) {
        env_pop();
        return 1;
    }
    ShellEnv *saved =
        env_depth < ENV_POOL ? &env_pool[env_depth++] : (ShellEnv *)getcell(sizeof(ShellEnv));
    if (!saved) {
        env_unwind(nullptr);
        shell_fail();
    }
    *saved = env;
    env.outer = saved;
    // Set after the copy, so the saved environment keeps the outer error point and env_pop brings
    // it back.
    env.error_point = recovery.error_point;
    return 0;
}

static bool arg_in_use(InputArg *a, InputFrame *upto) {
    for (InputFrame *f = input_stack; f <= upto; ++f)
        if (f->arg == a) return true;
    return false;
}

void env_pop() {
    ShellEnv *outer = env.outer;
    if (!outer) return;
    // Taken before env is overwritten, since the frames between the old and the restored top are
    // the ones to clean up.
    InputFrame *dropped_top = env.top;
    env = *outer;
    if (env_depth > 0 && outer == &env_pool[env_depth - 1])
        --env_depth;
    else
        cell_free(outer);
    // Sources dropped with the environment give back their descriptors.
    for (InputFrame *f = dropped_top; f > env.top && f >= input_stack; --f) {
        InputArg *a = f->arg;
        // A shared argument may also serve a frame that remains, whose descriptor must then stay
        // open.
        if (a->fd > 2 && f->reader != read_string && !arg_in_use(a, env.top) &&
            (f->reader == read_file_char || f->reader == read_line_char ||
             f->reader == read_here_char || f->kind == SRC_SUBST)) {
            close(a->fd);
            a->fd = -1;
        }
        f->pushback = 0;
    }
}

void env_unwind(ShellEnv *mark) {
    while (env.outer && env.outer != mark) env_pop();
}

// ---- errors

void shell_print(const char *s) { (void)!write(2, s, strlen(s)); }

// An empty message prints just a newline and leaves the status alone; otherwise the status becomes
// -1, which shell_leave turns into 255.
void shell_warn(const char *s) {
    if (*s) {
        shell_print(s);
        execution.exit_status = -1;
    }
    shell_print("\n");
    if (flag_on('e')) shell_leave();
}

// This can return, with -n or in an interactive shell without an error point, so callers must
// still clean up and report failure themselves.
void shell_error(const char *s) {
    fflush(stdout);
    shell_warn(s);
    if (flag_on('n')) return;
    if (!interactive) shell_leave();
    if (env.error_point) longjmp(*env.error_point, 1);
    close_shell_fds();
    input_reset();
}

void shell_fail() { longjmp(*recovery.failure_point, 1); }

void shell_leave() {
    // With exec_flag set, control goes back to the failure point, and neither the EXIT trap nor
    // the here-document removal runs here.
    if (execution.exec_flag) shell_fail();
    heredoc_delete_all();
    // The status given to exit (or in force at the end) stays the shell's status,
    // whatever the EXIT trap does.
    int status = execution.exit_status;
    run_trap(0);
    fflush(stdout);
    exit(status & 0xff);
}
