// Word expansion: parameter and command substitution, field splitting at IFS, file-name
// generation and quote removal; and the expansion of here-document bodies.
#include "shell/shell.h"

#include "lib/messages.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static char *const field_limit = line_buffer + LINE_SIZE - 5;

// Every character is tested against IFS: a table, remade whenever IFS is set. A second
// table marks what keeps a word from expanding to itself: separators (kept in step with
// the first), quotes, dollars, backquotes and, with file-name generation, pattern
// characters.
static bool ifs_table[QUOTE];
constexpr unsigned char WORD_SPECIAL = 1, WORD_PATTERN = 2;
static unsigned char word_table[256];

void ifs_changed() {
    memset(ifs_table, 0, sizeof ifs_table);
    for (const char *p = vars.ifs->value; *p; ++p)
        if ((unsigned char)*p < QUOTE) ifs_table[(unsigned char)*p] = true;
    ifs_table[0] = false;
    for (int c = 0; c < QUOTE; ++c) word_table[c] = ifs_table[c] ? WORD_SPECIAL : 0;
    for (const char *c = "$`'\""; *c; ++c) word_table[(unsigned char)*c] = WORD_SPECIAL;
    for (const char *c = "*?["; *c; ++c)
        if (!word_table[(unsigned char)*c]) word_table[(unsigned char)*c] = WORD_PATTERN;
}

[[gnu::always_inline]] static inline bool ifs_char(int c) { return unsigned(c) < QUOTE && ifs_table[c]; }
bool is_ifs(int c) { return ifs_char(c); }

void trim_quotes(char *s) {
    for (; *s; ++s) *s &= 0x7f;
}

[[gnu::always_inline]] static inline void store_field(int c) {
    if (env.linep >= field_limit) {
        expansion.word_error = 1;
        shell_error("word too long");
        return;
    }
    *env.linep++ = char(c);
}

static int expand_getc(int q, int quoted);

static int is_special_param(int c) { return c && strchr("#?$!-*@", c) != nullptr; }

// Returns 0 when the dollar is a plain character (nothing substituted).
static int expand_param(int quoted) {
    char *name = env.linep;
    int c = input_getc();
    if (c != '{') {
        if (isalpha(c) || c == '_') {
            do store_field(c);
            while ((c = input_getc()) != 0 && (isalnum(c) || c == '_'));
            input_unget(c);
        } else if (isdigit(c) || is_special_param(c)) {
            store_field(c);
        } else {
            input_unget(c);
            return 0;
        }
    } else {
        InputFrame *f = env.top;
        int kind = f->kind;
        f->kind = SRC_OTHER;
        while ((c = expand_getc('"', 0)) != 0 && !((c == '}' || c == '\n') && !from_substitution())) {
            if (env.linep >= field_limit) {
                env.linep -= 10;
                expansion.word_error = 1;
                shell_error("string in ${} too long");
                return 1;
            }
            *env.linep++ = char(c);
        }
        if (f == env.top) f->kind = (unsigned char)kind;
        if (c != '}') {
            env.linep = name;
            expansion.word_error = 1;
            shell_error("unclosed ${");
            return 1;
        }
    }
    *env.linep = 0;
    if (!*name) {
        env.linep = name;
        return 0;
    }
    char op = 0;
    char *operand = nullptr;
    for (char *p = name + 1; *p; ++p)
        if (*p == '=' || *p == '-' || *p == '+' || *p == '?') {
            op = *p;
            *p = 0;
            operand = p + 1;
            break;
        }
    if ((name[0] == '*' || name[0] == '@') && !name[1]) {
        if (vars.positional_count > 1) {
            env.linep = name;
            InputArg a{};
            a.words = vars.positional_params + 1;
            a.buffer_id = -1;
            a.fd = -1;
            input_push(&a, read_param_words);
            if (!expansion.word_error) env.top->kind = SRC_PARAM;
            return 1;
        }
        name[0] = '1';
    }
    ShellVar *v = var_lookup(name);
    const char *value = v->value;
    bool unset = value == empty_string;
    if (op && unset) {
        if (op == '=') {
            if (isdigit((unsigned char)name[0])) {
                env.linep = name;
                expansion.word_error = 1;
                shell_error("cannot use ${...=...} with $n");
                return 1;
            }
            char *copy = string_save(operand, current_area);
            var_set(v, copy);
            value = v->value;
        } else if (op == '-') {
            value = string_save(operand, current_area);
        } else if (op == '?') {
            char *copy = string_save(name, current_area);
            env.linep = name;
            expansion.word_error = 1;
            if (*operand) {
                trim_quotes(operand);
                shell_error(operand);
            } else {
                shell_print("missing value for ");
                shell_error(copy);
            }
            return 1;
        }
    } else if (op == '+') {
        value = string_save(operand, current_area);
    }
    if (flag_on('u') && value == empty_string) {
        char *copy = string_save(name, current_area);
        env.linep = name;
        expansion.word_error = 1;
        shell_print("unset variable: ");
        shell_error(copy);
        return 1;
    }
    env.linep = name;
    InputArg a{};
    a.text = value;
    a.buffer_id = -1;
    a.fd = -1;
    input_push(&a, quoted ? read_string_quoted : read_string);
    if (!expansion.word_error) env.top->kind = SRC_PARAM;
    return 1;
}

// The command text runs to the next backquote; a forked copy of the shell runs it and
// the output is read back while it runs.
static char subst_command_buffer[LINE_SIZE];

// The output is read through a buffer of the input frame it is pushed on (or would be):
// frames come and go as a stack, and a buffer this big would cost the arena a long search
// each time.
static ReadBuffer *subst_buffer() {
    static ReadBuffer buffers[INPUT_DEPTH];
    int frame = int(env.top + 1 - input_stack);
    return &buffers[frame < INPUT_DEPTH ? frame : INPUT_DEPTH - 1];
}

// Starts the child that runs subst_command_buffer; *a is set up to read its output.
// Returns 0 when no child could be started.
static int start_subst(InputArg *a) {
    int pair[2];
    if (open_pipe(pair) < 0) return 0;
    ReadBuffer *buffer = subst_buffer();
    int pid = fork_child();
    if (pid < 0) {
        close(pair[0]);
        close(pair[1]);
        shell_error(qv_msg_memory_exhausted);
        return 0;
    }
    if (pid == 0) {
        for (int i = 1; i < NUM_TRAPS; ++i) {
            if (!traps.owned[i]) continue;
            if (!traps.commands[i] || *traps.commands[i]) signal(i, SIG_DFL);
        }
        for (int i = 0; i < NUM_TRAPS; ++i) traps.commands[i] = nullptr;
        dup2(pair[1], 1);
        close(pair[0]);
        close(pair[1]);
        interactive = 0;
        memset(vars.flags, 0, sizeof vars.flags);
        env_unwind(nullptr);
        env.outer = nullptr;
        env.error_point = nullptr;
        input_clear();
        InputArg text{};
        text.text = subst_command_buffer;
        text.buffer_id = -1;
        text.fd = -1;
        input_push(&text, read_string_nl);
        execution.exit_status = 0;
        // The whole text is one list; its last command replaces this child, as the
        // command of a -c shell would.
        static jmp_buf child_point;
        recovery.failure_point = &child_point;
        if (setjmp(child_point)) child_exit(execution.exit_status);
        parse.multiline_depth = 1;
        parse.depth = 1;
        parse.at_command_start = 1;
        parse.lookahead_token = 0;
        CommandNode *list = parse_list();
        if (lex_next(0) != 0) syntax_error("syntax error");
        parse.multiline_depth = 0;
        parse.depth = 0;
        child_exit(run_node(list, nullptr, nullptr, FLAG_EXEC));
    }
    close(pair[1]);
    *a = InputArg{};
    a->fd = fd_remap(pair[0]);
    a->buffer_id = -1;
    a->buffer = buffer;
    buffer->rp = buffer->ep = buffer->data;
    a->child = pid;
    return 1;
}

static int command_subst(int quoted) {
    int n = 0, c;
    while ((c = input_getc()) != '`') {
        if (c == 0) {
            shell_error("no closing `");
            return 0;
        }
        if (n < LINE_SIZE - 1) subst_command_buffer[n++] = char(c & 0x7f);
    }
    subst_command_buffer[n] = 0;
    InputArg a;
    if (!start_subst(&a)) return 0;
    input_push(&a, quoted ? read_subst_quoted : read_subst);
    return 1;
}

static int expand_getc(int q, int quoted) {
    for (;;) {
        int c = lex_getc(q);
        if (q != '\'' && !from_substitution()) {
            if (c == '`') {
                if (command_subst(quoted)) continue;
                return 0;
            }
            if (c == '$') {
                if (expand_param(quoted)) continue;
            }
        }
        return c;
    }
}

static void glob_word(char *s, WordBlock **block);

// ---- words expanded without the input stack

// The common words (plain text, quotes without backslashes or backquotes, $NAME, ${NAME}
// and the one-character parameters) are read straight from their text and the values, in
// the very order and with the very marks the input stack would give them; anything else
// goes the long way.
constexpr int DIRECT_PARAMS = 8;
ExpandState expansion{};

struct DirectWord {
    const char *text;
    const char *value;       // the value being read, or null
    bool value_quoted;       // its characters carry the quote bit
    int pushback;            // a character given back, with where it came from
    bool pushback_subst;
    int count, next;
    const char *at[DIRECT_PARAMS];      // where each parameter's '$' (or a backquote) stands
    const char *end[DIRECT_PARAMS];     // and where its reference ends
    // Its value; null for a command substitution and for a parameter after one, which is
    // looked up only when it is reached (the substitution's child must not see a variable
    // that only the rest of the word creates).
    const char *values[DIRECT_PARAMS];
    // The command substitution being read, through the readers of the input stack.
    bool in_subst, subst_quoted, subst_failed;
    InputArg subst;
    InputFrame subst_frame;
};


// The length of the parameter reference after a '$' at p (0: the dollar is a plain
// character, -1: not a form read directly) and its name.
static int direct_param(const char *p, char *name, size_t room) {
    int c = (unsigned char)*p;
    size_t n = 0;
    if (is_name_start(c)) {
        while (is_name_char((unsigned char)p[n])) {
            if (n + 1 >= room) return -1;
            name[n] = p[n];
            ++n;
        }
        name[n] = 0;
        return int(n);
    }
    if (is_digit(c) || is_special_param(c)) {
        if ((c == '*' || c == '@') && vars.positional_count > 1) return -1;
        name[0] = c == '*' || c == '@' ? '1' : char(c);
        name[1] = 0;
        return 1;
    }
    if (c != '{') return 0;
    const char *q = p + 1;
    int d = (unsigned char)*q;
    if (is_name_start(d)) {
        while (is_name_char((unsigned char)*q)) ++q;
    } else if (is_digit(d)) {
        while (is_digit((unsigned char)*q)) ++q;
    } else if (is_special_param(d) && d != '*' && d != '@') {
        ++q;
    } else {
        return -1;
    }
    if (*q != '}' || size_t(q - p) >= room) return -1;
    n = size_t(q - p - 1);
    memcpy(name, p + 1, n);
    name[n] = 0;
    return int(q - p) + 1;
}

// Checks the whole word and looks its parameters up, in order; false when the word needs
// the input stack (the lookups made so far are the ones that path makes first, too).
static bool direct_prepare(DirectWord *d, const char *w) {
    char name[64];
    int quote = 0, used = 0;
    size_t length = 0;
    bool later = false;
    for (const char *p = w; *p; ++p, ++length) {
        int c = (unsigned char)*p;
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            continue;
        }
        if (c == '\\') return false;
        if (c == '`') {
            // The command text runs to the next backquote, taken as it stands.
            const char *close = strchr(p + 1, '`');
            if (!close || used == DIRECT_PARAMS) return false;
            d->at[used] = p;
            d->end[used] = close + 1;
            d->values[used++] = nullptr;
            length += size_t(close - p);
            later = true;
            p = close;
            continue;
        }
        if (c == '"' || c == '\'') {
            if (quote == 0) quote = c;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c != '$') continue;
        int n = direct_param(p + 1, name, sizeof name);
        if (n < 0 || used == DIRECT_PARAMS) return false;
        if (n == 0) continue;
        d->at[used] = p;
        d->end[used] = p + 1 + n;
        const char *value = later ? nullptr : var_lookup(name)->value;
        d->values[used++] = value;
        if (value) length += strlen(value);
        p += n;
    }
    if (quote) return false;
    d->text = w;
    d->value = nullptr;
    d->pushback = 0;
    d->count = used;
    d->next = 0;
    d->in_subst = d->subst_failed = false;
    return length < size_t(field_limit - env.linep) - 16;
}

// Starts a command substitution whose text starts at text and ends at a backquote.
static void direct_subst(DirectWord *d, const char *text, int quoted) {
    int n = 0;
    for (; *text != '`'; ++text)
        if (n < LINE_SIZE - 1) subst_command_buffer[n++] = char(*text & 0x7f);
    subst_command_buffer[n] = 0;
    if (!start_subst(&d->subst)) {
        d->subst_failed = true;
        return;
    }
    d->subst_frame = InputFrame{};
    d->in_subst = true;
    d->subst_quoted = quoted != 0;
}

// A command substitution, or a parameter after one, reached; the reference runs from at
// to end.
static void direct_late(DirectWord *d, const char *at, const char *end, int quoted) {
    if (*at == '`') {
        direct_subst(d, at + 1, quoted);
        return;
    }
    const char *from = at + 1;
    if (*from == '{') ++from, --end;
    char name[64];
    size_t n = size_t(end - from);  // checked to fit when the word was prepared
    memcpy(name, from, n);
    name[n] = 0;
    if (n == 1 && (name[0] == '*' || name[0] == '@')) name[0] = '1';
    d->value = var_lookup(name)->value;
}

// The next character as expand_getc would give it; *subst says whether it comes from a
// parameter's value.
[[gnu::always_inline]] static inline int direct_getc(DirectWord *d, int quoted, bool *subst) {
    if (d->pushback) {
        int c = d->pushback;
        d->pushback = 0;
        *subst = d->pushback_subst;
        return c;
    }
    for (;;) {
        if (d->value) {
            if (*d->value) {
                *subst = true;
                int c = (unsigned char)*d->value++;
                return d->value_quoted ? c | QUOTE : c;
            }
            d->value = nullptr;
        }
        if (d->in_subst) {
            int c = d->subst_quoted ? read_subst_quoted(&d->subst, &d->subst_frame)
                                    : read_subst(&d->subst, &d->subst_frame);
            if (c) {
                *subst = true;
                return c;
            }
            d->in_subst = false;
        }
        *subst = false;
        if (d->subst_failed) {  // the field ends there, as on the input stack
            d->subst_failed = false;
            return 0;
        }
        if (d->next < d->count && d->text == d->at[d->next]) {
            const char *at = d->text;
            d->text = d->end[d->next];
            d->value = d->values[d->next++];
            d->value_quoted = quoted != 0;
            if (!d->value) direct_late(d, at, d->text, quoted);
            continue;
        }
        int c = (unsigned char)*d->text;
        if (c) ++d->text;
        return c;
    }
}

// Where expand_word reads its characters from: the input stack, with the word's text at
// its top, and the text read directly.
struct StackSource {
    int getc(int q, int quoted, bool *subst) {
        int c = expand_getc(q, quoted);
        *subst = from_substitution();
        return c;
    }
    void unget(int c, bool) { input_unget(c); }
};

struct DirectSource {
    DirectWord *d;
    [[gnu::always_inline]] int getc(int, int quoted, bool *subst) { return direct_getc(d, quoted, subst); }
    void unget(int c, bool subst) {
        d->pushback = c;
        d->pushback_subst = subst;
    }
};

// What a field holds besides plain characters: quote bits to trim, pattern characters.
constexpr unsigned FIELD_QUOTED = 1, FIELD_PATTERN = 2;

// One field into line_buffer; null when the source has no more fields.
template <class Source> static char *split_field(Source &src, int f, unsigned *marks) {
    char *start = env.linep;
    int scan = f & EXP_ASSIGN, found = 0;
    bool subst;
    int c, bits = 0;
    *marks = 0;
    // Leading separators.
    for (;;) {
        c = src.getc('"', found, &subst);
        if (c == 0) return nullptr;
        if ((f & EXP_SPLIT) && ifs_char(c)) continue;
        break;
    }
    if (!is_name_start(c)) scan = 0;
    for (;; c = src.getc('"', found, &subst)) {
        if (c == 0) break;
        if ((c == '"' || c == '\'') && !subst) {
            int q = c;
            scan = 0;
            while ((c = src.getc(q, 1, &subst)) != 0 && !(c == q && !subst)) {
                c = c == '$' || c == '`' || c == '"' ? c : c | QUOTE;
                bits |= c;
                store_field(c);
            }
            if (c == 0) break;
            continue;
        }
        if ((f & EXP_SPLIT) && !found && ifs_char(c)) {
            src.unget(c, subst);
            break;
        }
        if (scan) {
            if (c == '=') {
                found = 1;
                scan = 0;
            } else if (!is_name_char(c)) {
                scan = 0;
            }
        }
        bits |= c;
        if (c == '*' || c == '?' || c == '[') *marks |= FIELD_PATTERN;
        store_field(c);
    }
    if (bits & QUOTE) *marks |= FIELD_QUOTED;
    char *field = string_save_n(start, size_t(env.linep - start), current_area);
    env.linep = start;
    return field;
}

// The fields go to *block; with no block only the first one is kept, in *first. A field
// without pattern characters is only trimmed, as file-name generation would leave it.
template <class Source> static void split_fields(Source &src, WordBlock **block, char **first, int f) {
    while (!expansion.word_error) {
        unsigned marks;
        char *field = split_field(src, f, &marks);
        if (!field) break;
        if (block && (f & EXP_GLOB) && (marks & FIELD_PATTERN)) {
            glob_word(field, block);
            continue;
        }
        if ((f & (EXP_TRIM | EXP_GLOB)) && (marks & FIELD_QUOTED)) trim_quotes(field);
        if (!block) {
            if (!*first) *first = field;
        } else {
            *block = word_add(field, *block);
        }
    }
}

// A '[' that no ']' follows opens no class: such a pattern matches nothing and the word
// stays as it is, so `[` itself needs no directory read.
static bool is_glob_char(const char *p) {
    return *p == '*' || *p == '?' || (*p == '[' && strchr(p + 1, ']'));
}

// The length of a word that expands to itself (quote bits aside; *quoted says whether it
// has any), or -1.
static long plain_length(const char *w, int f, bool *quoted) {
    int bits = 0;
    unsigned stop = (f & EXP_GLOB) ? WORD_SPECIAL | WORD_PATTERN : WORD_SPECIAL;
    const char *p = w;
    for (; *p; ++p) {
        int c = (unsigned char)*p;
        if (word_table[c] & stop) {
            if (word_table[c] & WORD_SPECIAL || is_glob_char(p)) return -1;
        }
        bits |= c;
    }
    *quoted = (bits & QUOTE) != 0;
    return long(p - w);
}

// The fields of one word into *block, or (block null, no file-name generation) the first
// field into *first.
static int expand_fields(const char *w, WordBlock **block, char **first, int f) {
    expansion.word_error = 0;
    if (!w) return 0;
    bool quoted;
    long length = plain_length(w, f, &quoted);
    if (length >= 0) {
        bool trim = (f & EXP_TRIM) && quoted;
        char *copy = (f & EXP_SHARED) && !trim ? (char *)w : string_save_n(w, size_t(length), current_area);
        if (trim) trim_quotes(copy);
        if (block) *block = word_add(copy, *block);
        else *first = copy;
        return 1;
    }
    // A failure in a direct word ends a non-interactive shell as it would the long way;
    // an interactive one needs the recovery point, and with -u or -n errors differ.
    DirectWord d;
    if (!expansion.direct_words_off && !interactive && !flag_on('u') && !flag_on('n') &&
        !ifs_table['"'] && !ifs_table['\''] && direct_prepare(&d, w)) {
        DirectSource src{&d};
        split_fields(src, block, first, f);
        return !expansion.word_error;
    }
    jmp_buf point;
    recovery.error_point = &point;
    if (env_push(setjmp(point))) {
        expansion.word_error = 1;
        return 0;
    }
    InputArg a{};
    a.text = w;
    a.buffer_id = -1;
    a.fd = -1;
    input_push(&a, read_string);
    env.base = env.top;
    StackSource src;
    split_fields(src, block, first, f);
    env_pop();
    return !expansion.word_error;
}

int expand_word(const char *w, WordBlock **block, int f) { return expand_fields(w, block, nullptr, f); }

char *expand_single(const char *w, int f) {
    char *first = nullptr;
    if (!(f & EXP_GLOB)) {
        if (!expand_fields(w, nullptr, &first, f)) return nullptr;
        return first ? first : empty_string;
    }
    WordBlock *b = nullptr;
    if (!expand_word(w, &b, f & ~EXP_SHARED)) return nullptr;
    if (!b || b->count == 0) return empty_string;
    return b->words[0];
}

char **expand_words(char **v, int f) {
    // An error leaves a non-interactive shell; only where it comes back (interactive, or
    // -n) is a recovery point needed.
    volatile bool guarded = interactive || flag_on('n');
    jmp_buf point;
    if (guarded) {
        recovery.error_point = &point;
        if (env_push(setjmp(point))) {
            expansion.word_error = 1;
            return nullptr;
        }
    }
    // The words gather in a block on the stack first; only what they need is taken from
    // the arena at the end (a bigger block of its own once they outgrow it).
    struct {
        WordBlock block;
        char *more[31];
    } local;
    local.block.capacity = 32;
    local.block.count = 0;
    WordBlock *b = &local.block;
    int failed = 0;
    char **p = v;
    // The words are only read (built-ins and the applets run here never write into them),
    // so one that expands to itself is used as it stands.
    f |= EXP_SHARED;
    for (; *p && is_assignment(*p); ++p)
        if (!expand_word(*p, &b, f & ~EXP_GLOB)) failed = 1;
    if (flag_on('k'))
        for (char **q = p; *q; ++q)
            if (is_assignment(*q) && !expand_word(*q, &b, f & ~EXP_GLOB)) failed = 1;
    b = word_add(nullptr, b);
    for (; *p; ++p) {
        if (flag_on('k') && is_assignment(*p)) continue;
        if (!expand_word(*p, &b, f & ~EXP_ASSIGN)) failed = 1;
    }
    b = word_add(nullptr, b);
    if (guarded) env_pop();
    if (failed || expansion.word_error) return nullptr;
    // A block of the arena lives only as long as the command: its words serve as the vector.
    if (b != &local.block) return b->words;
    char **vector = (char **)string_space(sizeof(char *) * size_t(b->count));
    if (vector) memcpy(vector, b->words, sizeof(char *) * size_t(b->count));
    return vector;
}

// ---- patterns

static bool is_pattern_char(int c) { return c == '[' || c == '*' || c == '?'; }

static bool has_pattern(const char *s) {
    for (; *s; ++s)
        if (is_pattern_char((unsigned char)*s)) return true;
    return false;
}

// A bracket class at p (just after '['); returns the position after the closing ']',
// or null when the class is not closed.
static const char *match_class(const char *p, int c, bool *matched) {
    bool negate = *p == '!';
    if (negate) ++p;
    bool hit = false, first = true;
    for (;;) {
        if (!*p) return nullptr;
        if (*p == ']' && !first) break;
        first = false;
        int lo = (unsigned char)*p;
        if (p[1] == '-' && p[2] && p[2] != ']') {
            int hi = (unsigned char)p[2];
            if (lo <= c && c <= hi) hit = true;
            p += 3;
        } else {
            if (lo == c) hit = true;
            ++p;
        }
    }
    *matched = hit != negate;
    return p + 1;
}

int pattern_match(const char *s, const char *p) {
    const char *star_p = nullptr, *star_s = nullptr;
    for (;;) {
        if (*p == '*') {
            while (*p == '*') ++p;
            if (!*p) return 1;
            star_p = p;
            star_s = s;
            continue;
        }
        if (!*s) {
            return *p == 0;
        }
        int c = *s & 0x7f;
        const char *next = nullptr;
        if (*p == '?') {
            next = p + 1;
        } else if (*p == '[') {
            bool hit;
            const char *e = match_class(p + 1, c, &hit);
            if (!e) return 0;
            if (hit) next = e;
        } else if (*p && (*p & 0x7f) == c) {
            next = p + 1;
        }
        if (next) {
            p = next;
            ++s;
            continue;
        }
        if (!star_p) return 0;
        p = star_p;
        s = ++star_s;
    }
}

static int compare_words(const void *a, const void *b) {
    return strcmp(*(char *const *)a, *(char *const *)b);
}

static char *plain_copy(const char *s, size_t n) {
    char *p = (char *)string_space(n + 1);
    if (!p) return nullptr;
    for (size_t i = 0; i < n; ++i) p[i] = char(s[i] & 0x7f);
    p[n] = 0;
    return p;
}

static void glob_word(char *s, WordBlock **block) {
    int count = 0;
    for (char *p = s; *p; ++p) {
        int c = (unsigned char)*p;
        if (is_glob_char(p)) count++;
        else if ((c & QUOTE) && !is_pattern_char(c & 0x7f)) *p = char(c & 0x7f);
    }
    if (!count) {
        trim_quotes(s);
        *block = word_add(s, *block);
        return;
    }
    WordBlock *list = word_add(s, nullptr);
    for (int round = 0; round < 64; ++round) {
        bool pending = false;
        for (int i = 0; list && i < list->count; ++i)
            if (has_pattern(list->words[i])) pending = true;
        if (!pending || !list) break;
        WordBlock *next = nullptr;
        for (int i = 0; i < list->count; ++i) {
            char *w = list->words[i];
            if (!has_pattern(w)) {
                next = word_add(w, next);
                continue;
            }
            char *first = w;
            while (!is_pattern_char((unsigned char)*first)) ++first;
            char *comp = first;
            while (comp > w && comp[-1] != '/') --comp;
            char *end = first;
            while (*end && *end != '/') ++end;
            size_t prefix_len = size_t(comp - w);
            char *dir = plain_copy(w, prefix_len + 1);
            if (!dir) break;
            dir[prefix_len] = '.';
            size_t pat_len = size_t(end - comp);
            char *pattern = (char *)string_space(pat_len + 1);
            if (!pattern) break;
            memcpy(pattern, comp, pat_len);
            pattern[pat_len] = 0;
            const char *rest = end;
            DIR *d = opendir(dir);
            if (!d) continue;
            struct dirent *e;
            while ((e = readdir(d)) != nullptr) {
                if (e->d_name[0] == '.' && (pattern[0] & 0x7f) != '.') continue;
                char name[256];
                size_t n = 0;
                for (const char *q = e->d_name; *q && n < 255; ++q) {
                    int c = (unsigned char)*q;
                    name[n++] = char(is_pattern_char(c) ? c | QUOTE : c);
                }
                name[n] = 0;
                if (!pattern_match(name, pattern)) continue;
                size_t rest_len = strlen(rest);
                char *word = (char *)string_space(prefix_len + n + rest_len + 1);
                if (!word) break;
                memcpy(word, w, prefix_len);
                memcpy(word + prefix_len, name, n);
                memcpy(word + prefix_len + n, rest, rest_len + 1);
                if (*rest && !has_pattern(rest)) {
                    char *path = plain_copy(word, strlen(word));
                    struct stat st;
                    bool exists = path && stat(path, &st) == 0;
                    cell_free(path);
                    if (!exists) {
                        cell_free(word);
                        continue;
                    }
                }
                next = word_add(word, next);
            }
            closedir(d);
        }
        list = next;
    }
    if (!list || list->count == 0) {
        trim_quotes(s);
        *block = word_add(s, *block);
        return;
    }
    for (int i = 0; i < list->count; ++i) trim_quotes(list->words[i]);
    qsort(list->words, size_t(list->count), sizeof(char *), compare_words);
    for (int i = 0; i < list->count; ++i) *block = word_add(list->words[i], *block);
}

// ---- here-documents

int heredoc_open(const char *name, int expand) {
    if (!name) return -1;
    int fd = open(name, O_RDONLY);
    if (fd < 0 || !expand) return fd;
    char temp[30] = ".msh_XXXXXX";
    int out = mkstemp(temp);
    if (out < 0) {
        close(fd);
        return -1;
    }
    jmp_buf point;
    recovery.error_point = &point;
    if (env_push(setjmp(point))) {
        unlink(temp);
        close(out);
        return -1;
    }
    InputArg a{};
    a.fd = fd;
    a.buffer_id = -1;
    input_push(&a, read_here_char);
    env.base = env.top;
    char buf[512];
    size_t n = 0;
    int c;
    while ((c = expand_getc(QUOTE_HEREDOC, 0)) != 0) {
        buf[n++] = char(c & 0x7f);
        if (n == sizeof buf) {
            (void)!write(out, buf, n);
            n = 0;
        }
    }
    (void)!write(out, buf, n);
    env_pop();
    close(out);
    int result = open(temp, O_RDONLY);
    unlink(temp);
    return result;
}
