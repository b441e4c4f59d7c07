// date: the arguments, NUL-separated (-s/-d date strings, +formats, -r files).
#include "core/applets.h"
#include "tests/fuzz/support/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return qv_fuzz_run_applet({"date", date_main}, data, size);
}
