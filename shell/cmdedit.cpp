// The interactive line editor: one line from the terminal on descriptor 0 with in-place
// editing, cursor keys and a history of the last 15 lines; echo goes to standard output.
#include "shell/shell.h"

#include "lib/io.h"
#include "lib/xfuncs.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <termios.h>
#include <unistd.h>

// Keys are read one byte at a time with terminal echo off, and each is dispatched to a helper that
// changes the caller's buffer and repaints the affected part of the screen. The helpers share
// static state: text, length, cursor index, and the row and column where the terminal's cursor
// should be. Output that moves the cursor must keep that state in step, or later moves land in the
// wrong place. The terminal mode and resize handler are set up when a line begins and put back
// when it ends or the process exits.
constexpr int EDIT_MAX = 4094;
constexpr int HISTORY_MAX = 15;

static char *edit_line;
static int edit_len, edit_cursor, edit_col, edit_row, edit_width = 80;
static const char *edit_prompt = "";
static int prompt_len;
// The extra slot holds the unfinished line when all 15 entries are in use; slot history_count is
// the draft, lower slots are older lines.
static char *edit_history[HISTORY_MAX + 1];
static int history_count, history_pos;
static struct termios saved_mode;
// Bit 1: exit hook registered; bit 2: resize handler installed; bit 4: saved_mode is valid and
// must be restored.
static int editor_flags;
static struct sigaction previous_winch;

static void out_str(const char *s) { fputs(s, stdout); }
static void out_char(int c) { putchar(c); }

static void edit_restore_terminal() {
    if (editor_flags & 4) {
        tcsetattr(0, TCSANOW, &saved_mode);
        editor_flags &= ~4;
    }
    if (editor_flags & 2) {
        sigaction(SIGWINCH, &previous_winch, nullptr);
        editor_flags &= ~2;
    }
    fflush(stdout);
}

static void edit_put_char(int next) {
    out_char(edit_cursor < edit_len ? edit_line[edit_cursor] : ' ');
    if (++edit_col >= edit_width) {
        edit_row++;
        edit_col = 0;
        // Terminals commonly hold the cursor at the last column until another character arrives.
        // Printing the following character and backing over it forces the wrap, so the screen
        // agrees with column 0 of the next row.
        out_char(next ? next : ' ');
        out_char('\b');
    }
    edit_cursor++;
}

static void edit_backward(int n) {
    if (n > edit_cursor) n = edit_cursor;
    if (n <= 0) return;
    edit_cursor -= n;
    if (edit_col >= n) {
        edit_col -= n;
        if (n <= 3) while (n--) out_char('\b');
        else printf("\33[%dD", n);
        return;
    }
    if (edit_col > 0) {
        out_char('\r');
        n -= edit_col;
    }
    // With width 80, column 5 and n = 10, the carriage return uses up 5, leaving n = 5: one row
    // up, then right to column 80 - 5 = 75.
    int rows = 1 + n / edit_width;
    printf("\33[%dA", rows);
    edit_row -= rows;
    edit_col = edit_width * rows - n;
    printf("\33[%dC", edit_col);
}

static void edit_forward() {
    // The following character is passed on so that a wrap reprints it instead of blanking it.
    if (edit_cursor < edit_len) edit_put_char(edit_cursor + 1 < edit_len ? edit_line[edit_cursor + 1] : 0);
}

static void edit_end() {
    while (edit_cursor < edit_len) edit_forward();
}

static void edit_delete() {
    if (edit_cursor >= edit_len) return;
    int at = edit_cursor;
    memmove(edit_line + at, edit_line + at + 1, size_t(edit_len - at));
    edit_len--;
    edit_end();
    // The shorter tail leaves its old last character on screen, so a blank covers it. Deleting at
    // 1 in "abcd" prints "cd" and a blank, taking the cursor to 4, then steps back 3.
    edit_put_char(0);
    edit_backward(edit_cursor - at);
}

static void edit_backspace() {
    if (edit_cursor > 0) {
        edit_backward(1);
        edit_delete();
    }
}

// The caller gives the rows between the cursor and the prompt, and how far from the end the cursor
// should finish. The prompt is taken to fill one column per byte.
static void edit_redraw(int rows_up, int back) {
    if (rows_up > 0) printf("\33[%dA", rows_up);
    out_char('\r');
    out_str(edit_prompt);
    edit_col = prompt_len;
    edit_cursor = 0;
    edit_row = 0;
    edit_end();
    out_str("\033[J");
    edit_backward(back);
}

static void edit_new_line() {
    edit_end();
    if (edit_col != 0) out_char('\n');
}

static void beep() { out_char(7); }

static void setup_width(bool redraw) {
    int w = 80, h = 24;
    get_terminal_width_height(0, &w, &h);
    edit_width = prompt_len + 2;
    if (edit_width >= w) edit_width %= w;
    if (edit_width < w) {
        edit_width = w;
        if (redraw) {
            // A narrower window may have rewrapped the text, so the larger of the recomputed and
            // the recorded row is used. At cursor 98 with a 2-byte prompt and new width 50, that
            // is at least row 2.
            int row = (edit_cursor + prompt_len) / w;
            if (row < edit_row) row = edit_row;
            edit_redraw(row, edit_len - edit_cursor);
            fflush(stdout);
        }
    }
}

static void edit_window_changed(int sig) {
    if (sig == SIGWINCH) setup_width(true);
}

static void remember(int slot) {
    // An emptied line does not overwrite a stored entry, so clearing a recalled line and moving on
    // keeps the original.
    if (edit_len > 0 || !edit_history[slot]) {
        free(edit_history[slot]);
        edit_line[edit_len] = 0;
        edit_history[slot] = qv_xstrdup(edit_line);
    }
}

static void show_history() {
    const char *h = edit_history[history_pos] ? edit_history[history_pos] : "";
    size_t n = strlen(h);
    if (n > EDIT_MAX) n = EDIT_MAX;
    memcpy(edit_line, h, n);
    edit_len = int(n);
    edit_redraw(edit_row, 0);
}

static void history_previous() {
    if (history_pos == 0) {
        beep();
        return;
    }
    remember(history_pos);
    history_pos--;
    show_history();
}

static void history_next() {
    if (history_pos >= history_count) {
        beep();
        return;
    }
    remember(history_pos);
    history_pos++;
    show_history();
}

[[noreturn]] static void end_of_input() {
    out_str("exit");
    edit_new_line();
    fflush(stdout);
    exit(0);
}

static int read_key() {
    // Pending echo must reach the screen before the read blocks.
    fflush(stdout);
    unsigned char c;
    if (safe_read_idle(0, &c, 1) != 1) end_of_input();
    return c;
}

static void insert(int c) {
    if (edit_len >= EDIT_MAX) return;
    if (edit_cursor == edit_len) {
        edit_line[edit_len++] = char(c);
        edit_put_char(0);
        return;
    }
    memmove(edit_line + edit_cursor + 1, edit_line + edit_cursor, size_t(edit_len - edit_cursor));
    edit_line[edit_cursor] = char(c);
    edit_len++;
    // Inserting b at 1 in "ac" makes at 2; repainting "bc" leaves the cursor at 3, so it steps
    // back 1.
    int at = edit_cursor + 1;
    edit_end();
    edit_backward(edit_cursor - at);
}

static void escape_sequence() {
    int c = read_key();
    if (c == '[' || c == 'O') c = read_key();
    if (c >= '1' && c <= '9') {
        // A digit counts only when a tilde follows; otherwise c becomes 0 and the default case
        // beeps.
        if (read_key() != '~') c = 0;
    }
    switch (c) {
    case 'A': history_previous(); break;
    case 'B': history_next(); break;
    case 'C': edit_forward(); break;
    case 'D': edit_backward(1); break;
    case '3': edit_delete(); break;
    case '1':
    case 'H': edit_backward(edit_cursor); break;
    case '4':
    case 'F': edit_end(); break;
    default: beep(); break;
    }
}

// The buffer needs EDIT_MAX + 2 = 4096 bytes, for the newline and terminator. The returned length
// includes the newline.
int cmdedit_read_input(const char *prompt, char *line) {
    edit_line = line;
    edit_row = 0;
    edit_len = 0;
    line[0] = 0;
    edit_prompt = prompt ? prompt : "";
    prompt_len = int(strlen(edit_prompt));
    struct termios mode;
    if (tcgetattr(0, &saved_mode) == 0) {
        mode = saved_mode;
        // Without ICANON bytes arrive before Enter is pressed, and without ISIG Ctrl-C arrives as
        // byte 3 and is handled below.
        mode.c_lflag &= ~(ICANON | ECHO | ECHONL | ISIG);
        mode.c_cc[VMIN] = 1;
        mode.c_cc[VTIME] = 0;
        mode.c_cc[VINTR] = _POSIX_VDISABLE;
        tcsetattr(0, TCSANOW, &mode);
        editor_flags |= 4;
    }
    // The handler goes in again for each line because edit_restore_terminal removes it. No redraw
    // yet, as the prompt is not printed.
    if (!(editor_flags & 2)) {
        setup_width(false);
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = edit_window_changed;
        sa.sa_flags = SA_RESTART;
        sigaction(SIGWINCH, &sa, &previous_winch);
        editor_flags |= 2;
    }
    if (!(editor_flags & 1)) {
        atexit(edit_restore_terminal);
        editor_flags |= 1;
    }
    out_str(edit_prompt);
    edit_col = prompt_len;
    edit_cursor = 0;
    for (;;) {
        int c = read_key();
        switch (c) {
        case 1: edit_backward(edit_cursor); break;
        case 2: edit_backward(1); break;
        case 3:
            edit_new_line();
            edit_len = 0;
            edit_cursor = 0;
            edit_row = 0;
            out_str(edit_prompt);
            edit_col = prompt_len;
            break;
        case 4:
            if (edit_len == 0) end_of_input();
            edit_delete();
            break;
        case 5: edit_end(); break;
        case 6: edit_forward(); break;
        case 8:
        case 127: edit_backspace(); break;
        case 10:
        case 13: {
            edit_new_line();
            if (editor_flags & 4) {
                tcsetattr(0, TCSANOW, &saved_mode);
                editor_flags &= ~4;
            }
            free(edit_history[HISTORY_MAX]);
            edit_history[HISTORY_MAX] = nullptr;
            line[edit_len] = 0;
            if (edit_len > 0) {
                if (history_count == HISTORY_MAX) {
                    free(edit_history[0]);
                    // Slots 1 to 14 move down to 0 to 13. Slot 14 is then cleared, or two slots
                    // would own the same string and it would be freed twice.
                    memmove(edit_history, edit_history + 1, sizeof(char *) * (HISTORY_MAX - 1));
                    edit_history[HISTORY_MAX - 1] = nullptr;
                    history_count--;
                }
                free(edit_history[history_count]);
                edit_history[history_count] = qv_xstrdup(line);
                history_count++;
            } else {
                free(edit_history[history_count]);
                edit_history[history_count] = nullptr;
            }
            history_pos = history_count;
            // Added after the history copy, so recalled entries carry no newline.
            line[edit_len] = '\n';
            line[edit_len + 1] = 0;
            edit_restore_terminal();
            return edit_len + 1;
        }
        case 11:
            edit_len = edit_cursor;
            out_str("\033[J");
            break;
        case 12:
            out_str("\033[H");
            edit_redraw(0, edit_len - edit_cursor);
            break;
        case 14: history_next(); break;
        case 16: history_previous(); break;
        case 21:
            if (edit_cursor > 0) {
                memmove(edit_line, edit_line + edit_cursor, size_t(edit_len - edit_cursor));
                edit_len -= edit_cursor;
                // With the cursor at 6 in "hello world", "world" remains; going back edit_len = 5
                // puts the cursor at its start.
                edit_redraw(edit_row, edit_len);
            }
            break;
        // Trailing spaces go first, then the word, so "ls foo " becomes "ls ".
        case 23:
            while (edit_cursor > 0 && isspace((unsigned char)edit_line[edit_cursor - 1])) edit_backspace();
            while (edit_cursor > 0 && !isspace((unsigned char)edit_line[edit_cursor - 1])) edit_backspace();
            break;
        case 27: escape_sequence(); break;
        case 155: break;
        default:
            if (c >= 32 && c != 127) insert(c);
            break;
        }
    }
}
