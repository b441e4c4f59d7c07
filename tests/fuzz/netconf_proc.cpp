// The /proc/net parsers, in-process: the first byte picks the file (/proc/net/dev,
// /proc/net/route, /proc/net/ipv6_route, /proc/net/if_inet6), the rest is its text.
// Listings go to /dev/null; a line the listing refuses ends it as the applet would.
#include "network/interface.h"
#include "network/route.h"
#include "tests/fuzz/support/harness.h"
#include "tests/fuzz/support/netconf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!freopen("/dev/null", "w", stdout)) abort();
    return 0;
}

static void check_interface_list() {
    for (net_interface *ife = interface_list; ife; ife = ife->next) {
        if (!memchr(ife->name, 0, sizeof ife->name) || !ife->name[0]) abort();
        if (ife->next && (ife->next->prev != ife || name_order(ife->name, ife->next->name) >= 0))
            abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    unsigned pick = data[0];
    char *text = qv_fuzz_string(data + 1, size - 1);
    FILE *file = fmemopen(text, size - 1, "r");
    if (!file) abort();
    bool closed = false;
    switch (pick & 3) {
    case 0:
        read_proc_net_dev(file, pick & 4 ? "eth0" : nullptr);
        check_interface_list();
        forget_interfaces();
        break;
    case 1:
        QV_FUZZ_USAGE_GUARD({
            show_ipv4_routes(file, pick & 4 ? 0x0FFF : 0, pick & 8);
            closed = true;
        });
        break;
    case 2:
        QV_FUZZ_USAGE_GUARD({
            show_ipv6_routes(file);
            closed = true;
        });
        break;
    default: print_inet6_lines(file, pick & 4 ? "lo" : "eth0"); break;
    }
    if (!closed) fclose(file);
    free(text);
    return 0;
}
