// qv_parse_mode: two bytes of starting mode (the top bit picks a directory), then the text.
#include "lib/modes.h"
#include "tests/fuzz/support/harness.h"

#include <cstdlib>
#include <sys/stat.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    unsigned bits = unsigned(data[0]) << 8 | data[1];
    mode_t start = (bits & 07777) | (bits & 0x8000 ? S_IFDIR : S_IFREG);
    char *text = qv_fuzz_string(data + 2, size - 2);
    mode_t mode = start;
    if (qv_parse_mode(text, &mode)) {
        // An octal mode is the whole mode; a symbolic one changes permission bits only.
        if (text[0] >= '0' && text[0] <= '7' ? mode > 07777 : (mode & S_IFMT) != (start & S_IFMT))
            abort();
    } else if (mode != start) {
        abort(); // an invalid text leaves the mode alone
    }
    qv_mode_string(mode);
    free(text);
    return 0;
}
