// Small string routines.
#pragma once

#include <cstddef>

// Copies at most size - 1 characters and always terminates dst.
char *safe_strncpy(char *dst, const char *src, size_t size);
// Pointer to the last character of text when it is ch, else null.
char *last_char_is(const char *text, int ch);
const char *qv_skip_whitespace(const char *text);
// Decodes the escape after a backslash (octal, \xHH or one of "abfnrtv\\") and advances cursor.
char qv_process_escape_sequence(const char **cursor);
