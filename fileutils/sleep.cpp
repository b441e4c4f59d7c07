// sleep: pauses for the sum of its arguments.
#include "core/applets.h"

#include "lib/messages.h"
#include "lib/numbers.h"

#include <cstdint>
#include <unistd.h>

namespace {
constexpr SuffixMult SLEEP_SUFFIXES[] = {
    {"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}, {nullptr, 0}};
}

int sleep_main(int argc, char **argv) {
    if (argc < 2) qv_show_usage();
    uint32_t total = 0;
    // Each bound is what is left below 2^32, so the sum cannot wrap.
    for (int i = 1; i < argc; ++i)
        total += qv_xgetularg_bnd_sfx(argv[i], 10, 0, UINT32_MAX - total, SLEEP_SUFFIXES);
    if (sleep(total)) qv_perror_nomsg_and_die();
    return 0;
}
