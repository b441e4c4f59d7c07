/*
 * Converts command-line text to integers and refuses anything not consumed to the end. The
 * unsigned qv_x* forms each fill in one more default and end in qv_xgetularg_bnd_sfx, which does
 * the work. Bad input there goes to qv_show_usage(), and nothing after that call handles the bad
 * value, so it must not return. The safe_* forms return 1 instead and leave the report to the
 * caller.
 */
#include "numbers.h"

#include "messages.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

uint32_t qv_xgetularg_bnd_sfx(const char *text, int base, uint32_t lower, uint32_t upper,
                              const SuffixMult *suffixes) {
    // strtoul skips blanks and accepts a minus sign by negating, so "-1" would come back as a huge
    // positive number.
    if (*text == '-' || isspace(static_cast<unsigned char>(*text))) qv_show_usage();
    int saved = errno;
    // Overflow shows only in errno, which a successful strtoul does not clear.
    errno = 0;
    char *end;
    unsigned long wide = strtoul(text, &end, base);
    // strtoul is 64-bit on a 64-bit host; values past 32 bits are as bad as ERANGE.
    if (errno || end == text || wide > UINT32_MAX) qv_show_usage();
    errno = saved;
    uint32_t value = uint32_t(wide);
    if (suffixes) {
        for (const SuffixMult *s = suffixes; s->suffix; ++s) {
            // The suffix must equal the whole rest of the text; without a match, end stays put and
            // the final check refuses the leftover.
            if (strcmp(end, s->suffix) == 0) {
                // Tested before multiplying, as the product would wrap: with mult 1024 the largest
                // value accepted is 4194303. A multiplier must not be zero.
                if (UINT32_MAX / s->mult < value) qv_show_usage();
                value *= s->mult;
                end += strlen(s->suffix);
                break;
            }
        }
    }
    // The bounds apply to the multiplied value.
    if (*end || value < lower || value > upper) qv_show_usage();
    return value;
}

uint32_t qv_xgetularg_bnd(const char *text, int base, uint32_t lower, uint32_t upper) {
    return qv_xgetularg_bnd_sfx(text, base, lower, upper, nullptr);
}

uint32_t qv_xgetularg10_bnd(const char *text, uint32_t lower, uint32_t upper) {
    return qv_xgetularg_bnd(text, 10, lower, upper);
}

uint32_t qv_xgetularg10(const char *text) {
    return qv_xgetularg10_bnd(text, 0, UINT32_MAX);
}

int32_t qv_xgetlarg(const char *text, int base, int32_t lower, int32_t upper) {
    if (isspace(static_cast<unsigned char>(*text))) qv_show_usage();
    int saved = errno;
    errno = 0;
    char *end;
    long wide = strtol(text, &end, base);
    if (errno || *end || end == text || wide < INT32_MIN || wide > INT32_MAX || wide < lower ||
        wide > upper)
        qv_show_usage();
    errno = saved;
    return int32_t(wide);
}

// Base 0 reads "0x10" as 16 and "010" as 8. For "12x" it stores 12 and returns 1.
int safe_strtol(const char *text, long *value) {
    int saved = errno;
    errno = 0;
    char *end;
    *value = strtol(text, &end, 0);
    if (errno || *end || end == text) return 1;
    errno = saved;
    return 0;
}

int safe_strtoi(const char *text, int *value) {
    long wide;
    int failed = safe_strtol(text, &wide);
    *value = int(wide);
    // On the 32-bit target long is int; on a 64-bit host the value must fit too.
    if (!failed && (wide < INT_MIN || wide > INT_MAX)) {
        // Gives the caller the same errno as an overflow inside strtol.
        errno = ERANGE;
        return 1;
    }
    return failed;
}
