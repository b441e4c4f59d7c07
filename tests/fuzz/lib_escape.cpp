// qv_process_escape_sequence on every backslash of the input, as echo and the shell use it.
#include "lib/text.h"
#include "tests/fuzz/support/harness.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char *text = qv_fuzz_string(data, size);
    const char *end = text + size;
    for (const char *p = text; p < end && *p;) {
        if (*p++ != '\\') continue;
        const char *before = p;
        qv_process_escape_sequence(&p);
        // At most a "x" and three digits are taken, and never the terminator.
        if (p < before || p > before + 4 || p > end) abort();
    }
    free(text);
    return 0;
}
