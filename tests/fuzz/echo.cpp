// echo: the arguments, NUL-separated (options and backslash escapes).
#include "core/applets.h"
#include "tests/fuzz/support/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return qv_fuzz_run_applet({"echo", echo_main}, data, size);
}
