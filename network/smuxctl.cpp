// smuxctl: create and remove overlay devices on a lower-layer interface through the
// router kernel's own request.
#include "core/applets.h"
#include "interface.h"
#include "linkword.h"

#include "lib/messages.h"
#include "lib/xfuncs.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {
// Turns the command line into one fixed-layout record and hands it to the kernel with a single
// ioctl. Two packed word tables supply the command and protocol numbers. A command's row also
// holds the exact argc it needs, which is checked before the later arguments are read.
constexpr unsigned long SIOCSIFSMUX = 0x89C2;

// Each word has a literal of its own because a hex escape takes in every hex digit that follows:
// joined to the escape before it, "add" would be swallowed whole.
constexpr char smux_commands[] = "\x05\x00\x07"
                                 "add\0"
                                 "\x03\x01\x07"
                                 "rem\0"
                                 "\x00\x00";
constexpr char smux_protocols[] = "\x00\x08"
                                  "pppoe\0"
                                  "\x01\x07"
                                  "ipoe\0"
                                  "\x02\x09"
                                  "bridge\0"
                                  "\x00";
static_assert(packed_table_ok(smux_commands, 2) && packed_table_ok(smux_protocols, 1));

// The kernel's record for the request: 40 bytes.
struct smux_request {
    int command;
    int protocol;
    char lower_name[IFNAME_FIELD];
    char overlay_name[IFNAME_FIELD];
};
static_assert(sizeof(smux_request) == 40);
} // namespace

int smuxctl_main(int argc, char **argv) {
    if (argc < 3) qv_show_usage();
    const unsigned char *command = table_lookup(smux_commands, 2, argv[1]);
    if (argc != command[0]) qv_show_usage();
    smux_request request{};
    request.command = command[1];
    const char *what = argv[1];
    if (request.command == 0) {
        request.protocol = table_lookup(smux_protocols, 1, argv[2])[0];
        xcopy_ifname(request.lower_name, argv[3]);
        xcopy_ifname(request.overlay_name, argv[4]);
        what = argv[2];
    } else {
        // Removal needs the overlay name alone; protocol and lower_name keep the zeros of the
        // initialiser.
        xcopy_ifname(request.overlay_name, argv[2]);
    }
    UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    if (fd.get() < 0 || ioctl(fd.get(), SIOCSIFSMUX, &request) < 0)
        qv_perror_msg_and_die("socket or ioctl error for %s", what);
    return 0;
}
