// Characters to tokens: quoting with the quote bit, words with their quote characters
// kept, operators, reserved words at the start of a command, and redirection flags.
#include "shell/shell.h"

#include <cctype>
#include <cstring>

// Turns input characters into tokens for the parser. lex_next skips blanks and comments, returns
// operators directly and gathers anything else in line_buffer, where lex_collect adds quoted and
// braced sections. Characters are fetched through lex_getc, which marks an escaped one with the
// QUOTE bit so that later tests don't take it for syntax. Besides the returned token, results
// travel in the shared parse state: token_word, token_flags and pending_unit, while
// at_command_start decides whether the next word may be reserved.
struct ReservedWord {
    char name[6];
    int token;
};

static constexpr ReservedWord reserved_words[] = {
    {"for", TOK_FOR},   {"case", TOK_CASE}, {"esac", TOK_ESAC}, {"while", TOK_WHILE},
    {"do", TOK_DO},     {"done", TOK_DONE}, {"if", TOK_IF},     {"in", TOK_IN},
    {"then", TOK_THEN}, {"else", TOK_ELSE}, {"elif", TOK_ELIF}, {"until", TOK_UNTIL},
    {"fi", TOK_FI},     {";;", TOK_DSEMI},  {"||", TOK_OR},     {"&&", TOK_AND},
    {"{", '{'},         {"}", '}'},         {".", TOK_DOT},     {"", 0},
};

// The entry with an empty name ends the table, so empty text matches nothing and gives 0, the
// answer for an ordinary word.
static int reserved_token(const char *text) {
    for (const ReservedWord *r = reserved_words; r->name[0]; ++r)
        if (r->name[0] == text[0] && strcmp(r->name, text) == 0) return r->token;
    return 0;
}

static char *const line_limit = line_buffer + LINE_SIZE - 5;

int lex_getc(int q) {
    for (;;) {
        if (env.linep > line_limit) {
            int c;
            while ((c = input_getc()) != 0 && c != '\n') {}
            env.linep = line_buffer;
            expansion.word_error = 1;
            shell_error("input line too long");
            return c;
        }
        int c = input_getc();
        // In single quotes, backquotes and substituted text a backslash is an ordinary character
        // and comes back unmarked.
        if (q == '\'' || q == '`' || from_substitution() || c != '\\') return c;
        int d = input_getc();
        // A backslash before a newline joins the two lines, except in double quotes, where the
        // newline is returned with its quote bit.
        if (d == '\n' && q != '"') continue;
        // Must come before strchr, which would find the string's own terminator when given a zero.
        if (d == 0) return 0;
        // Inside double quotes and in here-document bodies a backslash quotes only the
        // characters that are special there; before any other it stays a backslash.
        if ((q == '"' || q == QUOTE_HEREDOC) && !strchr("$`\"\\\n", d)) {
            input_unget(d);
            return '\\';
        }
        return d | QUOTE;
    }
}

// Has no bound of its own. It relies on lex_getc testing linep against line_limit between one raw
// store and the next.
static inline void store_raw(int c) { *env.linep++ = char(c); }

static void store_checked(int c) {
    if (env.linep >= line_limit) {
        shell_error("word too long");
        return;
    }
    *env.linep++ = char(c);
}

// Both delimiters stay in the word. In double quotes or braces an escaped closer, such as the
// inner quote in "a\"b", arrives with the quote bit set, so it differs from close and doesn't end
// the section.
static void lex_collect(int open, int close) {
    store_raw(open);
    for (;;) {
        int c = lex_getc(close);
        if (c == 0) {
            input_unget(0);
            shell_print("no closing ");
            char text[2] = {char(close), 0};
            syntax_error(text);
        }
        if (c == close) break;
        if (c == '\n' && interactive && env.top == input_stack) input.prompt = vars.ps2->value;
        store_raw(c);
    }
    store_raw(close);
}

// The characters that end a plain run of a word, as a table: every character of the input
// is tested.
static constexpr struct SeparatorTable {
    bool is[256] = {};
    constexpr SeparatorTable() {
        for (const char *c = "`$ '\"\t;&<>()|^\n"; *c; ++c) is[(unsigned char)*c] = true;
    }
} separators;

static bool is_separator(int c) { return unsigned(c) < 256 && separators.is[c]; }

int lex_next(int flags) {
    // Returns before token_word and token_flags are cleared, so a word or redirection that was
    // pushed back keeps its data. Zero means an empty slot, so a pushed-back end of input is read
    // afresh.
    if (parse.lookahead_token > 0) {
        int t = parse.lookahead_token;
        parse.lookahead_token = 0;
        if (t == '\n') parse.at_command_start = 1;
        return t;
    }
    int was_start = parse.at_command_start;
    parse.at_command_start = 0;
    parse.token_word = nullptr;
    parse.token_flags = 0;
    line_buffer[LINE_SIZE - 1] = 0;
    env.linep = line_buffer;
    int c;
    for (;;) {
        do c = lex_getc(0);
        while (c == ' ' || c == '\t');
        switch (c) {
        case 0:
            return 0;
        case '#':
            while ((c = lex_getc(0)) != 0 && c != '\n') {}
            input_unget(c);
            continue;
        case '\n':
            // The bodies start right after this newline, so they must be taken before another
            // token is read.
            read_pending_heredocs();
            parse.at_command_start = 1;
            if (parse.multiline_depth > 0 || (flags & LEX_CONTINUE)) {
                if (interactive && env.top == input_stack) input.prompt = vars.ps2->value;
                if (flags & LEX_CONTINUE) {
                    // The token after a skipped newline begins a command, so a then or done on its
                    // own line is still recognised.
                    was_start = 1;
                    continue;
                }
            }
            return '\n';
        case ';':
        case '&':
        case '|': {
            parse.at_command_start = 1;
            int d = lex_getc(0);
            char pair[3] = {char(c), char(d), 0};
            // A second character that forms no listed pair goes back: ;; gives TOK_DSEMI, while ;a
            // gives ; and leaves the a.
            int t = d ? reserved_token(pair) : 0;
            if (t) return t;
            input_unget(d);
            return c;
        }
        case '(':
        case ')':
            parse.at_command_start = 1;
            return c;
        case '^':
            parse.at_command_start = 1;
            return '|';
        case '<':
        case '>': {
            int d = lex_getc(0);
            int f;
            if (d == '<' || d == '>') {
                if (d != c) syntax_error("syntax error");
                f = c == '<' ? REDIR_HERE : REDIR_WRITE | REDIR_APPEND;
                d = lex_getc(0);
            } else {
                f = c == '<' ? REDIR_READ : REDIR_WRITE;
            }
            if (d == '&' && f != REDIR_HERE) f |= REDIR_DUP;
            else input_unget(d);
            parse.token_flags = f;
            return c;
        }
        default:
            break;
        }
        // Only a lone digit directly before < or > is a descriptor. 2>f sets pending_unit to 2 and
        // goes round to return >, whereas in 12>f the 1 is stored as the start of the word 12.
        if (c >= '0' && c <= '9') {
            int d = lex_getc(0);
            input_unget(d);
            if (d == '<' || d == '>') {
                parse.pending_unit = c - '0';
                continue;
            }
            store_checked(c);
            c = lex_getc(0);
        }
        break;
    }
    // The word: plain runs, quoted sections and ${...} joined together.
    for (;;) {
        if (c == '$') {
            store_checked('$');
            int d = lex_getc(0);
            if (d == '{') lex_collect('{', '}');
            else input_unget(d);
        } else if (c == '"' || c == '\'' || c == '`') {
            lex_collect(c, c);
        } else {
            // Put back so that the loop below tests it like the rest of the run. An escaped blank
            // carries the quote bit, misses the separator table and stays in the word.
            input_unget(c);
        }
        while ((c = lex_getc(0)) != 0 && !is_separator(c)) store_checked(c);
        if (c == '"' || c == '\'' || c == '`' || c == '$') continue;
        input_unget(c);
        break;
    }
    *env.linep = 0;
    // Quote characters and quote bits are still in the buffer, so 'if' or \if matches no reserved
    // word and stays ordinary.
    if (was_start) {
        int t = reserved_token(line_buffer);
        if (t) {
            parse.at_command_start = 1;
            return t;
        }
    }
    parse.token_word = string_save(line_buffer, current_area);
    return TOK_WORD;
}
