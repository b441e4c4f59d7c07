// Entries of applets that are not part of this build yet. Each fails plainly, in the
// house form, rather than pretending to work. Remove a line when its applet lands.
#include "applets.h"

#include "lib/messages.h"

static int not_built() {
    qv_error_msg("applet not built yet");
    return 1;
}

#define UNBUILT(entry) \
    int entry(int, char **) { return not_built(); }

UNBUILT(cat_main)
UNBUILT(chmod_main)
UNBUILT(cp_main)
UNBUILT(date_main)
UNBUILT(df_main)
UNBUILT(dmesg_main)
UNBUILT(echo_main)
UNBUILT(expr_main)
UNBUILT(ifconfig_main)
UNBUILT(init_main)
UNBUILT(insmod_main)
UNBUILT(kill_main)
UNBUILT(klogd_main)
UNBUILT(ln_main)
UNBUILT(logger_main)
UNBUILT(logread_main)
UNBUILT(ls_main)
UNBUILT(mkdir_main)
UNBUILT(mount_main)
UNBUILT(ping_main)
UNBUILT(ping6_main)
UNBUILT(ps_main)
UNBUILT(pwd_main)
UNBUILT(reboot_main)
UNBUILT(rm_main)
UNBUILT(rmmod_main)
UNBUILT(route_main)
UNBUILT(sendarp_main)
UNBUILT(sleep_main)
UNBUILT(smuxctl_main)
UNBUILT(sysinfo_main)
UNBUILT(syslogd_main)
UNBUILT(test_main)
UNBUILT(tftp_main)
UNBUILT(tftpd_main)
UNBUILT(top_main)
UNBUILT(tty_main)
UNBUILT(umount_main)
UNBUILT(vconfig_main)
UNBUILT(wc_main)
