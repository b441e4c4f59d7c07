// test and [: evaluate a condition given as separate arguments; the answer is the exit status.
#include "lib/messages.h"
#include "lib/xfuncs.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

enum TokenClass : unsigned char { UNARY, BINARY, NEGATION, LOGICAL, PAREN };

enum TokenNumber : unsigned char {
    FILE_READABLE = 1,
    FILE_WRITABLE,
    FILE_EXECUTABLE,
    FILE_EXISTS,
    FILE_REGULAR,
    FILE_DIRECTORY,
    FILE_CHAR_DEVICE,
    FILE_BLOCK_DEVICE,
    FILE_FIFO,
    FILE_SOCKET,
    FILE_SYMLINK,
    FILE_NOT_EMPTY,
    FILE_TERMINAL,
    FILE_SETUID,
    FILE_SETGID,
    FILE_STICKY,
    FILE_NEWER,
    FILE_OLDER,
    FILE_SAME,
    FILE_OWNED,
    FILE_GROUP_OWNED,
    STRING_EMPTY,
    STRING_NOT_EMPTY,
    STRING_EQUAL,
    STRING_DIFFERENT,
    STRING_LESS,
    STRING_GREATER,
    INT_EQUAL,
    INT_DIFFERENT,
    INT_GREATER_EQUAL,
    INT_GREATER,
    INT_LESS_EQUAL,
    INT_LESS,
    NOT,
    AND,
    OR,
    OPEN_PAREN,
    CLOSE_PAREN,
};

struct Token {
    char text[4];
    TokenNumber number;
    TokenClass token_class;
};

constexpr Token TOKENS[] = {
    {"-r", FILE_READABLE, UNARY},
    {"-w", FILE_WRITABLE, UNARY},
    {"-x", FILE_EXECUTABLE, UNARY},
    {"-e", FILE_EXISTS, UNARY},
    {"-f", FILE_REGULAR, UNARY},
    {"-d", FILE_DIRECTORY, UNARY},
    {"-c", FILE_CHAR_DEVICE, UNARY},
    {"-b", FILE_BLOCK_DEVICE, UNARY},
    {"-p", FILE_FIFO, UNARY},
    {"-u", FILE_SETUID, UNARY},
    {"-g", FILE_SETGID, UNARY},
    {"-k", FILE_STICKY, UNARY},
    {"-s", FILE_NOT_EMPTY, UNARY},
    {"-t", FILE_TERMINAL, UNARY},
    {"-z", STRING_EMPTY, UNARY},
    {"-n", STRING_NOT_EMPTY, UNARY},
    {"-h", FILE_SYMLINK, UNARY},
    {"-O", FILE_OWNED, UNARY},
    {"-G", FILE_GROUP_OWNED, UNARY},
    {"-L", FILE_SYMLINK, UNARY},
    {"-S", FILE_SOCKET, UNARY},
    {"=", STRING_EQUAL, BINARY},
    {"!=", STRING_DIFFERENT, BINARY},
    {"<", STRING_LESS, BINARY},
    {">", STRING_GREATER, BINARY},
    {"-eq", INT_EQUAL, BINARY},
    {"-ne", INT_DIFFERENT, BINARY},
    {"-ge", INT_GREATER_EQUAL, BINARY},
    {"-gt", INT_GREATER, BINARY},
    {"-le", INT_LESS_EQUAL, BINARY},
    {"-lt", INT_LESS, BINARY},
    {"-nt", FILE_NEWER, BINARY},
    {"-ot", FILE_OLDER, BINARY},
    {"-ef", FILE_SAME, BINARY},
    {"!", NOT, NEGATION},
    {"-a", AND, LOGICAL},
    {"-o", OR, LOGICAL},
    {"(", OPEN_PAREN, PAREN},
    {")", CLOSE_PAREN, PAREN},
};

// Each nesting level costs a few stack frames; a hostile argument list of a million
// parentheses must end with a message, not a stack overflow.
constexpr int MAX_NESTING = 1000;

char **cursor; // next argument to read
int nesting;   // parentheses currently open
gid_t *groups; // supplementary groups, read on the first access check that needs them
int group_count = -1;

const Token *lookup(const char *text) {
    if (!text) return nullptr;
    // Most words are no operator: the first two letters settle it without a call.
    for (const Token &t : TOKENS)
        if (t.text[0] == text[0] && t.text[1] == text[1] && strcmp(text, t.text) == 0) return &t;
    return nullptr;
}

bool is_binary(const char *text) {
    const Token *t = lookup(text);
    return t && t->token_class == BINARY;
}

[[noreturn]] void syntax_error(const char *operand, const char *message) {
    if (operand) qv_error_msg_and_die("%s: %s", operand, message);
    qv_error_msg_and_die("%s", message);
}

// Decimal, 32 bits on every build: a router script must not mean something else on a
// 64-bit host. Leading blanks go to strtol, trailing blanks are skipped.
int32_t get_number(const char *text) {
    errno = 0;
    char *end;
    long value = strtol(text, &end, 10);
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        qv_error_msg_and_die("%s: out of range", text);
    while (*end == ' ' || (*end >= '\t' && *end <= '\r')) ++end;
    if (*end) qv_error_msg_and_die("%s: bad number", text);
    return int32_t(value);
}

bool in_group(gid_t gid) {
    if (gid == getgid() || gid == getegid()) return true;
    if (group_count < 0) {
        int count = getgroups(0, nullptr);
        if (count > 0) {
            groups = static_cast<gid_t *>(xmalloc(size_t(count) * sizeof *groups));
            count = getgroups(count, groups);
        }
        group_count = count > 0 ? count : 0;
    }
    for (int i = 0; i < group_count; ++i)
        if (groups[i] == gid) return true;
    return false;
}

// stat or lstat. Run inside a shell (no process of its own), a name under /proc could
// tell the shell's descriptors and process from those of a child: such a look-up is
// answered by a child instead. Only file systems without a device can be /proc; a link
// on one (a descriptor's link under /proc/self/fd) is not followed here at all.
int look(const char *path, struct stat *st, bool follow = true) {
    if (!qv_exit_trap) return follow ? stat(path, st) : lstat(path, st);
    int r = lstat(path, st);
    if (r != 0) {
        if (strstr(path, "self")) qv_exit(QV_EXIT_RETRY);
        return r;
    }
    if (qv_major(st->st_dev) == 0) {
        struct statfs fs;
        if (S_ISLNK(st->st_mode) || (statfs(path, &fs) == 0 && fs.f_type == 0x9fa0))
            qv_exit(QV_EXIT_RETRY);
    }
    if (follow && S_ISLNK(st->st_mode)) {
        r = stat(path, st);
        if (r == 0 && qv_major(st->st_dev) == 0) {
            struct statfs fs;
            if (statfs(path, &fs) == 0 && fs.f_type == 0x9fa0) qv_exit(QV_EXIT_RETRY);
        }
    }
    return r;
}

// mode is the owner's bit of the permission asked for (S_IRUSR, S_IWUSR or S_IXUSR).
bool accessible(const char *path, mode_t mode) {
    struct stat st;
    if (look(path, &st) != 0) return false;
    uid_t euid = geteuid();
    if (euid == 0) {
        if (mode != S_IXUSR) return true;
        if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return true;
    }
    if (st.st_uid == euid) return st.st_mode & mode;
    if (in_group(st.st_gid)) return st.st_mode & (mode >> 3);
    return st.st_mode & (mode >> 6);
}

bool unary(TokenNumber op, const char *operand) {
    switch (op) {
    case FILE_TERMINAL: {
        int fd = get_number(operand);
        // The shell's own descriptors start at 10; a child has none of them.
        if (qv_exit_trap && fd > 9) qv_exit(QV_EXIT_RETRY);
        return isatty(fd);
    }
    case STRING_EMPTY: return *operand == '\0';
    case STRING_NOT_EMPTY: return *operand != '\0';
    case FILE_READABLE: return accessible(operand, S_IRUSR);
    case FILE_WRITABLE: return accessible(operand, S_IWUSR);
    case FILE_EXECUTABLE: return accessible(operand, S_IXUSR);
    default: break;
    }
    struct stat st;
    if (op == FILE_SYMLINK) return look(operand, &st, false) == 0 && S_ISLNK(st.st_mode);
    if (look(operand, &st) != 0) return false;
    switch (op) {
    case FILE_REGULAR: return S_ISREG(st.st_mode);
    case FILE_DIRECTORY: return S_ISDIR(st.st_mode);
    case FILE_CHAR_DEVICE: return S_ISCHR(st.st_mode);
    case FILE_BLOCK_DEVICE: return S_ISBLK(st.st_mode);
    case FILE_FIFO: return S_ISFIFO(st.st_mode);
    case FILE_SOCKET: return S_ISSOCK(st.st_mode);
    case FILE_SETUID: return st.st_mode & S_ISUID;
    case FILE_SETGID: return st.st_mode & S_ISGID;
    case FILE_STICKY: return st.st_mode & S_ISVTX;
    case FILE_NOT_EMPTY: return st.st_size > 0;
    case FILE_OWNED: return st.st_uid == geteuid();
    case FILE_GROUP_OWNED: return st.st_gid == getegid();
    default: return true; // -e
    }
}

int compare_mtime(const struct stat &a, const struct stat &b) {
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec < b.st_mtim.tv_sec ? -1 : 1;
    if (a.st_mtim.tv_nsec != b.st_mtim.tv_nsec)
        return a.st_mtim.tv_nsec < b.st_mtim.tv_nsec ? -1 : 1;
    return 0;
}

bool binary(TokenNumber op, const char *left, const char *right) {
    switch (op) {
    case STRING_EQUAL: return strcmp(left, right) == 0;
    case STRING_DIFFERENT: return strcmp(left, right) != 0;
    case STRING_LESS: return strcmp(left, right) < 0;
    case STRING_GREATER: return strcmp(left, right) > 0;
    case FILE_NEWER:
    case FILE_OLDER:
    case FILE_SAME: {
        struct stat a, b;
        if (look(left, &a) != 0 || look(right, &b) != 0) return false;
        if (op == FILE_SAME) return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
        int order = compare_mtime(a, b);
        return op == FILE_NEWER ? order > 0 : order < 0;
    }
    default: break;
    }
    int32_t l = get_number(left), r = get_number(right);
    switch (op) {
    case INT_EQUAL: return l == r;
    case INT_DIFFERENT: return l != r;
    case INT_GREATER_EQUAL: return l >= r;
    case INT_GREATER: return l > r;
    case INT_LESS_EQUAL: return l <= r;
    default: return l < r;
    }
}

// Evaluates the comparison at args[0..2]; args[1] is a binary operator.
bool comparison(char **args) {
    return binary(lookup(args[1])->number, args[0], args[2]);
}

bool or_expression();

bool primary() {
    bool negate = false;
    while (*cursor && strcmp(*cursor, "!") == 0) {
        negate = !negate;
        ++cursor;
    }
    const char *arg = *cursor;
    if (!arg) syntax_error(nullptr, "argument expected");
    ++cursor;
    const Token *t = lookup(arg);
    bool result;
    if (t && t->number == OPEN_PAREN) {
        if (++nesting > MAX_NESTING) qv_error_msg_and_die("expression too deeply nested");
        result = or_expression();
        if (!*cursor || strcmp(*cursor, ")") != 0) syntax_error(nullptr, "closing paren expected");
        ++cursor;
        --nesting;
    } else if (t && t->token_class == UNARY) {
        if (!*cursor) syntax_error(arg, "argument expected");
        result = unary(t->number, *cursor++);
    } else if (is_binary(*cursor)) {
        if (!cursor[1]) syntax_error(*cursor, "argument expected");
        result = comparison(cursor - 1);
        cursor += 2;
    } else {
        result = *arg != '\0';
    }
    return result != negate;
}

bool and_expression() {
    bool result = primary();
    while (*cursor && strcmp(*cursor, "-a") == 0) {
        ++cursor;
        result = primary() & result; // both sides are always evaluated
    }
    return result;
}

bool or_expression() {
    bool result = and_expression();
    while (*cursor && strcmp(*cursor, "-o") == 0) {
        ++cursor;
        result = and_expression() | result;
    }
    return result;
}

bool evaluate(int count, char **args) {
    if (count == 0) return false;
    if (count == 1) return *args[0] != '\0';
    bool negated = strcmp(args[0], "!") == 0;
    if (count == 2 && negated) return *args[1] == '\0';
    if (count == 3 && !negated && is_binary(args[1])) return comparison(args);
    if (count == 4 && negated && is_binary(args[2])) return !comparison(args + 1);
    cursor = args;
    bool result = or_expression();
    if (*cursor) syntax_error(*cursor, "unknown operand");
    return result;
}

} // namespace

int test_main(int argc, char **argv) {
    // A shell may run this entry many times in one process: nothing carries over.
    nesting = 0;
    free(groups);
    groups = nullptr;
    group_count = -1;
    if (strcmp(qv_applet_name, "[") == 0) {
        if (argc < 2 || strcmp(argv[argc - 1], "]") != 0) qv_error_msg_and_die("missing ]");
        argv[--argc] = nullptr;
    }
    return evaluate(argc - 1, argv + 1) ? 0 : 1;
}
