// Small string routines.
#pragma once

#include <cstddef>

// Copies at most size - 1 characters and always terminates dst.
char *safe_strncpy(char *dst, const char *src, size_t size);
// Pointer to the last character of text when it is ch, else null.
char *last_char_is(const char *text, int ch);
const char *qv_skip_whitespace(const char *text);
// The n-th text (from 0) of a list packed as "first\0second\0" (size: sizeof the literal),
// or null past its end. Such a list holds no pointer, so a position-independent start
// relocates nothing of it.
const char *qv_nth_text(const char *packed, size_t size, unsigned n);
// Decodes the escape after a backslash (octal, \xHH or one of "abfnrtv\\") and advances cursor.
char qv_process_escape_sequence(const char **cursor);
