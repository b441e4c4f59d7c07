// vconfig: create, remove and tune 802.1Q VLAN devices through SIOCSIFVLAN.
#include "core/applets.h"
#include "interface.h"
#include "linkword.h"

#include "lib/messages.h"
#include "lib/numbers.h"
#include "lib/xfuncs.h"

#include <cstdio>
#include <cstring>
#include <linux/if_vlan.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {
// The kernel header has an enum of the same name as the table.
namespace words {
// Required argument count (with the program name) and command number per word.
constexpr char vlan_commands[] = "\x04\x00\x07"
                                 "add\0"
                                 "\x03\x01\x07"
                                 "rem\0"
                                 "\x03\x06\x11"
                                 "set_name_type\0"
                                 "\x04\x07\x0c"
                                 "set_flag\0"
                                 "\x05\x03\x12"
                                 "set_egress_map\0"
                                 "\x05\x02\x13"
                                 "set_ingress_map\0"
                                 "\x04\x0a\x16"
                                 "nfmark_to_priority\0"
                                 "\x00\x00";

constexpr char vlan_name_types[] = "\x00\x10"
                                   "VLAN_PLUS_VID\0"
                                   "\x02\x17"
                                   "VLAN_PLUS_VID_NO_PAD\0"
                                   "\x01\x0f"
                                   "DEV_PLUS_VID\0"
                                   "\x03\x16"
                                   "DEV_PLUS_VID_NO_PAD\0"
                                   "\x00";
static_assert(packed_table_ok(vlan_commands, 2) && packed_table_ok(vlan_name_types, 1));
} // namespace words

constexpr int NFMARK_TO_PRIORITY_CMD = 10;
constexpr char VLAN_CONFIG[] = "/proc/net/vlan/config";
} // namespace

int vconfig_main(int argc, char **argv) {
    if (argc < 3) qv_show_usage();
    // Without VLAN support in the kernel nothing else can work.
    FILE *config = fopen(VLAN_CONFIG, "r");
    if (!config) qv_perror_msg_and_die("open %s", VLAN_CONFIG);
    fclose(config);

    vlan_ioctl_args request{};
    const unsigned char *command = table_lookup(words::vlan_commands, 2, argv[1]);
    if (argc != command[0]) qv_show_usage();
    request.cmd = command[1];
    if (request.cmd == SET_VLAN_NAME_TYPE_CMD) {
        request.u.name_type = table_lookup(words::vlan_name_types, 1, argv[2])[0];
    } else {
        // The kernel's field is wider, but a device name has at most 15 characters.
        if (strlen(argv[2]) >= size_t(IFNAME_FIELD))
            qv_error_msg_and_die("if_name >= %d chars\n", IFNAME_FIELD);
        strcpy(request.device1, argv[2]);
        switch (request.cmd) {
        case SET_VLAN_FLAG_CMD: request.u.flag = qv_xgetularg10_bnd(argv[3], 0, 1); break;
        case ADD_VLAN_CMD: request.u.VID = int(qv_xgetularg10_bnd(argv[3], 0, 4095)); break;
        case NFMARK_TO_PRIORITY_CMD:
            request.u.skb_priority = qv_xgetularg10_bnd(argv[3], 0, 29);
            break;
        case DEL_VLAN_CMD: break;
        default: // the egress and ingress maps
            request.u.skb_priority = qv_xgetularg10_bnd(argv[3], 0, 4294967295u);
            request.vlan_qos = short(qv_xgetularg10_bnd(argv[4], 0, 7));
            break;
        }
    }
    UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    if (fd.get() < 0 || ioctl(fd.get(), SIOCSIFVLAN, &request) < 0)
        qv_perror_msg_and_die("socket or ioctl error for %s", argv[1]);
    return 0;
}
