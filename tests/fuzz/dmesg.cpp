// dmesg: the kernel log the applet reads, NUL, then the arguments, NUL-separated.
#include "core/applets.h"
#include "tests/fuzz/support/harness.h"

static constexpr const char *files[] = {QV_FUZZ_KERNEL_LOG, nullptr};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return qv_fuzz_run_applet({"dmesg", dmesg_main, files}, data, size);
}
