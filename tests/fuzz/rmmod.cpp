// rmmod: the module names, NUL-separated (the kernel call fails).
#include "core/applets.h"
#include "tests/fuzz/support/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return qv_fuzz_run_applet({"rmmod", rmmod_main}, data, size);
}
