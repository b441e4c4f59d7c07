// The command shell's shared records and state: the cell arena, the command tree, the
// input stack and its recovery points, expansion, execution and child processes.
// What a stage shares with the others is a record of that stage (vars, input, recovery,
// parse, expansion, execution, signals, traps): a name says which stage owns it.
// Frames that a longjmp crosses hold nothing with a destructor: only plain data here.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>

constexpr int ARENA_SIZE = 90000;
constexpr int CELL_FREE = 32767;
constexpr int LINE_SIZE = 2100;
constexpr int SHELL_FD_BASE = 10;
constexpr int QUOTE = 0x80;
constexpr int INPUT_DEPTH = 8;
// Slot 0 is the EXIT trap, which fork_child clears in the child, so valid indexes into the trap
// arrays run from 0 to 128.
constexpr int NUM_TRAPS = 129;

// ---- command tree
enum NodeKind {
    PLACEHOLDER, TCOM, TPAREN, TPIPE, TLIST, TOR, TAND, TFOR, TDO, TCASE,
    TIF, TWHILE, TUNTIL, TELIF, TPAT, TBRACE, TASYNC, TDOT
};

constexpr int REDIR_READ = 1, REDIR_HERE = 2, REDIR_WRITE = 4, REDIR_APPEND = 8,
              REDIR_HERE_EXPAND = 16, REDIR_DUP = 32, REDIR_CLOSE = 64;

struct Redirection {
    short unit;
    short flags;
    char *word;
};

struct CommandNode {
    int kind;
    char **words;
    Redirection **redirections;
    CommandNode *left;
    CommandNode *right;
    char *text;
};

struct HereDoc {
    char *delimiter;
    int expand;
    Redirection *redirection;
    HereDoc *next;
};

// The array is declared with one element and comes last, so a block for more words needs storage
// beyond sizeof(WordBlock).
struct WordBlock {
    short capacity;
    short count;
    char *words[1];
};

constexpr int VAR_READONLY = 1, VAR_EXPORT = 2, VAR_OWNS_TEXT = 4;

// text starts with the variable's name: set_status checks its first character for '?' before it
// reuses a cached record.
struct ShellVar {
    char *value;
    char *text;
    ShellVar *next;
    unsigned char status;
};

// ---- arena (arena.cpp)
extern int current_area;
void arena_init();
void *getcell(size_t n);
void cell_free(void *p);
void area_release(int n);
void arena_compact();
void cell_set_area(void *p, int n);
int cell_get_area(void *p);
void *string_space(size_t n);
char *string_save(const char *s, int area);
char *string_save_n(const char *s, size_t length, int area);
void *node_alloc(size_t n);
WordBlock *word_add(char *word, WordBlock *block);
char **word_vector(WordBlock *block);

// Letters, digits and '_' as names use them (the shell's locale is C): inline, since
// every character of a name or a word passes here.
[[gnu::always_inline]] inline bool is_name_start(int c) { return unsigned((c | 0x20) - 'a') < 26 || c == '_'; }
// Below '0' the subtraction wraps to a huge unsigned value, so one comparison checks both ends:
// '/' gives -1 and ':' gives 10, and both fail.
[[gnu::always_inline]] inline bool is_digit(int c) { return unsigned(c - '0') < 10; }
[[gnu::always_inline]] inline bool is_name_char(int c) { return is_name_start(c) || is_digit(c); }

// ---- variables (arena.cpp)
extern char empty_string[];
struct ShellVars {
    ShellVar *list;
    // The variables the shell itself reads, kept at hand.
    ShellVar *home, *ps1, *ps2, *path, *shell, *ifs;
    char **positional_params;  // $0, then $1 ...
    int positional_count;
    unsigned char flags[26];  // the option letters a to z, as $- shows them
};
extern ShellVars vars;
inline bool flag_on(char c) { return vars.flags[c - 'a'] != 0; }
ShellVar *var_lookup(const char *name);
const char *var_peek(const char *name);
void var_set(ShellVar *v, const char *value);
int var_assign(char *word, int copy);
// var_assign that hands back the record (null when the word is no assignment).
ShellVar *var_assign_record(char *word, int copy);
char **var_environment(int all, WordBlock *extra);
void var_mark(ShellVar *v, int bits, bool on);
bool is_assignment(const char *word);
bool is_name(const char *word);
void set_number_var(const char *name, long value);
void set_number_value(ShellVar *v, long value);

// ---- input stack and errors (input.cpp)
enum SourceKind { SRC_OTHER, SRC_PARAM, SRC_SUBST, SRC_FILE };
struct ReadBuffer {
    int owner;
    char data[512];
    char *rp;
    char *ep;
};
struct InputFrame;
struct InputArg {
    const char *text;
    char **words;
    int fd;
    int buffer_id;
    unsigned position;
    ReadBuffer *buffer;
    int child;  // command substitution: the child to collect at the end
};
typedef int (*Reader)(InputArg *, InputFrame *);
struct InputFrame {
    Reader reader;
    InputArg *arg;
    int pushback;
    unsigned char prev;
    unsigned char nlcount;
    unsigned char extra;
    unsigned char kind;
};
struct ShellEnv {
    char *linep;
    InputFrame *base;
    InputFrame *top;
    jmp_buf *error_point;
    int fd_base;
    ShellEnv *outer;
};

extern InputFrame *const input_stack;
extern ShellEnv env;
// The words being read or expanded are collected here (env.linep).
extern char line_buffer[LINE_SIZE];
extern int interactive;
struct InputState {
    const char *prompt = "";  // shown before the next line is read from the terminal
    int last_kind;            // the SourceKind of the last character read
};
extern InputState input;
// Where errors unwind to: the setjmp points of the innermost protected regions.
struct RecoveryPoints {
    jmp_buf *error_point;    // shell_error, through the next saved environment
    jmp_buf *failure_point;  // shell_fail: the running command gives up
};
extern RecoveryPoints recovery;

int read_file_char(InputArg *, InputFrame *);
int read_line_char(InputArg *, InputFrame *);
int read_string_nl(InputArg *, InputFrame *);
int read_words(InputArg *, InputFrame *);
int read_string_blank(InputArg *, InputFrame *);
int read_string(InputArg *, InputFrame *);
int read_string_quoted(InputArg *, InputFrame *);
int read_param_words(InputArg *, InputFrame *);
int read_here_char(InputArg *, InputFrame *);
int read_subst_quoted(InputArg *, InputFrame *);
int read_subst(InputArg *, InputFrame *);

void input_push(InputArg *arg, Reader reader);
void input_push_shared(InputArg *arg, Reader reader);
int input_getc();
void input_unget(int c);
void input_reset();
void input_clear();
int fd_remap(int fd);
void close_shell_fds();
int env_push(int returned);
void env_pop();
void env_unwind(ShellEnv *mark);
void shell_print(const char *s);
void shell_warn(const char *s);
void shell_error(const char *s);
[[noreturn]] void shell_fail();
[[noreturn]] void shell_leave();
// Whether the last character read came from a substituted value or command output.
inline bool from_substitution() {
    return input.last_kind == SRC_PARAM || input.last_kind == SRC_SUBST;
}

// ---- lexer and parser (lexer.cpp, parser.cpp)
constexpr int LEX_CONTINUE = 1;
// Quote context of an expanded here-document body.
constexpr int QUOTE_HEREDOC = 1;
enum Token {
    TOK_WORD = 256, TOK_AND, TOK_OR, TOK_DSEMI, TOK_IF, TOK_THEN, TOK_ELSE, TOK_ELIF, TOK_FI,
    TOK_CASE, TOK_ESAC, TOK_FOR, TOK_WHILE, TOK_UNTIL, TOK_DO, TOK_DONE, TOK_IN, TOK_DOT
};
struct ParseState {
    int lookahead_token;
    int at_command_start;  // a reserved word may come next
    int multiline_depth;   // open compound commands: the next line prompts with PS2
    int token_flags;
    int pending_unit = -1;  // the descriptor digit before a redirection, -1 when none
    int syntax_error_count;
    // Above 0 while the parser allocates: running out reads "command line too complicated".
    int depth;
    char *token_word;
    CommandNode *tree;  // the command line just parsed
    WordBlock *redir_list;
    HereDoc *pending_heredocs, *active_heredocs;
};
extern ParseState parse;

int lex_getc(int q);
int lex_next(int flags);
[[noreturn]] void syntax_error(const char *message);
int parse_command_line();
CommandNode *parse_list();
void read_pending_heredocs();
void heredoc_delete_from(int area);
void heredoc_delete_all();

// ---- expansion (expand.cpp)
constexpr int EXP_SUBST = 1, EXP_SPLIT = 2, EXP_GLOB = 4, EXP_ASSIGN = 8, EXP_TRIM = 16,
              EXP_ALL = 31;
// The word itself may be handed back when nothing in it changes (its user only reads it).
constexpr int EXP_SHARED = 32;
struct ExpandState {
    unsigned char word_error;  // a word failed: its reading stops
    int direct_words_off;      // every word goes through the input stack
};
extern ExpandState expansion;
int expand_word(const char *word, WordBlock **block, int flags);
char *expand_single(const char *word, int flags);
char **expand_words(char **words, int flags);
int pattern_match(const char *s, const char *p);
int heredoc_open(const char *name, int expand);
void trim_quotes(char *s);
bool is_ifs(int c);
void ifs_changed();

// ---- execution (exec.cpp)
constexpr int FLAG_EXEC = 1;
struct LoopFrame {
    jmp_buf point;
    LoopFrame *outer;
    ShellEnv *env_mark;
    jmp_buf *failure;
    int area;
};
struct ExecState {
    int exit_status;
    int exec_flag;           // exec's command runs: leaving the shell fails back to exec
    int in_child;            // a forked child of the shell
    int direct_applets_off;  // every applet is started by exec
    int loop_break_flag;
    LoopFrame *loop_frames;
};
extern ExecState execution;
int run_node(CommandNode *t, int *pin, int *pout, int flags);
int run_simple(CommandNode *t, int *pin, int *pout, int flags, char **wp);
int loop_exit(const char *level, int brk);
void run_trap(int n);
int run_string(InputArg *arg, Reader reader);
void set_signal(int n, void (*handler)(int));
int get_number(const char *word);

// ---- built-ins and main loop (builtins.cpp, main.cpp)
// The built-in commands, in byte order of their names (find_builtin relies on it). The
// table holds names only and run_builtin reaches the functions through a switch, so a
// position-independent start has no pointer of it to relocate.
// clang-format off
#define SHELL_BUILTINS(X) \
    X(".", builtin_dot) \
    X(":", builtin_colon) \
    X("break", builtin_break) \
    X("cd", builtin_cd) \
    X("continue", builtin_continue) \
    X("eval", builtin_eval) \
    X("exec", builtin_exec) \
    X("exit", builtin_exit) \
    X("export", builtin_export) \
    X("help", builtin_help) \
    X("login", builtin_login) \
    X("newgrp", builtin_login) \
    X("read", builtin_read) \
    X("readonly", builtin_readonly) \
    X("set", builtin_set) \
    X("shift", builtin_shift) \
    X("times", builtin_times) \
    X("trap", builtin_trap) \
    X("umask", builtin_umask) \
    X("wait", builtin_wait)
// clang-format on
struct Builtin {
    char name[9];
};
extern const Builtin builtin_table[];
const Builtin *find_builtin(const char *name);
int run_builtin(const Builtin *builtin, CommandNode *t);
int builtin_exec(CommandNode *t);
void set_dash();
void run_command_line();

// ---- program start and child processes (process.cpp)
// What the signal handlers set and read.
struct SignalState {
    int interrupted;
    int heed_interrupt = 1;  // a SIGINT ends a non-interactive shell at once
    int in_parse;            // a SIGINT goes back to the prompt
    int pending_trap;        // the signal whose trap runs after the command
};
extern SignalState signals;
// The trap built-in's commands by signal number (0: EXIT), and the signals whose handler
// the shell installed (those ignored at its start stay ignored).
struct TrapTable {
    char *commands[NUM_TRAPS];
    unsigned char owned[NUM_TRAPS];
};
extern TrapTable traps;
const char *exec_program(const char *name, char **argv, char **envp);
int wait_child(int pid, int can_interrupt);
int set_status(int status);
int open_pipe(int *pair);
void close_pipe(int *pair);
void on_interrupt(int sig);
void on_trapped_signal(int sig);
int fork_child();
int spawn_program(const char *name, char **argv, char **envp, const int *pin, const int *pout,
                  Redirection **redirs, char **redirect_words);
void child_redirect(Redirection **redirs, char **words, const int *pin, const int *pout);
[[noreturn]] void child_exit(int status);
bool runs_directly(const char *name);
[[noreturn]] void run_directly(char **argv, char **envp);
constexpr int RUN_IN_CHILD = -2;
const char *runs_in_shell(char **argv);
int run_in_shell(const char *name, char **argv);
void install_handler(int sig, void (*handler)(int));

// ---- line editor (cmdedit.cpp)
int cmdedit_read_input(const char *prompt, char *line);
