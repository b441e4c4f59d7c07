// reboot: ask the running init, by signal, to restart the system.
#include "procps.h"

#include "lib/getopt.h"
#include "lib/messages.h"

#include <csignal>
#include <cstdlib>
#include <unistd.h>

int reboot_main(int argc, char **argv) {
    char *delay_text = nullptr;
    if (qv_getopt_ulflags(argc, argv, "d:", &delay_text) & 1) {
        // Leading digits only; anything else counts as no delay.
        unsigned delay = 0;
        for (const char *p = delay_text; *p >= '0' && *p <= '9'; ++p) {
            delay = delay * 10 + unsigned(*p - '0');
            if (delay > 100000000u) break;
        }
        sleep(delay);
    }
    return kill_init(SIGTERM);
}
