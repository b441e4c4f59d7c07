// expr: the arguments of an expression, NUL-separated.
#include "core/applets.h"
#include "tests/fuzz/support/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return qv_fuzz_run_applet({"expr", expr_main}, data, size);
}
