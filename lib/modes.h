// Permission modes: octal or the symbolic chmod language, and the ls-style mode string.
#pragma once

#include <sys/types.h>

// 1 on success (mode updated), 0 for an invalid text (mode untouched). Symbolic
// clauses start from the mode passed in.
int qv_parse_mode(const char *text, mode_t *mode);
// Ten characters such as "drwxr-xr-x" in a static buffer overwritten by the next call.
const char *qv_mode_string(mode_t mode);
