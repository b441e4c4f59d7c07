// ifconfig: show interfaces, or apply the command words to one interface left to right,
// one kernel request per word, so that the order of the words is the order of the settings.
#include "core/applets.h"
#include "inet.h"
#include "interface.h"

#include "lib/messages.h"
#include "lib/numbers.h"
#include "lib/text.h"
#include "lib/xfuncs.h"

#include <arpa/inet.h>
#include <cctype>
#include <climits>
#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {
// Argument kinds, with two marks: a missing argument is a usage error, and the flags are
// changed after the request.
constexpr uint8_t ARG_NONE = 0, ARG_NUMBER = 1, ARG_ADDRESS = 2, ARG_HW = 3, ARG_KIND = 3;
constexpr uint8_t ARG_REQUIRED = 0x10, ARG_AFTER = 0x20, ARG_PLUS = 0x40, ARG_NETMASK = 0x80;

// Words in the record rather than pointers: a position-independent start relocates nothing
// of the table.
struct IfconfigKeyword {
    char word[12];
    char request_name[15];
    uint16_t request;
    uint8_t arg;
    uint16_t plain_set, plain_clear; // flags of the plain form (or of its after-step)
    uint16_t minus_set, minus_clear; // flags of the "-" form; none: the form has no effect
};

constexpr uint8_t REQ_NUMBER = ARG_NUMBER | ARG_REQUIRED;
constexpr uint8_t REQ_ADDRESS = ARG_ADDRESS | ARG_REQUIRED;

constexpr IfconfigKeyword ifconfig_keywords[] = {
    {"metric", "SIOCSIFMETRIC", SIOCSIFMETRIC, REQ_NUMBER, 0, 0, 0, 0},
    {"mtu", "SIOCSIFMTU", SIOCSIFMTU, REQ_NUMBER, 0, 0, 0, 0},
    {"txqueuelen", "SIOCSIFTXQLEN", SIOCSIFTXQLEN, REQ_NUMBER, 0, 0, 0, 0},
    {"dstaddr", "SIOCSIFDSTADDR", SIOCSIFDSTADDR, REQ_ADDRESS, 0, 0, 0, 0},
    {"netmask", "SIOCSIFNETMASK", SIOCSIFNETMASK, REQ_ADDRESS | ARG_NETMASK, 0, 0, 0, 0},
    {"broadcast", "SIOCSIFBRDADDR", SIOCSIFBRDADDR, REQ_ADDRESS | ARG_AFTER | ARG_PLUS,
     IFF_BROADCAST, 0, 0, IFF_BROADCAST},
    {"hw", "SIOCSIFHWADDR", SIOCSIFHWADDR, ARG_HW | ARG_REQUIRED, 0, 0, 0, 0},
    {"pointopoint", "SIOCSIFDSTADDR", SIOCSIFDSTADDR, REQ_ADDRESS | ARG_AFTER, IFF_POINTOPOINT, 0,
     0, IFF_POINTOPOINT},
    {"add", "SIOCSIFADDR", SIOCSIFADDR, ARG_ADDRESS | ARG_AFTER, 0, 0, 0, 0},
    {"del", "SIOCDIFADDR", SIOCDIFADDR, ARG_ADDRESS | ARG_AFTER, 0, 0, 0, 0},
    {"arp", "", 0, ARG_NONE, 0, IFF_NOARP, IFF_NOARP, 0},
    {"trailers", "", 0, ARG_NONE, 0, IFF_NOTRAILERS, IFF_NOTRAILERS, 0},
    {"promisc", "", 0, ARG_NONE, IFF_PROMISC, 0, 0, IFF_PROMISC},
    {"multicast", "", 0, ARG_NONE, IFF_MULTICAST, 0, 0, IFF_MULTICAST},
    {"allmulti", "", 0, ARG_NONE, IFF_ALLMULTI, 0, 0, IFF_ALLMULTI},
    {"dynamic", "", 0, ARG_NONE, IFF_DYNAMIC, 0, 0, IFF_DYNAMIC},
    {"up", "", 0, ARG_NONE, IFF_UP | IFF_RUNNING, 0, 0, 0},
    {"down", "", 0, ARG_NONE, 0, IFF_UP, 0, 0},
};
// A word that is no keyword is an address for the interface itself.
constexpr IfconfigKeyword interface_address = {
    "", "SIOCSIFADDR", SIOCSIFADDR, ARG_ADDRESS | ARG_AFTER, IFF_UP | IFF_RUNNING, 0, 0, 0};

struct In6Ifreq {
    in6_addr addr;
    uint32_t prefix_len;
    int ifindex;
};

int sockfd;
ifreq ifr;
int errors;
bool have_address, have_netmask;
in_addr_t last_address, last_netmask;

// Reads, changes and writes back the interface flags.
void change_flags(uint16_t set, uint16_t clear) {
    if (ioctl(sockfd, SIOCGIFFLAGS, &ifr) < 0) {
        perror("SIOCGIFFLAGS");
        ++errors;
        return;
    }
    ifr.ifr_flags = short((ifr.ifr_flags & ~clear) | set);
    if (ioctl(sockfd, SIOCSIFFLAGS, &ifr) < 0) {
        perror("SIOCSIFFLAGS");
        ++errors;
    }
}

// Six groups of one or two hexadecimal digits, each after the first optionally after ":".
bool parse_ether(const char *text, unsigned char *bytes) {
    for (int i = 0; i < 6; ++i) {
        if (i && *text == ':') ++text;
        if (!isxdigit((unsigned char)*text)) return false;
        unsigned value = 0;
        for (int n = 0; n < 2 && isxdigit((unsigned char)*text); ++n, ++text)
            value =
                value * 16 +
                unsigned(isdigit((unsigned char)*text) ? *text - '0' : (*text | 0x20) - 'a' + 10);
        bytes[i] = (unsigned char)value;
    }
    return *text == '\0';
}

void ipv6_request(const IfconfigKeyword &kw, const char *text, int prefix_len) {
    In6Ifreq req{};
    inet_pton(AF_INET6, text, &req.addr);
    req.prefix_len = uint32_t(prefix_len);
    UniqueFd fd6(socket(AF_INET6, SOCK_DGRAM, 0));
    if (fd6.get() < 0) qv_perror_msg_and_die("socket6");
    if (ioctl(fd6.get(), SIOCGIFINDEX, &ifr) < 0) {
        perror("SIOGIFINDEX");
        ++errors;
        return;
    }
    req.ifindex = ifr.ifr_ifindex;
    if (ioctl(fd6.get(), kw.request, &req) < 0) {
        perror(kw.request_name);
        ++errors;
    }
}

enum class Converted { ok, failed, ipv6_done };

// Converts an address argument into ifr's data field as an IPv4 socket address, or
// carries out the request itself when the address is IPv6.
Converted convert_address(const IfconfigKeyword &kw, const char *arg) {
    char host[128];
    if (strlen(arg) >= sizeof host) return Converted::failed;
    strcpy(host, arg);
    int prefix_len = 0;
    if (char *slash = strchr(host, '/')) {
        if (safe_strtoi(slash + 1, &prefix_len) || prefix_len < 0 || prefix_len > 128)
            return Converted::failed;
        *slash = '\0';
    }
    auto *sin = reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr);
    memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    in6_addr ipv6;
    if (strcmp(host, qv_INET_default) == 0) {
        sin->sin_addr.s_addr = INADDR_ANY;
    } else if ((kw.arg & ARG_PLUS) && strcmp(host, "+") == 0) {
        // The broadcast address of the address and netmask given before it.
        if (!have_address || !have_netmask) return Converted::failed;
        sin->sin_addr.s_addr = last_address | ~last_netmask;
    } else if (inet_pton(AF_INET6, host, &ipv6) == 1) {
        ipv6_request(kw, host, prefix_len);
        return Converted::ipv6_done;
    } else if (!inet_aton(host, &sin->sin_addr)) {
        hostent *hp = gethostbyname(host);
        if (!hp || hp->h_addrtype != AF_INET || hp->h_length != 4) return Converted::failed;
        memcpy(&sin->sin_addr, hp->h_addr_list[0], 4);
    }
    if (!kw.word[0]) {
        have_address = true;
        last_address = sin->sin_addr.s_addr;
    } else if (kw.arg & ARG_NETMASK) {
        have_netmask = true;
        last_netmask = sin->sin_addr.s_addr;
    }
    return Converted::ok;
}

void run_keyword(const IfconfigKeyword &kw, char **&argv) {
    const char *arg = *argv;
    if (!arg) {
        if (kw.arg & ARG_REQUIRED) qv_show_usage();
        change_flags(0, 0); // add or del without an address
        return;
    }
    ++argv;
    switch (kw.arg & ARG_KIND) {
    case ARG_NUMBER: ifr.ifr_ifindex = int(qv_xgetularg_bnd(arg, 0, 0, INT_MAX)); break;
    case ARG_HW:
        if (strcmp(arg, "ether") != 0 || !*argv) qv_show_usage();
        arg = *argv++;
        memset(&ifr.ifr_hwaddr, 0, sizeof ifr.ifr_hwaddr);
        if (strlen(arg) >= 128 ||
            !parse_ether(arg, reinterpret_cast<unsigned char *>(ifr.ifr_hwaddr.sa_data))) {
            qv_error_msg("invalid hw-addr %s", arg);
            ++errors;
            return;
        }
        ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
        break;
    default:
        switch (convert_address(kw, arg)) {
        case Converted::failed: ++errors; return;
        case Converted::ipv6_done: return;
        case Converted::ok: break;
        }
    }
    if (ioctl(sockfd, kw.request, &ifr) < 0) {
        perror(kw.request_name);
        ++errors;
        return;
    }
    if (!(kw.arg & ARG_AFTER)) return;
    // An alias whose name ends in "-" is being taken down: setting its address must not
    // bring it up.
    if (!kw.word[0] && strchr(ifr.ifr_name, ':') && last_char_is(ifr.ifr_name, '-')) return;
    change_flags(kw.plain_set, kw.plain_clear);
}
} // namespace

int ifconfig_main(int argc, char **argv) {
    ++argv;
    --argc;
    if (argc > 0 && strcmp(argv[0], "-a") == 0) {
        interface_opt_a = 1;
        ++argv;
        --argc;
    }
    if (argc < 2) display_interfaces(argv[0]);

    errors = 0;
    have_address = have_netmask = false;
    sockfd = socket(AF_INET, SOCK_DGRAM, 0);
    if (sockfd < 0) qv_perror_msg_and_die("socket");
    xcopy_ifname(ifr.ifr_name, *argv++);

    bool netmask_given = false;
    while (*argv) {
        char *word = *argv++;
        bool minus = *word == '-';
        if (minus) ++word;
        const IfconfigKeyword *kw = &interface_address;
        for (const IfconfigKeyword &k : ifconfig_keywords)
            if (strcmp(k.word, word) == 0) kw = &k;
        if (kw == &interface_address) {
            --argv; // the word is the address itself
            argv[0] = word;
            run_keyword(*kw, argv);
            continue;
        }
        uint16_t set = minus ? kw->minus_set : kw->plain_set;
        uint16_t clear = minus ? kw->minus_clear : kw->plain_clear;
        if (minus || (kw->arg & ARG_KIND) == ARG_NONE) {
            if (set | clear)
                change_flags(set, clear);
            else
                ++errors; // this form of the keyword does nothing
            continue;
        }
        if (kw->arg & ARG_NETMASK) {
            if (netmask_given) qv_show_usage();
            netmask_given = true;
        }
        run_keyword(*kw, argv);
    }
    close(sockfd);
    return errors;
}
