// chmod: the arguments, NUL-separated; the working directory holds f, d and d/l. Inputs
// that name anything outside it (an absolute path or "..") are skipped: a walk of the
// whole file system is slow, not wrong.
#include "core/applets.h"
#include "tests/fuzz/support/harness.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    for (size_t i = 0; i < size; ++i) {
        bool segment_start = i == 0 || text[i - 1] == '\0';
        if ((segment_start && text[i] == '/') ||
            (i + 1 < size && text[i] == '.' && text[i + 1] == '.'))
            return -1;
    }
    return qv_fuzz_run_applet({"chmod", chmod_main}, data, size);
}
