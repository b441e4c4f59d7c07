// The number parsers: the first byte picks the routine, the base and the bounds; the rest
// is the text. Bad text shows usage, which returns here.
#include "lib/numbers.h"
#include "tests/fuzz/support/harness.h"

#include <cstdlib>

namespace {
constexpr SuffixMult suffixes[] = {{"b", 512}, {"k", 1024}, {"m", 1024 * 1024}, {nullptr, 0}};
constexpr int bases[] = {0, 8, 10, 16};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    unsigned pick = data[0];
    char *text = qv_fuzz_string(data + 1, size - 1);
    int base = bases[pick & 3];
    bool narrow = pick & 4; // small bounds instead of the whole range
    switch (pick >> 3 & 3) {
    case 0: {
        uint32_t lower = narrow ? 10 : 0, upper = narrow ? 4096 : UINT32_MAX;
        QV_FUZZ_USAGE_GUARD({
            uint32_t v = qv_xgetularg_bnd_sfx(text, base, lower, upper, suffixes);
            if (v < lower || v > upper) abort();
        });
        break;
    }
    case 1: {
        int32_t lower = narrow ? -5 : INT32_MIN, upper = narrow ? 100 : INT32_MAX;
        QV_FUZZ_USAGE_GUARD({
            int32_t v = qv_xgetlarg(text, base, lower, upper);
            if (v < lower || v > upper) abort();
        });
        break;
    }
    case 2: {
        long value;
        safe_strtol(text, &value);
        break;
    }
    default: {
        int value;
        safe_strtoi(text, &value);
        break;
    }
    }
    free(text);
    return 0;
}
