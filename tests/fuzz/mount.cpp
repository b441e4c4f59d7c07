// mount: /etc/fstab, NUL, the mount table, NUL, /etc/filesystems, NUL,
// /proc/filesystems, NUL, then the arguments, NUL-separated (mounting itself fails).
#include "core/applets.h"
#include "tests/fuzz/support/harness.h"

static constexpr const char *files[] = {"/etc/fstab", "/proc/mounts", "/etc/filesystems",
                                        "/proc/filesystems", nullptr};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return qv_fuzz_run_applet({"mount", mount_main, files}, data, size);
}
