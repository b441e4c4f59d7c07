// Recursive descent over the tokens of one command line, building the command tree in
// the current area, and collection of here-document bodies into temporary files.
#include "shell/shell.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Builds the command tree for one line by recursive descent and collects here-document bodies.
// parse_command_line calls parse_list, which descends through parse_andor and parse_pipeline to
// parse_command, and compound commands recurse into parse_list. A level learns that it is finished
// by reading a token it can't use, which it hands back through the single lookahead slot. A null
// tree means that no command was found; the caller accepts that or reports it. Here-documents
// queue on pending_heredocs, are filled when the lexer meets the newline, and then stay on
// active_heredocs until their files are deleted.
ParseState parse{};

// Callers use their pointers straight after a failed check, so they depend on shell_fail not
// returning. Counters such as multiline_depth may be left raised; run_command_line resets them for
// the next line.
void syntax_error(const char *message) {
    parse.syntax_error_count++;
    if (interactive && env.top == input_stack) {
        parse.multiline_depth = 0;
        // If the newline is already in the lookahead slot, the bad line has been fully read, and
        // skipping on would swallow the next one.
        if (parse.lookahead_token != '\n') {
            int c;
            while ((c = input_getc()) != 0 && c != '\n') {}
        }
        parse.lookahead_token = 0;
    }
    shell_error(message);
    shell_fail();
}

static CommandNode *new_node(int kind, CommandNode *left = nullptr, CommandNode *right = nullptr) {
    CommandNode *t = (CommandNode *)node_alloc(sizeof(CommandNode));
    t->kind = kind;
    t->words = nullptr;
    t->redirections = nullptr;
    t->left = left;
    t->right = right;
    t->text = nullptr;
    return t;
}

static CommandNode *join(CommandNode *a, CommandNode *b) {
    if (a && b) return new_node(TLIST, a, b);
    return a ? a : b;
}

// There is one slot, so a second push before the next lex_next replaces the first.
static inline void push_back(int t) { parse.lookahead_token = t; }

static void expect(int token, int flags = 0) {
    if (lex_next(flags) != token) syntax_error("syntax error");
}

// The null entry added last marks the end of the vector. Redirection lists are closed the same
// way.
static char **finish_words(WordBlock *b) { return word_vector(word_add(nullptr, b)); }

static CommandNode *parse_andor();
static CommandNode *parse_command(int flags);

CommandNode *parse_list() {
    CommandNode *a = parse_andor();
    if (!a) return nullptr;
    int t = lex_next(0);
    if (t == '&') a = new_node(TASYNC, a);
    // Inside a compound command a newline separates commands as ; does. At depth 0 it ends the
    // line and is pushed back for parse_command_line.
    while (t == ';' || t == '&' || (t == '\n' && parse.multiline_depth > 0)) {
        CommandNode *b = parse_andor();
        // A trailing separator is fine: in { a; } the } has already been pushed back by
        // parse_command, so the list simply ends with a.
        if (!b) return a;
        t = lex_next(0);
        if (t == '&') b = new_node(TASYNC, b);
        a = join(a, b);
    }
    push_back(t);
    return a;
}

static CommandNode *parse_pipeline(int flags) {
    CommandNode *a = parse_command(flags);
    if (!a) return nullptr;
    int t;
    while ((t = lex_next(0)) == '|') {
        CommandNode *b = parse_command(LEX_CONTINUE);
        if (!b) syntax_error("syntax error");
        // Also wraps an earlier TPIPE: a | b | c becomes TPIPE(TPAREN(TPIPE(a, b)), c), so both
        // sides of a pipe are TCOM or TPAREN.
        if (a->kind != TCOM && a->kind != TPAREN) a = new_node(TPAREN, a);
        // A compound command on the right reads the pipe as a whole, in a child.
        if (b->kind != TCOM && b->kind != TPAREN) b = new_node(TPAREN, b);
        a = new_node(TPIPE, a, b);
    }
    push_back(t);
    return a;
}

// && and || have equal rank and group to the left: a && b || c gives TOR(TAND(a, b), c).
// LEX_CONTINUE lets the right-hand side start on a later line.
static CommandNode *parse_andor() {
    CommandNode *a = parse_pipeline(0);
    if (!a) return nullptr;
    int t;
    while ((t = lex_next(0)) == TOK_AND || t == TOK_OR) {
        CommandNode *b = parse_pipeline(LEX_CONTINUE);
        if (!b) syntax_error("syntax error");
        a = new_node(t == TOK_AND ? TAND : TOR, a, b);
    }
    push_back(t);
    return a;
}

static void note_heredoc(char *word, Redirection *r) {
    HereDoc *h = (HereDoc *)string_space(sizeof(HereDoc));
    if (!h) return;
    char *d = expand_single(word, EXP_SUBST);
    if (!d) return;
    r->flags |= REDIR_HERE_EXPAND;
    for (char *p = d; *p; ++p)
        if (*p & QUOTE) {
            // One quoted character anywhere in the delimiter turns expansion off for the whole
            // body. The loop still runs to the end to strip every quote bit: <<\EOF gives the
            // delimiter EOF with no expansion.
            r->flags &= ~REDIR_HERE_EXPAND;
            *p &= 0x7f;
        }
    h->delimiter = d;
    h->expand = r->flags & REDIR_HERE_EXPAND;
    h->redirection = r;
    h->next = nullptr;
    // The delimiter has been taken from word, which from now on holds the temporary file's name.
    // Null until then tells the clean-up code that there is nothing to unlink.
    r->word = nullptr;
    // Appended at the tail because bodies follow in the order of their operators: after cat <<A
    // <<B the body of A comes first.
    HereDoc **tail = &parse.pending_heredocs;
    while (*tail) tail = &(*tail)->next;
    *tail = h;
}

static int parse_redirection(int flags) {
    int t = lex_next(flags);
    if (t != '<' && t != '>') {
        push_back(t);
        return 0;
    }
    // Copied before the target word is read, since that lex_next clears token_flags. pending_unit
    // goes back to -1, meaning no digit, so that 2>f >g doesn't give the second redirection unit
    // 2.
    int f = parse.token_flags;
    int unit = parse.pending_unit;
    parse.pending_unit = -1;
    if (lex_next(0) != TOK_WORD) syntax_error("syntax error");
    Redirection *r = (Redirection *)node_alloc(sizeof(Redirection));
    r->unit = short(unit);
    r->flags = short(f);
    r->word = parse.token_word;
    parse.redir_list = word_add((char *)r, parse.redir_list);
    if (f & REDIR_HERE) note_heredoc(r->word, r);
    return 1;
}

// With allow_done set, a loop may close straight after its condition and has a null body; for
// passes 0 and must have a do.
static CommandNode *parse_do_group(int allow_done) {
    int t = lex_next(LEX_CONTINUE);
    if (t == TOK_DONE && allow_done) return nullptr;
    if (t != TOK_DO) syntax_error("syntax error");
    CommandNode *body = parse_list();
    expect(TOK_DONE, LEX_CONTINUE);
    return body;
}

// Returns a PLACEHOLDER with the then list on the left and the else part on the right. The closing
// fi is left for parse_command.
static CommandNode *parse_then_part() {
    int t = lex_next(0);
    if (t != TOK_THEN) {
        push_back(t);
        return nullptr;
    }
    CommandNode *holder = new_node(PLACEHOLDER);
    holder->left = parse_list();
    if (!holder->left) syntax_error("syntax error");
    t = lex_next(0);
    if (t == TOK_ELSE) {
        holder->right = parse_list();
        if (!holder->right) syntax_error("syntax error");
    } else if (t == TOK_ELIF) {
        CommandNode *cond = parse_list();
        // The rest of the chain nests to the right: each elif becomes a TELIF holding its
        // condition and its own then part, so a single fi closes them all.
        holder->right = new_node(TELIF, cond, parse_then_part());
    } else {
        push_back(t);
    }
    return holder;
}

static CommandNode *parse_case() {
    if (lex_next(0) != TOK_WORD) syntax_error("syntax error");
    CommandNode *t = new_node(TCASE);
    t->text = parse.token_word;
    // The word just read cleared this flag, and without it in would come back as an ordinary word.
    parse.at_command_start++;
    parse.multiline_depth++;
    expect(TOK_IN, LEX_CONTINUE);
    parse.at_command_start++;
    CommandNode *chain = nullptr;
    for (;;) {
        int tok = lex_next(LEX_CONTINUE);
        if (tok == TOK_ESAC) break;
        WordBlock *patterns = nullptr;
        for (;;) {
            if (tok != TOK_WORD) syntax_error("syntax error");
            patterns = word_add(parse.token_word, patterns);
            tok = lex_next(0);
            if (tok != '|') break;
            tok = lex_next(0);
        }
        if (tok != ')') syntax_error("syntax error");
        // Each arm keeps its commands on the left and its patterns in words. Arms are chained by
        // TLIST in source order, and a single arm stands without one.
        CommandNode *arm = new_node(TPAT, parse_list());
        arm->words = finish_words(patterns);
        chain = join(chain, arm);
        tok = lex_next(LEX_CONTINUE);
        // The last arm may omit its ;; before esac.
        if (tok == TOK_ESAC) break;
        if (tok != TOK_DSEMI) syntax_error("syntax error");
    }
    // Lowered only once esac has been read, so newlines between arms are skipped while the one
    // after esac can end the command.
    parse.multiline_depth--;
    t->left = chain;
    return t;
}

static CommandNode *parse_command(int flags) {
    // Set aside so that a nested command collects only its own redirections; put back on both
    // normal ways out.
    WordBlock *saved_redirs = parse.redir_list;
    parse.redir_list = nullptr;
    if (parse.multiline_depth > 0) flags |= LEX_CONTINUE;
    // Newlines may be skipped only before the command's first token. Once a redirection has been
    // read, a newline ends the command.
    int f = flags;
    while (parse_redirection(f)) f = 0;
    CommandNode *t = nullptr;
    int tok = lex_next(f);
    switch (tok) {
    case '(':
    case '{': {
        parse.multiline_depth++;
        CommandNode *list = parse_list();
        expect(tok == '(' ? ')' : '}', LEX_CONTINUE);
        parse.multiline_depth--;
        t = new_node(tok == '(' ? TPAREN : TBRACE, list);
        break;
    }
    case TOK_DOT:
        if (lex_next(0) != TOK_WORD) syntax_error("syntax error");
        t = new_node(TDOT);
        t->words = finish_words(word_add(parse.token_word, nullptr));
        break;
    case TOK_FOR: {
        if (lex_next(0) != TOK_WORD) syntax_error("syntax error");
        t = new_node(TFOR);
        t->text = parse.token_word;
        // Lets in, or a do that directly follows the name, be recognised as reserved.
        parse.at_command_start = 1;
        parse.multiline_depth++;
        int n = lex_next(0);
        if (n == TOK_IN) {
            // Recognising in raised the flag again. Clearing it makes the first value an ordinary
            // word even if it is spelled like a reserved one, as in for x in if. Without an in,
            // words stays null.
            parse.at_command_start = 0;
            WordBlock *values = nullptr;
            while ((n = lex_next(0)) == TOK_WORD) values = word_add(parse.token_word, values);
            t->words = finish_words(values);
        }
        // A newline or ; before do is used up here; any other token, such as do itself, goes back
        // for parse_do_group.
        if (n != '\n' && n != ';') push_back(n);
        t->left = parse_do_group(0);
        parse.multiline_depth--;
        break;
    }
    case TOK_WHILE:
    case TOK_UNTIL:
        parse.multiline_depth++;
        t = new_node(tok == TOK_WHILE ? TWHILE : TUNTIL, parse_list());
        t->right = parse_do_group(1);
        parse.multiline_depth--;
        break;
    case TOK_CASE:
        t = parse_case();
        break;
    case TOK_IF: {
        parse.multiline_depth++;
        CommandNode *cond = parse_list();
        t = new_node(TIF, cond, parse_then_part());
        expect(TOK_FI, LEX_CONTINUE);
        parse.multiline_depth--;
        break;
    }
    default: {
        push_back(tok);
        WordBlock *words = nullptr;
        // Words and redirections may be mixed: echo >f a yields the words echo and a plus one
        // redirection.
        for (;;) {
            tok = lex_next(0);
            if (tok == TOK_WORD) {
                words = word_add(parse.token_word, words);
            } else if (tok == '<' || tok == '>') {
                push_back(tok);
                parse_redirection(0);
            } else {
                push_back(tok);
                break;
            }
        }
        // Nothing was read except the pushed-back token, so this is no command. A redirection by
        // itself, such as >f, does count and gives a TCOM with an empty word list.
        if (!words && !parse.redir_list) {
            parse.redir_list = saved_redirs;
            return nullptr;
        }
        t = new_node(TCOM);
        t->words = finish_words(words);
        break;
    }
    }
    while (parse_redirection(0)) {}
    if (parse.redir_list) {
        // Redirections are attached only to TCOM and TPAREN nodes, so a loop written as while ...
        // done <f is wrapped in a TPAREN that carries them.
        if (t->kind != TCOM && t->kind != TPAREN) t = new_node(TPAREN, t);
        t->redirections = (Redirection **)finish_words(parse.redir_list);
    }
    parse.redir_list = saved_redirs;
    return t;
}

// Returns -1 at end of input, 0 for a usable tree and 1 if errors were counted. An empty line is
// no error: it leaves a null tree.
int parse_command_line() {
    parse.at_command_start = 1;
    parse.lookahead_token = 0;
    parse.syntax_error_count = 0;
    parse.pending_unit = -1;
    parse.depth++;
    int t = lex_next(0);
    if (t == 0) {
        parse.depth--;
        return -1;
    }
    push_back(t);
    parse.tree = parse_list();
    t = lex_next(0);
    // parse_list stops at a token it can't use, so a stray ) or done turns up here.
    if (t != '\n') syntax_error("syntax error");
    parse.depth--;
    return parse.syntax_error_count != 0;
}

// ---- here-documents

static void read_heredoc_body(HereDoc *h, int q) {
    char name[30] = ".msh_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return;
    // From here on the redirection names the temporary file, as if the user had written an
    // ordinary input file.
    h->redirection->word = string_save(name, current_area);
    jmp_buf point;
    recovery.error_point = &point;
    if (env_push(setjmp(point))) {
        unlink(name);
        close(fd);
        return;
    }
    InputFrame *source = env.top;
    if (source < input_stack) {
        env_pop();
        close(fd);
        return;
    }
    input_push_shared(source->arg, source->reader);
    env.top->kind = source->kind;
    env.base = env.top;
    static char line[LINE_SIZE];
    for (;;) {
        if (interactive && source == input_stack) input.prompt = vars.ps2->value;
        int n = 0, c;
        bool ended = false;
        while ((c = lex_getc(q)) != 0 && c != '\n') {
            if (q == '\'') c &= 0x7f;
            line[n++] = char(c);
            // Stops with one byte left for the terminator. A line this long is reported as an
            // unclosed document, like end of input.
            if (n >= LINE_SIZE - 1) {
                ended = true;
                break;
            }
        }
        if (c == 0) ended = true;
        line[n] = 0;
        // Compared before the newline is added, and exactly: leading or trailing blanks keep a
        // line from matching the delimiter.
        if (!ended && strcmp(line, h->delimiter) == 0) break;
        if (ended) {
            shell_print("here document `");
            shell_print(h->delimiter);
            shell_error("' unclosed");
            break;
        }
        // The newline replaces the terminator, and the length is passed explicitly: for the line
        // ab, n is 2 and three bytes are written.
        line[n] = '\n';
        (void)!write(fd, line, size_t(n) + 1);
    }
    // The source frame shares its argument with the body's frame, so it goes on
    // reading after the body.
    env_pop();
    close(fd);
}

void read_pending_heredocs() {
    if (!parse.pending_heredocs) return;
    HereDoc *h = parse.pending_heredocs, *last = nullptr;
    for (; h; h = h->next) {
        read_heredoc_body(h, h->expand ? QUOTE_HEREDOC : '\'');
        last = h;
    }
    // The whole batch goes to the front of the active list in one step. last can't be null,
    // because an empty queue returned at the top.
    last->next = parse.active_heredocs;
    parse.active_heredocs = parse.pending_heredocs;
    parse.pending_heredocs = nullptr;
}

// link addresses the pointer leading to the current record, so removing the first one needs no
// special case. Records are only unlinked from the list, not freed; their memory goes with their
// area.
static void delete_where(int area, bool all) {
    HereDoc **link = &parse.active_heredocs;
    while (*link) {
        HereDoc *h = *link;
        if (all || cell_get_area(h) >= area) {
            if (h->redirection->word) unlink(h->redirection->word);
            *link = h->next;
        } else {
            link = &h->next;
        }
    }
}

void heredoc_delete_from(int area) { delete_where(area, false); }

void heredoc_delete_all() {
    delete_where(0, true);
    // Documents whose line was never completed are only on this list. Bodies not yet read have a
    // null word and are passed over.
    for (HereDoc *h = parse.pending_heredocs; h; h = h->next)
        if (h->redirection->word) unlink(h->redirection->word);
    parse.pending_heredocs = nullptr;
}
