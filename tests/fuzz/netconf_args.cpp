// ifconfig's and route's command lines, in-process: the first byte picks the applet and
// whether the recorded kernel requests fail, the rest are the arguments, NUL-separated.
// No request reaches the kernel and no name lookup leaves the machine (support/netconf.h).
#include "core/applets.h"
#include "lib/getopt.h"
#include "lib/messages.h"
#include "network/interface.h"
#include "tests/fuzz/support/harness.h"
#include "tests/fuzz/support/netconf.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!freopen("/dev/null", "w", stdout)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    unsigned pick = data[0];
    char *text = qv_fuzz_string(data + 1, size - 1);
    char *argv[34];
    int argc = 0;
    const char *name = pick & 1 ? "route" : "ifconfig";
    argv[argc++] = const_cast<char *>(name);
    for (char *p = text; p < text + size - 1 && argc < 33; p += strlen(p) + 1) argv[argc++] = p;
    argv[argc] = nullptr;
    // ifconfig with fewer than two words lists the host's interfaces: not what is fuzzed here.
    if (!(pick & 1) && argc < 3) {
        free(text);
        return 0;
    }
    qv_applet_name = name;
    qv_fuzz_ioctl_errno = pick & 2 ? ENODEV : 0;
    qv_optind = 0;
    interface_opt_a = 0;
    QV_FUZZ_USAGE_GUARD((pick & 1 ? route_main : ifconfig_main)(argc, argv));
    forget_interfaces();
    free(text);
    return 0;
}
