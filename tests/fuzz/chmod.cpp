// chmod: the arguments, NUL-separated; the working directory holds f, d and d/l.
#include "core/applets.h"
#include "tests/fuzz/support/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return qv_fuzz_run_applet({"chmod", chmod_main}, data, size);
}
