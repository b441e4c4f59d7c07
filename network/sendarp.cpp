// sendarp: broadcast one gratuitous ARP request that announces the source device's IPv4
// and hardware address, out of the destination device.
#include "core/applets.h"
#include "interface.h"

#include "lib/getopt.h"
#include "lib/messages.h"
#include "lib/xfuncs.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {
// Builds a 60-byte Ethernet ARP request by hand and sends it once through a raw packet socket. The
// sender's IPv4 and hardware addresses come from the source device, while the socket is bound to
// the destination device's index, so the frame leaves there. A failed lookup, socket or bind ends
// the run before anything is sent.
constexpr int INFO_IPV4 = 1, INFO_HWADDR = 2;

int packet_socket() {
    return socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
}

// Fills result with 4 bytes for INFO_IPV4 and 6 for the other kind, so the caller's buffer must
// match. On -1 result is untouched; a device without an IPv4 address ends that way too.
int interface_info(const char *device, int kind, unsigned char *result) {
    UniqueFd fd(packet_socket());
    if (fd.get() < 0) {
        perror("cannot open socket ");
        return -1;
    }
    ifreq ifr{};
    strcpy(ifr.ifr_name, device);
    if (kind == INFO_IPV4) {
        ifr.ifr_addr.sa_family = AF_INET;
        if (ioctl(fd.get(), SIOCGIFADDR, &ifr) < 0) return -1;
        memcpy(result, &reinterpret_cast<sockaddr_in &>(ifr.ifr_addr).sin_addr, 4);
    } else {
        if (ioctl(fd.get(), SIOCGIFHWADDR, &ifr) < 0) return -1;
        memcpy(result, ifr.ifr_hwaddr.sa_data, 6);
    }
    return 0;
}

// Network byte order on any host: ETH_P_ARP, 0x0806, is stored as 08 06.
void put16(unsigned char *at, unsigned value) {
    at[0] = (unsigned char)(value >> 8);
    at[1] = (unsigned char)value;
}
} // namespace

int sendarp_main(int argc, char **argv) {
    char *source = nullptr, *destination = nullptr;
    qv_getopt_ulflags(argc, argv, "s:d:", &source, &destination);
    if (!source || !destination) qv_show_usage();
    char name[IFNAME_FIELD];
    xcopy_ifname(name, source);
    xcopy_ifname(name, destination);

    unsigned char address[4], hwaddr[6], destination_hwaddr[6];
    if (interface_info(source, INFO_IPV4, address) < 0 ||
        interface_info(source, INFO_HWADDR, hwaddr) < 0 ||
        interface_info(destination, INFO_HWADDR, destination_hwaddr) < 0)
        return 0;

    int fd = packet_socket();
    if (fd < 0) {
        perror("cannot open socket ");
        return 0;
    }
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_ALL);
    ifreq ifr{};
    strcpy(ifr.ifr_name, destination);
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) {
        perror("SIOCGIFINDEX(): ");
        close(fd);
        return 0;
    }
    link.sll_ifindex = ifr.ifr_ifindex;
    if (bind(fd, reinterpret_cast<sockaddr *>(&link), sizeof link) < 0) {
        perror("bind(): ");
        close(fd);
        return 0;
    }
    int flags = fcntl(fd, F_GETFL);
    // A failed F_GETFL gives -1, and or-ing into that would ask for every flag at once.
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);

    // The Ethernet header takes 14 bytes and the ARP body 28, 42 in all; the last 18 stay zero and
    // pad the frame to Ethernet's minimum.
    unsigned char packet[60] = {};
    memset(packet, 0xFF, 6);
    memcpy(packet + 6, hwaddr, 6);
    put16(packet + 12, ETH_P_ARP);
    put16(packet + 14, ARPHRD_ETHER);
    put16(packet + 16, ETH_P_IP);
    packet[18] = 6;
    packet[19] = 4;
    put16(packet + 20, ARPOP_REQUEST);
    memcpy(packet + 22, hwaddr, 6);
    memcpy(packet + 28, address, 4);
    // Bytes 32 to 37, the target hardware address, keep their zeros: a request does not know it.
    memcpy(packet + 38, address, 4); // announces itself: target is its own address
    sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&link), sizeof link);
    close(fd);
    return 0;
}
