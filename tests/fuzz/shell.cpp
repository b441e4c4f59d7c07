// sh: a script on standard input (the first segment), then the shell's arguments.
#include "core/applets.h"
#include "tests/fuzz/support/harness.h"

namespace {
constexpr const char *const SHELL_FILES[] = {QV_FUZZ_STDIN, nullptr};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return qv_fuzz_run_applet({"sh", msh_main, SHELL_FILES}, data, size);
}
