// reboot and kill_init: ask the running init, by signal, to act.
#include "procps.h"

#include "lib/getopt.h"
#include "lib/messages.h"

#include <csignal>
#include <cstdlib>
#include <unistd.h>

int kill_init(int sig) {
    long *pids = find_pid_by_name("init");
    if (pids[0] <= 0) {
        free(pids);
        pids = find_pid_by_name("linuxrc");
        if (pids[0] <= 0) qv_error_msg_and_die("no process killed");
    }
    int result = kill(pid_t(pids[0]), sig);
    free(pids);
    return result;
}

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
