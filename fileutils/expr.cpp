// expr: evaluate an expression whose tokens are the arguments and print its value.
#include "lib/messages.h"
#include "lib/xfuncs.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex.h>

namespace {

// A value is an integer or an owned string; operators free the values they consume.
struct Value {
    // Selects the live member: when true, text is a heap string this value owns and frees; when
    // false, number counts and text is null.
    bool is_string;
    int32_t number;
    char *text;
};

// Every level of parentheses or nested keyword goes through several frames; bound the
// depth so that a hostile argument list ends with a message instead of a stack overflow.
constexpr int MAX_NESTING = 1000;

// The next unread argument. The null pointer that ends argv ends the input too, so it is tested
// before each read.
char **cursor;
// Keyword and parenthesis levels now open; primary() raises and lowers it around each evaluation.
int nesting;

Value *make_number(int32_t number) {
    auto *v = static_cast<Value *>(xmalloc(sizeof(Value)));
    *v = {false, number, nullptr};
    return v;
}

Value *make_string(const char *text) {
    auto *v = static_cast<Value *>(xmalloc(sizeof(Value)));
    *v = {true, 0, qv_xstrdup(text)};
    return v;
}

void free_value(Value *v) {
    if (v->is_string) free(v->text);
    free(v);
}

// Decides `|`, `&` and the exit status. Only the exact text "0" or an empty string is null: "00"
// stays true although it reads as zero.
bool is_null(const Value *v) {
    if (!v->is_string) return v->number == 0;
    return v->text[0] == '\0' || strcmp(v->text, "0") == 0;
}

void to_string(Value *v) {
    if (v->is_string) return;
    // Room for the longest case, "-2147483648": 11 characters and the NUL.
    char buf[12];
    snprintf(buf, sizeof buf, "%d", v->number);
    v->text = qv_xstrdup(buf);
    v->is_string = true;
}

// Decimal with optional blanks and sign in front, nothing after. Values past 32 bits are
// clamped to the nearest limit, on a 64-bit host as on the 32-bit router. The value itself
// is left as it is: a comparison that falls back to strings compares the text as given.
bool integer_of(const Value *v, int32_t *number) {
    if (!v->is_string) {
        *number = v->number;
        return true;
    }
    char *end;
    long wide = strtol(v->text, &end, 10);
    // The first test rejects text without digits, the empty string included; the second rejects
    // anything left over, as in "12x" or "12 ".
    if (end == v->text || *end) return false;
    *number = wide > INT32_MAX ? INT32_MAX : wide < INT32_MIN ? INT32_MIN : int32_t(wide);
    return true;
}

bool next_is(const char *text) {
    return *cursor && strcmp(*cursor, text) == 0;
}

[[noreturn]] void syntax_error() {
    qv_error_msg_and_die("syntax error");
}

Value *or_expression();
Value *primary();

// The compiler descends once per open group; many thousands of nested groups overflow
// its stack. Counting every \( (even one inside brackets) errs on the safe side.
int group_depth(const char *pattern) {
    int depth = 0, deepest = 0;
    for (const char *p = pattern; *p; ++p) {
        if (*p != '\\' || !p[1]) continue;
        // Stepping over the escaped character keeps a literal backslash followed by "(" from
        // counting as a group. The pattern \(a\(b\)\) gives 2.
        ++p;
        if (*p == '(' && ++depth > deepest)
            deepest = depth;
        else if (*p == ')' && depth > 0)
            --depth;
    }
    return deepest;
}

Value *match(Value *string, Value *pattern) {
    to_string(string);
    to_string(pattern);
    const char *text = pattern->text;
    if (text[0] == '^') {
        fflush(stdout);
        fprintf(stderr,
                "warning: unportable BRE: `%s': using `^' as the first character\n"
                "of a basic regular expression is not portable; it is being ignored",
                text);
    }
    if (group_depth(text) > MAX_NESTING)
        qv_error_msg_and_die("regular expression too deeply nested");
    size_t length = strlen(text);
    re_pattern_buffer buffer;
    memset(&buffer, 0, sizeof buffer);
    buffer.allocated = 2 * length;
    buffer.buffer = static_cast<decltype(buffer.buffer)>(xmalloc(buffer.allocated));
    re_set_syntax(RE_SYNTAX_POSIX_BASIC);
    if (const char *error = re_compile_pattern(text, length, &buffer))
        qv_error_msg_and_die("%s", error);

    re_registers regs;
    memset(&regs, 0, sizeof regs);
    int subject_length = int(strlen(string->text));
    int matched = re_match(&buffer, string->text, subject_length, 0, &regs);
    Value *result;
    if (buffer.re_nsub > 0) {
        // A group that took no part in the match has no text: the empty string.
        result = make_string("");
        if (matched >= 0 && regs.num_regs > 1 && regs.start[1] >= 0) {
            free(result->text);
            result->text =
                qv_xstrndup(string->text + regs.start[1], int(regs.end[1] - regs.start[1]));
        }
    } else {
        result = make_number(matched >= 0 ? matched : 0);
    }
    regfree(&buffer);
    free(regs.start);
    free(regs.end);
    free_value(string);
    free_value(pattern);
    return result;
}

Value *keyword_length() {
    Value *v = primary();
    to_string(v);
    Value *result = make_number(int32_t(strlen(v->text)));
    free_value(v);
    return result;
}

Value *keyword_index() {
    Value *string = primary();
    Value *chars = primary();
    to_string(string);
    to_string(chars);
    size_t span = strcspn(string->text, chars->text);
    // Without a hit the span runs to the NUL, which gives 0. For "hello" and "lo" the span is 2,
    // so the result is position 3.
    Value *result = make_number(string->text[span] ? int32_t(span + 1) : 0);
    free_value(string);
    free_value(chars);
    return result;
}

Value *keyword_substr() {
    Value *string = primary();
    Value *position = primary();
    Value *count = primary();
    to_string(string);
    size_t length = strlen(string->text);
    Value *result;
    int32_t from, count_of;
    // The lower bounds are tested before the casts to size_t, where a negative number would turn
    // into a huge one.
    if (integer_of(position, &from) && integer_of(count, &count_of) && from >= 1 &&
        size_t(from) <= length && count_of >= 1) {
        size_t start = size_t(from) - 1;
        size_t take = length - start;
        if (size_t(count_of) < take) take = size_t(count_of);
        // Cuts the value's own copy, so the argument itself is untouched. "hello" from 2 for 3:
        // start is 1, take is 3 of the 4 left, the NUL lands at index 4 and "ell" remains.
        string->text[start + take] = '\0';
        result = make_string(string->text + start);
    } else {
        result = make_string("");
    }
    free_value(string);
    free_value(position);
    free_value(count);
    return result;
}

Value *keyword_match() {
    // Read in its own statement because C++ leaves the order of evaluating call arguments open;
    // inside the call the two operands could be swapped.
    Value *string = primary();
    return match(string, primary());
}

Value *parenthesised() {
    // The opening parenthesis was already consumed by primary().
    Value *result = or_expression();
    if (!next_is(")")) syntax_error();
    ++cursor;
    return result;
}

// Primaries that take further operands.
struct Keyword {
    char name[7];
    Value *(*evaluate)();
};

constexpr Keyword KEYWORDS[] = {
    {"length", keyword_length}, {"match", keyword_match}, {"index", keyword_index},
    {"substr", keyword_substr}, {"(", parenthesised},
};

Value *primary() {
    if (!*cursor) syntax_error();
    const char *arg = *cursor++;
    // Tested before the keywords and ")", so that "quote length" or "quote )" gives the plain
    // word.
    if (strcmp(arg, "quote") == 0) {
        if (!*cursor) syntax_error();
        return make_string(*cursor++);
    }
    if (strcmp(arg, ")") == 0) syntax_error();
    for (const Keyword &k : KEYWORDS) {
        if (strcmp(arg, k.name) != 0) continue;
        if (++nesting > MAX_NESTING) qv_error_msg_and_die("expression too deeply nested");
        Value *result = k.evaluate();
        --nesting;
        return result;
    }
    // Digits stay text too; integer_of() converts them when an operator needs a number.
    return make_string(arg);
}

Value *match_expression() {
    Value *left = primary();
    while (next_is(":")) {
        ++cursor;
        left = match(left, primary());
    }
    return left;
}

// 32-bit two's-complement arithmetic: results wrap instead of overflowing, and the one
// quotient that does not fit, INT32_MIN / -1, wraps to INT32_MIN with remainder 0.
int32_t arithmetic(char op, Value *left, Value *right) {
    int32_t l, r;
    if (!integer_of(left, &l) || !integer_of(right, &r))
        qv_error_msg_and_die("non-numeric argument");
    free_value(left);
    free_value(right);
    // Unsigned arithmetic wraps by definition where signed overflow is undefined: 2147483647 + 1
    // gives -2147483648.
    uint32_t ul = uint32_t(l), ur = uint32_t(r);
    switch (op) {
    case '+': return int32_t(ul + ur);
    case '-': return int32_t(ul - ur);
    case '*': return int32_t(ul * ur);
    default: break;
    }
    if (r == 0) qv_error_msg_and_die("division by zero");
    // Handled before the real division, which can trap on INT32_MIN / -1.
    if (r == -1) return op == '/' ? int32_t(0u - ul) : 0;
    return op == '/' ? l / r : l % r;
}

// One left-associative level of arithmetic over the operators in ops ("*/%" or "+-").
Value *arithmetic_level(const char *ops, Value *(*operand)()) {
    Value *left = operand();
    // The token must be exactly one character. The empty one is excluded first because strchr
    // would find its NUL at the end of ops.
    while (*cursor && (*cursor)[0] && !(*cursor)[1] && strchr(ops, (*cursor)[0])) {
        char op = (*cursor++)[0];
        Value *right = operand();
        // Folding into left makes the level left-associative: 10 - 3 - 2 becomes 7 - 2, then 5.
        left = make_number(arithmetic(op, left, right));
    }
    return left;
}

Value *multiplicative() {
    return arithmetic_level("*/%", match_expression);
}

Value *additive() {
    return arithmetic_level("+-", multiplicative);
}

enum Relation : unsigned char { LESS, LESS_EQUAL, EQUAL, NOT_EQUAL, GREATER_EQUAL, GREATER };

struct RelationToken {
    char text[3];
    Relation relation;
};

constexpr RelationToken RELATIONS[] = {
    {"<", LESS},       {"<=", LESS_EQUAL},    {"=", EQUAL},   {"==", EQUAL},
    {"!=", NOT_EQUAL}, {">=", GREATER_EQUAL}, {">", GREATER},
};

const RelationToken *relation_at_cursor() {
    if (!*cursor) return nullptr;
    for (const RelationToken &r : RELATIONS)
        if (strcmp(*cursor, r.text) == 0) return &r;
    return nullptr;
}

// Numeric only if both sides are integers: "10" < "9" is 0, but "10" < "9a" compares text and is
// 1. Chains fold from the left, so 3 > 2 > 1 becomes 1 > 1, which is 0.
Value *comparison() {
    Value *left = additive();
    while (const RelationToken *token = relation_at_cursor()) {
        ++cursor;
        Value *right = additive();
        int order;
        int32_t l, r;
        if (integer_of(left, &l) && integer_of(right, &r)) {
            order = l < r ? -1 : l > r;
        } else {
            to_string(left);
            to_string(right);
            order = strcmp(left->text, right->text);
        }
        bool truth;
        switch (token->relation) {
        case LESS: truth = order < 0; break;
        case LESS_EQUAL: truth = order <= 0; break;
        case EQUAL: truth = order == 0; break;
        case NOT_EQUAL: truth = order != 0; break;
        case GREATER_EQUAL: truth = order >= 0; break;
        default: truth = order > 0; break;
        }
        free_value(left);
        free_value(right);
        left = make_number(truth);
    }
    return left;
}

// Yields the left value when neither side is null, else 0. Parsing and evaluating are one pass, so
// the right side is evaluated even when the left is null: "0 & 1 / 0" still ends in the division
// error.
Value *and_expression() {
    Value *left = comparison();
    while (next_is("&")) {
        ++cursor;
        Value *right = comparison();
        if (is_null(left) || is_null(right)) {
            free_value(left);
            left = make_number(0);
        }
        free_value(right);
    }
    return left;
}

Value *or_expression() {
    Value *left = and_expression();
    while (next_is("|")) {
        ++cursor;
        Value *right = and_expression();
        // If both sides are null the right one is still the result, so it may be an empty string
        // rather than 0.
        if (is_null(left)) {
            free_value(left);
            left = right;
        } else {
            free_value(right);
        }
    }
    return left;
}

} // namespace

int expr_main(int argc, char **argv) {
    if (argc < 2) qv_error_msg_and_die("too few arguments");
    cursor = argv + 1;
    Value *result = or_expression();
    // A complete expression followed by more tokens, such as "1 2", is an error.
    if (*cursor) syntax_error();
    if (result->is_string)
        printf("%s\n", result->text);
    else
        printf("%d\n", result->number);
    // The status reflects the value: 5 - 5 prints 0 and exits with 1.
    qv_fflush_stdout_and_exit(is_null(result) ? 1 : 0);
}
