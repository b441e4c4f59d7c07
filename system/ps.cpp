// ps: one line per process with owner, resident size, state and command line.
#include "procps.h"

#include "lib/io.h"
#include "lib/xfuncs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Daemons whose command lines may carry passwords or keys: only their short name is shown.
// cwmpd and omcid are the management framework's remote-management protocol clients,
// consoled its console daemon.
constexpr char masked_daemons[][9] = {"telnetd",  "httpd", "sshd", "cwmpd",
                                      "consoled", "omcid", "snmp"};

bool is_masked_daemon(const char *short_cmd) {
    for (const char *name : masked_daemons)
        if (strncmp(short_cmd, name, strlen(name)) == 0) return true;
    return false;
}

// Hides the argument of pppd's -p option (the password) behind '*'.
void mask_pppd_argument(char *line) {
    char *p = strstr(line, "pppd");
    if (!p) return;
    p = strstr(p, "-p");
    if (!p) return;
    if (!p[2]) return;
    for (p += 3; *p && *p != ' '; ++p) *p = '*';
}

} // namespace

int ps_main(int, char **) {
    int width;
    get_terminal_width_height(1, &width, nullptr);
    width -= 1;
    puts("  PID  Uid     VmSize Stat Command");
    while (ProcRecord *p = procps_scan(true)) {
        int printed;
        if (p->rss)
            printed = printf("%5d %-8s %6ld %s ", p->pid, p->user, long(p->rss), p->state);
        else
            printed = printf("%5d %-8s        %s ", p->pid, p->user, p->state);
        int remaining = width - printed;
        qv_blank_controls(p->short_cmd);
        if (is_masked_daemon(p->short_cmd)) {
            puts(p->short_cmd);
        } else if (p->cmd && p->cmd[0]) {
            if (remaining < 0) remaining = 0;
            if (strlen(p->cmd) > size_t(remaining)) p->cmd[remaining] = '\0';
            if (strncmp(p->short_cmd, "pppd", 4) == 0) mask_pppd_argument(p->cmd);
            puts(p->cmd);
        } else {
            if (remaining < 2) remaining = 2;
            if (strlen(p->short_cmd) > size_t(remaining - 2)) p->short_cmd[remaining - 2] = '\0';
            printf("[%s]\n", p->short_cmd);
        }
        free(p->cmd);
    }
    qv_fflush_stdout_and_exit(0);
}
