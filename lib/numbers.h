// Numbers from the command line. The qv_x* forms show the applet's usage on bad input.
#pragma once

#include <cstdint>

struct SuffixMult {
    const char *suffix;
    uint32_t mult;
};

// Value in [lower, upper]; the table (ending with a null suffix) may be null.
uint32_t qv_xgetularg_bnd_sfx(const char *text, int base, uint32_t lower, uint32_t upper,
                              const SuffixMult *suffixes);
uint32_t qv_xgetularg_bnd(const char *text, int base, uint32_t lower, uint32_t upper);
uint32_t qv_xgetularg10_bnd(const char *text, uint32_t lower, uint32_t upper);
uint32_t qv_xgetularg10(const char *text);
int32_t qv_xgetlarg(const char *text, int base, int32_t lower, int32_t upper);

// 0 on success, 1 on failure; value always receives the conversion (base 0).
int safe_strtol(const char *text, long *value);
int safe_strtoi(const char *text, int *value);
