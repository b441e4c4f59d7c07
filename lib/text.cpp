#include "text.h"

#include <cstring>

char *safe_strncpy(char *dst, const char *src, size_t size) {
    if (!size) return dst;
    // strncpy writes no NUL when src fills the space, and it never reaches this last byte.
    dst[size - 1] = '\0';
    return strncpy(dst, src, size - 1);
}

char *last_char_is(const char *text, int ch) {
    if (!text || !*text) return nullptr;
    const char *last = text + strlen(text) - 1;
    return *last == ch ? const_cast<char *>(last) : nullptr;
}

const char *qv_skip_whitespace(const char *text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    return text;
}

char qv_process_escape_sequence(const char **cursor) {
    static constexpr char letters[] = "abfnrtv\\";
    // Runs parallel to letters: the same index gives the decoded byte.
    static constexpr char bytes[] = "\a\b\f\n\r\t\v\\";
    const char *p = *cursor;
    unsigned base = 8, max_digits = 3;
    if (*p == 'x') {
        base = 16;
        max_digits = 2;
        ++p;
    }
    unsigned value = 0, digits = 0;
    while (digits < max_digits) {
        unsigned d;
        char c = *p;
        if (c >= '0' && c <= '9')
            d = unsigned(c - '0');
        else if (base == 16 && (c | 0x20) >= 'a' && (c | 0x20) <= 'f')
            d = unsigned((c | 0x20) - 'a' + 10);
        else
            break;
        // Stops before the value leaves a byte: "400" in octal yields 32 and leaves the last '0'
        // unread.
        if (d >= base || value * base + d > 255) break;
        value = value * base + d;
        ++digits;
        ++p;
    }
    if (digits) {
        *cursor = p;
        return char(value);
    }
    // No hex digit followed, so step back to the 'x'; it is not in letters, and the result is a
    // plain backslash.
    if (base == 16) --p;
    // strchr would also find the terminating NUL, and the cursor would run past the end of the
    // text.
    if (*p) {
        if (const char *hit = strchr(letters, *p)) {
            *cursor = p + 1;
            return bytes[hit - letters];
        }
    }
    *cursor = p;
    return '\\';
}

const char *qv_nth_text(const char *packed, size_t size, unsigned n) {
    // The literal's own closing NUL follows the last text's.
    for (const char *end = packed + size - 1; packed < end; packed += strlen(packed) + 1)
        if (n-- == 0) return packed;
    return nullptr;
}
