// Entries of applets that are not part of this build yet. Each fails plainly, in the
// house form, rather than pretending to work. Remove a line when its applet lands.
#include "applets.h"

#include "lib/messages.h"

static int not_built() {
    qv_error_msg("applet not built yet");
    return 1;
}

#define UNBUILT(entry)                                                                             \
    int entry(int, char **) {                                                                      \
        return not_built();                                                                        \
    }

UNBUILT(ifconfig_main)
UNBUILT(klogd_main)
UNBUILT(logger_main)
UNBUILT(logread_main)
UNBUILT(ping6_main)
UNBUILT(ping_main)
UNBUILT(route_main)
UNBUILT(sendarp_main)
UNBUILT(smuxctl_main)
UNBUILT(syslogd_main)
UNBUILT(vconfig_main)
