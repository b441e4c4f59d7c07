// test: the arguments of a condition, NUL-separated.
#include "core/applets.h"
#include "tests/fuzz/support/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return qv_fuzz_run_applet({"test", test_main}, data, size);
}
