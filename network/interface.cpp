// The interface display: the interface list in name order, the SIOCGIF requests for each
// interface and the listing, in the fixed two-column layout ifconfig prints.
#include "interface.h"
#include "inet.h"

#include "lib/messages.h"
#include "lib/text.h"
#include "lib/xfuncs.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

// Collects the network interfaces into a doubly linked list sorted by name, completes each record
// with ioctl requests and prints it. display_interfaces drives the work: it opens a socket per
// address family, scans /proc/net/dev for names and counters, then fetches and prints record by
// record before ending the process. The list, its tail and the socket table are globals shared by
// these steps, so the sockets must be open before a record is fetched. The address texts come from
// static buffers and must be used before the same routine runs again.
int interface_opt_a;
net_interface *interface_list;

// field must have room for IFNAME_FIELD bytes. A name of exactly that length is refused, since the
// terminator needs the last byte.
void xcopy_ifname(char *field, const char *name) {
    if (strlen(name) >= size_t(IFNAME_FIELD))
        qv_error_msg_and_die("interface name `%s' too long (at most %d characters)", name,
                             IFNAME_FIELD - 1);
    strcpy(field, name);
}

namespace {
constexpr const char PATH_PROC_NET_DEV[] = "/proc/net/dev";
constexpr const char PATH_PROC_IF_INET6[] = "/proc/net/if_inet6";
constexpr const char NONE_SET[] = "[NONE SET]";

// Address texts live in one static buffer per routine, valid until its next call.
char *hex_dashes(const unsigned char *bytes) {
    // Sixteen groups of "XX-" take 48 bytes and sprintf's terminator one more; the last dash is
    // then cut off.
    static char text[3 * 16 + 1];
    char *p = text;
    for (int i = 0; i < 16; ++i) p += sprintf(p, "%02X-", bytes[i]);
    p[-1] = '\0';
    return text;
}

char *ether_print(const unsigned char *a) {
    static char text[18];
    sprintf(text, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

struct hw_type_entry {
    char name[7];
    char title[21];
    int type;
    int length;
    char *(*print)(const unsigned char *address);
};

constexpr hw_type_entry hw_types[] = {
    {"loop", "Local Loopback", 772, 0, nullptr},
    {"ether", "Ethernet", 1, 6, ether_print},
    {"ppp", "Point-Point Protocol", 512, 0, nullptr},
    {"unspec", "UNSPEC", -1, 0, hex_dashes},
};

// Family 0 is what fetch_interface_info stores when an address request fails, so such an address
// prints as "[NONE SET]".
bool none_set(const sockaddr *sa) {
    return sa->sa_family == 0 || sa->sa_family == 0xFFFF;
}

const char *inet_text(const sockaddr *sa) {
    static char text[128];
    if (none_set(sa)) return NONE_SET;
    // The record's addresses are only 2-byte aligned: copy before reading as IPv4.
    sockaddr_in sin;
    memcpy(&sin, sa, sizeof sin);
    // The display is always numeric; a failed lookup leaves no text.
    if (INET_rresolve(text, sizeof text, &sin, RESOLVE_NUMERIC, htonl(0xFFFFFF00)) < 0)
        text[0] = '\0';
    return text;
}

const char *inet6_text(const sockaddr *sa) {
    static char text[128];
    if (none_set(sa)) return NONE_SET;
    if (INET6_rresolve(text, sizeof text, reinterpret_cast<const sockaddr_in6 *>(sa),
                       RESOLVE_NUMERIC) < 0)
        return "[UNKNOWN]";
    return text;
}

const char *unspec_text(const sockaddr *sa) {
    if (none_set(sa)) return NONE_SET;
    // Sixteen bytes are shown, but the address holds only 14 after its family.
    unsigned char bytes[16] = {};
    memcpy(bytes, sa->sa_data, sizeof sa->sa_data);
    return hex_dashes(bytes);
}

struct addr_family_entry {
    char name[7];
    char title[15];
    int family;
    int length;
    const char *(*text)(const sockaddr *address);
};

// family_of falls back to the last row, so "unspec" must stay at the end. Its family of 0 also
// keeps open_family_sockets from opening a socket for it.
constexpr addr_family_entry addr_families[] = {
    {"inet", "DARPA Internet", AF_INET, 4, inet_text},
    {"inet6", "IPv6", AF_INET6, 16, inet6_text},
    {"unspec", "UNSPEC", 0, 0, unspec_text},
};
constexpr int NUM_FAMILIES = sizeof addr_families / sizeof addr_families[0];
// Runs parallel to addr_families by index, with -1 for a closed socket. A new family row needs
// another -1 here: an element left out would start as 0 and pass for an open descriptor.
int family_sockets[NUM_FAMILIES] = {-1, -1, -1};

constexpr char medium_names[][10] = {"unknown",  "10base2",   "10baseT",  "AUI",
                                     "100baseT", "100baseTX", "100baseFX"};

struct FlagName {
    uint16_t bit;
    // Just large enough for the longest entry: "POINTOPOINT " is 12 characters plus the
    // terminator. The trailing space separates the flags in the listing.
    char name[13];
};
constexpr FlagName flag_names[] = {
    {IFF_UP, "UP "},
    {IFF_BROADCAST, "BROADCAST "},
    {IFF_DEBUG, "DEBUG "},
    {IFF_LOOPBACK, "LOOPBACK "},
    {IFF_POINTOPOINT, "POINTOPOINT "},
    {IFF_NOTRAILERS, "NOTRAILERS "},
    {IFF_RUNNING, "RUNNING "},
    {IFF_NOARP, "NOARP "},
    {IFF_PROMISC, "PROMISC "},
    {IFF_ALLMULTI, "ALLMULTI "},
    {IFF_SLAVE, "SLAVE "},
    {IFF_MASTER, "MASTER "},
    {IFF_MULTICAST, "MULTICAST "},
};

// Compressed counters mean something only on these link types (SLIP and CSLIP).
constexpr int ARPHRD_CSLIP_TYPE = 257, ARPHRD_CSLIP6_TYPE = 259;

net_interface *interface_tail;
// Set only by a scan that read the whole file without error. A scan for one target may stop early
// and must not set it, or later full scans would be skipped.
bool full_scan_done;

// An unknown type gets the last row, so that row must remain the catch-all and callers need no
// null check.
const hw_type_entry &hw_type_of(int type) {
    for (const hw_type_entry &h : hw_types)
        if (h.type == type) return h;
    return hw_types[sizeof hw_types / sizeof hw_types[0] - 1];
}

const addr_family_entry &family_of(int family) {
    for (const addr_family_entry &a : addr_families)
        if (a.family == family) return a;
    return addr_families[NUM_FAMILIES - 1];
}

// Adds the names the kernel reports through SIOCGIFCONF. It brings no counters, so records created
// here keep counters_valid unset and print without the packet lines.
int scan_ifconf() {
    int fd = family_socket(AF_INET);
    if (fd < 0) {
        qv_perror_msg("warning: no inet socket available");
        fd = open_family_sockets(0);
        if (fd < 0) return -1;
    }
    ifconf ifc{};
    int length = 30 * int(sizeof(ifreq));
    for (;;) {
        // ifc_len is both input and output: the kernel overwrites the buffer size with the length
        // it used, so it is set again for each try.
        ifc.ifc_len = length;
        ifc.ifc_buf = static_cast<char *>(xrealloc(ifc.ifc_buf, size_t(length)));
        if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) {
            perror("SIOCGIFCONF");
            free(ifc.ifc_buf);
            return -1;
        }
        // A reply that fills the buffer exactly may have been cut short. With 30 or more entries
        // the first try comes back full, and the next one has room for 40.
        if (ifc.ifc_len != length) break;
        length += 10 * int(sizeof(ifreq));
    }
    const ifreq *ifr = ifc.ifc_req;
    for (int n = 0; n + int(sizeof(ifreq)) <= ifc.ifc_len; n += int(sizeof(ifreq)), ++ifr) {
        char name[IFNAME_FIELD];
        safe_strncpy(name, ifr->ifr_name, sizeof name);
        intern_interface(name);
    }
    free(ifc.ifc_buf);
    return 0;
}

// With a null target the whole file is read, at most once until forget_interfaces; with a name,
// reading stops after that interface's line.
int scan_proc_net_dev(const char *target) {
    if (!target && full_scan_done) return 0;
    FILE *file = fopen(PATH_PROC_NET_DEV, "r");
    if (!file) {
        qv_perror_msg("Warning: cannot open %s. Limited output.", PATH_PROC_NET_DEV);
        return scan_ifconf();
    }
    int result = read_proc_net_dev(file, target);
    fclose(file);
    if (!target && result == 0) full_scan_done = true;
    return result;
}

// Only the flags request decides success: if it fails, the record is unusable and -1 is returned.
// Later requests that fail do not end the fetch.
int fetch_interface_info(net_interface *ife) {
    int fd = family_socket(AF_INET6) >= 0 ? family_socket(AF_INET6) : family_socket(AF_INET);
    ifreq ifr{};
    // All requests share one ifr whose data part is a union, so each reply must be copied out
    // before the next request overwrites it.
    auto request = [&](unsigned long what) {
        strcpy(ifr.ifr_name, ife->name);
        return ioctl(fd, what, &ifr);
    };
    if (request(SIOCGIFFLAGS) < 0) {
        qv_error_msg("%s: error fetching interface information: %s\n", ife->name,
                     errno == ENODEV ? "Device not found" : strerror(errno));
        return -1;
    }
    ife->flags = uint16_t(ifr.ifr_flags);

    memset(ife->hwaddr, 0, sizeof ife->hwaddr);
    if (request(SIOCGIFHWADDR) >= 0) memcpy(ife->hwaddr, ifr.ifr_hwaddr.sa_data, 8);
    ife->type = ifr.ifr_hwaddr.sa_family;

    // A metric of 0, whether reported or left by a failed request, is printed as 1.
    ife->metric = request(SIOCGIFMETRIC) < 0 ? 0 : ifr.ifr_metric;
    ife->mtu = request(SIOCGIFMTU) < 0 ? 0 : ifr.ifr_mtu;
    if (request(SIOCGIFMAP) < 0) memset(&ifr.ifr_map, 0, sizeof ifr.ifr_map);
    ife->mem_start = ifr.ifr_map.mem_start;
    ife->mem_end = ifr.ifr_map.mem_end;
    ife->base_addr = ifr.ifr_map.base_addr;
    ife->irq = uint8_t(ifr.ifr_map.irq);
    ife->dma = ifr.ifr_map.dma;
    ife->port = ifr.ifr_map.port;
    // -1 marks a failed request and hides the field when printing; 0 is a real queue length and is
    // shown.
    ife->tx_queue_len = request(SIOCGIFTXQLEN) < 0 ? -1 : ifr.ifr_qlen;

    int inet_fd = family_socket(AF_INET);
    if (inet_fd >= 0) {
        // request captured fd by reference, so this assignment moves the address requests below to
        // the IPv4 socket.
        fd = inet_fd;
        // Stores an all-zero address when the request fails, which none_set later recognises by
        // its family of 0.
        auto address = [&](unsigned long what, sockaddr *into) {
            memset(&ifr.ifr_addr, 0, sizeof ifr.ifr_addr);
            ifr.ifr_addr.sa_family = AF_INET;
            int r = request(what);
            *into = r < 0 ? sockaddr{} : ifr.ifr_addr;
            return r;
        };
        // Without an interface address the other three are not asked for, and has_ip stays unset
        // so that the address line is not printed.
        if (address(SIOCGIFADDR, &ife->addr) == 0) {
            ife->has_ip = true;
            address(SIOCGIFDSTADDR, &ife->dstaddr);
            address(SIOCGIFBRDADDR, &ife->broadaddr);
            address(SIOCGIFNETMASK, &ife->netmask);
        }
    }
    return 0;
}

// Starts at the "X" because the caller has already printed the "R" or "T". The value is divided by
// 1024 up to four times, and the fraction is the truncated tenth from the last division: 1536
// leaves 512, 512 * 10 / 1024 = 5, so it prints "X bytes:1536 (1.5 KiB)". Values beyond the last
// unit stay in TiB.
void print_scaled_bytes(uint64_t value, const char *end) {
    static constexpr const char units[][3] = {"", "Ki", "Mi", "Gi", "Ti"};
    uint64_t scaled = value;
    unsigned fraction = 0;
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
        if (scaled >= 1024) {
            fraction = unsigned((scaled % 1024) * 10 / 1024);
            scaled /= 1024;
            unit = i + 1;
        }
    }
    printf("X bytes:%llu (%llu.%u %sB)%s", (unsigned long long)value, (unsigned long long)scaled,
           fraction, units[unit], end);
}

constexpr const char INDENT[] = "                ";

// Prints one record and changes nothing in it; fetch_interface_info must have filled it first.
// Optional parts depend on has_ip, counters_valid and the flags.
void print_interface_info(const net_interface *ptr) {
    const addr_family_entry &ap = family_of(ptr->addr.sa_family);
    const hw_type_entry &hw = hw_type_of(ptr->type);
    bool show_compressed = ptr->type == ARPHRD_CSLIP_TYPE || ptr->type == ARPHRD_CSLIP6_TYPE;

    printf("%-15.15s Link encap:%s  ", ptr->name, hw.title);
    if (hw.print) printf("HWaddr %s  ", hw.print(ptr->hwaddr));
    // port indexes medium_names; a value past the end of the table is shown as "unknown".
    if (ptr->flags & IFF_PORTSEL) {
        printf("Media:%s", ptr->port < sizeof medium_names / sizeof medium_names[0]
                               ? medium_names[ptr->port]
                               : medium_names[0]);
        if (ptr->flags & IFF_AUTOMEDIA) printf("(auto)");
    }
    putchar('\n');

    if (ptr->has_ip) {
        printf("%s%s addr:%s ", INDENT, ap.name, ap.text(&ptr->addr));
        if (ptr->flags & IFF_POINTOPOINT) printf(" P-t-P:%s ", ap.text(&ptr->dstaddr));
        if (ptr->flags & IFF_BROADCAST) printf(" Bcast:%s ", ap.text(&ptr->broadaddr));
        printf(" Mask:%s\n", ap.text(&ptr->netmask));
    }

    // The file is opened afresh for each interface, because each listing has to search it from the
    // start. If it cannot be opened, the IPv6 lines are left out without a message.
    if (FILE *file = fopen(PATH_PROC_IF_INET6, "r")) {
        print_inet6_lines(file, ptr->name);
        fclose(file);
    }

    fputs(INDENT, stdout);
    if (!ptr->flags) fputs("[NO FLAGS] ", stdout);
    for (const FlagName &f : flag_names)
        if (ptr->flags & f.bit) fputs(f.name, stdout);
    printf(" MTU:%d  Metric:%d\n", ptr->mtu, ptr->metric ? ptr->metric : 1);

    // Set only by read_proc_net_dev, so an interface known just by name or from SIOCGIFCONF shows
    // no counters instead of misleading zeros.
    if (ptr->counters_valid) {
        const DevCounters &s = ptr->stats;
        printf("%sRX packets:%llu errors:%u dropped:%u overruns:%u frame:%u\n", INDENT,
               (unsigned long long)s.rx_packets, s.rx_errors, s.rx_dropped, s.rx_fifo_errors,
               s.rx_frame_errors);
        if (show_compressed) printf("             compressed:%u\n", s.rx_compressed);
        printf("%sTX packets:%llu errors:%u dropped:%u overruns:%u carrier:%u\n", INDENT,
               (unsigned long long)s.tx_packets, s.tx_errors, s.tx_dropped, s.tx_fifo_errors,
               s.tx_carrier_errors);
        printf("%scollisions:%u ", INDENT, s.collisions);
        if (show_compressed) printf("compressed:%u ", s.tx_compressed);
        if (ptr->tx_queue_len != -1) printf("txqueuelen:%d ", ptr->tx_queue_len);
        printf("\n%sR", INDENT);
        // The "R" printed above and the "T" at the end of this call complete the labels "RX bytes"
        // and "TX bytes" on one line.
        print_scaled_bytes(s.rx_bytes, "  T");
        print_scaled_bytes(s.tx_bytes, "\n");
    }

    if (ptr->irq || ptr->mem_start || ptr->base_addr || ptr->dma) {
        fputs(INDENT, stdout);
        if (ptr->irq) printf("Interrupt:%d ", ptr->irq);
        if (ptr->base_addr >= 0x100) printf("Base address:0x%lx ", (unsigned long)ptr->base_addr);
        if (ptr->mem_start) printf("Memory:%lx-%lx ", ptr->mem_start, ptr->mem_end);
        if (ptr->dma) printf("DMA chan:%x ", ptr->dma);
        putchar('\n');
    }
    putchar('\n');
}

// Puts -1 back into each slot, so a descriptor is not closed twice and open_family_sockets can
// open the family again.
void close_family_sockets() {
    for (int &fd : family_sockets) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}
} // namespace

// Frees every record, so pointers from intern_interface are invalid afterwards. The tail and the
// scan mark must be reset with the list: otherwise the next insertion would start from freed
// memory and a full scan would return without reading.
void forget_interfaces() {
    while (net_interface *ife = interface_list) {
        interface_list = ife->next;
        free(ife);
    }
    interface_tail = nullptr;
    full_scan_done = false;
}

// Packs the release into one number: "5.10.3" gives 5 * 65536 + 10 * 256 + 3 = 330243. atoi stops
// at the first non-digit, so a suffix is ignored, and a missing part counts as 0.
int get_kernel_revision() {
    utsname name;
    if (uname(&name) < 0) {
        qv_perror_msg("cannot get system information");
        return 0;
    }
    const char *p = name.release;
    int major = atoi(p);
    p = strchr(p, '.');
    int minor = p ? atoi(++p) : 0;
    // p was moved past the first dot above, so this search finds the second one.
    p = p ? strchr(p, '.') : nullptr;
    int patch = p ? atoi(++p) : 0;
    return major * 65536 + minor * 256 + patch;
}

// Opens the sockets of one family, or of all when family is 0, and keeps those already open.
// Returns the last usable descriptor in table order, so with 0 it prefers IPv6 to IPv4. One family
// that cannot be opened is no error while another works; -1 means none did.
int open_family_sockets(int family) {
    static bool asked;
    if (!asked) {
        asked = true;
        get_kernel_revision(); // the table holds no row that depends on it
    }
    int last = -1;
    for (int i = 0; i < NUM_FAMILIES; ++i) {
        const addr_family_entry &a = addr_families[i];
        if (!a.family || (family && a.family != family)) continue;
        if (family_sockets[i] < 0) family_sockets[i] = socket(a.family, SOCK_DGRAM, 0);
        if (family_sockets[i] >= 0) last = family_sockets[i];
    }
    if (last < 0) qv_error_msg("No usable address families found.");
    return last;
}

// Only looks up the table and opens nothing: -1 means an unknown family or a socket not open.
int family_socket(int family) {
    for (int i = 0; i < NUM_FAMILIES; ++i)
        if (addr_families[i].family == family) return family_sockets[i];
    return -1;
}

// Orders like strcmp, except that differing digits are compared as whole numbers. For "eth2" and
// "eth10" the scan stops at 2 against 1, both numbers start there, and 2 < 10 puts eth2 first.
int name_order(const char *a, const char *b) {
    const char *a_number = a, *b_number = b;
    while (*a == *b) {
        if (!*a) return 0;
        // Remembers where the current digit run starts. For "eth10" and "eth12" the names part at
        // the second digit, but the comparison must go back to read 10 and 12.
        if (!isdigit((unsigned char)*a) && isdigit((unsigned char)a[1])) {
            a_number = a + 1;
            b_number = b + 1;
        }
        ++a;
        ++b;
    }
    if (isdigit((unsigned char)*a) && isdigit((unsigned char)*b))
        return strtoul(a_number, nullptr, 10) > strtoul(b_number, nullptr, 10) ? 1 : -1;
    return (unsigned char)*a - (unsigned char)*b;
}

// Returns the record with this name, or inserts a new one at its sorted place, so repeated scans
// never create duplicates. The list owns the record until forget_interfaces. The search runs from
// the tail to the first smaller name, so names that arrive in order need one comparison each.
net_interface *intern_interface(const char *name) {
    net_interface *before = interface_tail;
    for (; before; before = before->prev) {
        int order = name_order(before->name, name);
        if (order == 0) return before;
        if (order < 0) break;
    }
    auto *ife = static_cast<net_interface *>(xcalloc(1, sizeof(net_interface)));
    safe_strncpy(ife->name, name, sizeof ife->name);
    ife->prev = before;
    // With no smaller name the record becomes the new head. ife->next must be taken before
    // before->next is changed below, or the rest of the list would be lost.
    ife->next = before ? before->next : interface_list;
    if (ife->next)
        ife->next->prev = ife;
    else
        interface_tail = ife;
    if (before)
        before->next = ife;
    else
        interface_list = ife;
    return ife;
}

// Copies the interface name into name, which needs IFNAME_FIELD bytes, and returns the position
// after its colon, where the counters begin. Without a colon, or with a name too long, name
// becomes empty, and the caller skips the line.
const char *parse_dev_name(char *name, const char *line) {
    const char *p = line;
    while (*p == ' ' || *p == '\t') ++p;
    const char *start = p;
    while (*p && *p != ':' && !isspace((unsigned char)*p)) ++p;
    const char *end = p;
    if (*p == ':') {
        // Digits after the colon belong to the name only if a second colon follows. "eth0:1: 5"
        // gives the name eth0:1, but in "eth0:1500 2" the 1500 is already the first counter.
        const char *q = p + 1;
        while (isdigit((unsigned char)*q)) ++q;
        if (q > p + 1 && *q == ':') end = q; // an alias such as eth0:1
    }
    if (*end != ':' || end - start >= IFNAME_FIELD) {
        name[0] = '\0';
        return *line ? line + 1 : line;
    }
    memcpy(name, start, size_t(end - start));
    name[end - start] = '\0';
    return end + 1;
}

// The order of the tests matters: a header with "compressed" normally names "bytes" too and would
// be taken for the older layout.
int dev_format_version(const char *header) {
    if (strstr(header, "compressed")) return 2;
    if (strstr(header, "bytes")) return 1;
    return 0;
}

// Version 2 has 16 counters, version 1 has 13, without the compressed and multicast ones, and
// version 0 has 11, without the byte counts as well. The order of the arguments must follow the
// columns of each layout. A line that ends early leaves the remaining counters at 0.
void parse_dev_counters(DevCounters *s, const char *counters, int version) {
    // Each layout lists the received counters, then the transmitted ones; what an older
    // kernel does not count stays 0.
    *s = DevCounters{};
    // Locals of exactly the type %llu writes; they are copied to the fields after the scan.
    unsigned long long rx_bytes = 0, rx_packets = 0, tx_bytes = 0, tx_packets = 0;
    switch (version) {
    case 2:
        sscanf(counters, "%llu%llu%u%u%u%u%u%u%llu%llu%u%u%u%u%u%u", &rx_bytes, &rx_packets,
               &s->rx_errors, &s->rx_dropped, &s->rx_fifo_errors, &s->rx_frame_errors,
               &s->rx_compressed, &s->rx_multicast, &tx_bytes, &tx_packets, &s->tx_errors,
               &s->tx_dropped, &s->tx_fifo_errors, &s->collisions, &s->tx_carrier_errors,
               &s->tx_compressed);
        break;
    case 1:
        sscanf(counters, "%llu%llu%u%u%u%u%llu%llu%u%u%u%u%u", &rx_bytes, &rx_packets,
               &s->rx_errors, &s->rx_dropped, &s->rx_fifo_errors, &s->rx_frame_errors, &tx_bytes,
               &tx_packets, &s->tx_errors, &s->tx_dropped, &s->tx_fifo_errors, &s->collisions,
               &s->tx_carrier_errors);
        break;
    default:
        sscanf(counters, "%llu%u%u%u%u%llu%u%u%u%u%u", &rx_packets, &s->rx_errors, &s->rx_dropped,
               &s->rx_fifo_errors, &s->rx_frame_errors, &tx_packets, &s->tx_errors, &s->tx_dropped,
               &s->tx_fifo_errors, &s->collisions, &s->tx_carrier_errors);
        break;
    }
    s->rx_bytes = rx_bytes;
    s->rx_packets = rx_packets;
    s->tx_bytes = tx_bytes;
    s->tx_packets = tx_packets;
}

// The caller keeps ownership of file. Lines before the target are recorded as well, so the list
// may hold other interfaces after a scan for one name.
int read_proc_net_dev(FILE *file, const char *target) {
    char line[512];
    int version = 0;
    // Two header lines come first. The second overwrites the first in the buffer, and it is the
    // one that names the columns.
    if (fgets(line, sizeof line, file) && fgets(line, sizeof line, file))
        version = dev_format_version(line);
    while (fgets(line, sizeof line, file)) {
        char name[IFNAME_FIELD];
        const char *counters = parse_dev_name(name, line);
        // A line without a usable name would make a record no request can fetch.
        if (!name[0]) continue;
        net_interface *ife = intern_interface(name);
        parse_dev_counters(&ife->stats, counters, version);
        ife->counters_valid = true;
        if (target && strcmp(target, name) == 0) break;
    }
    // fgets returns null both at the end of the file and on a read error; only ferror tells them
    // apart.
    if (ferror(file)) {
        perror(PATH_PROC_NET_DEV);
        return -1;
    }
    return 0;
}

// Prints the IPv6 addresses of one interface. A line "fe80000000000000021122fffe334455 02 40 20 80
// eth0" is cut into eight groups of four digits, the prefix 40 is read as hexadecimal and printed
// as 64, and scope 20 prints "Link".
void print_inet6_lines(FILE *file, const char *name) {
    char line[256];
    while (fgets(line, sizeof line, file)) {
        char group[8][5], device[21];
        unsigned index, prefix, scope, state;
        // All 13 fields must be read before device is compared, since a shorter line would leave
        // it unset.
        if (sscanf(line, "%4s%4s%4s%4s%4s%4s%4s%4s %02x %02x %02x %02x %20s", group[0], group[1],
                   group[2], group[3], group[4], group[5], group[6], group[7], &index, &prefix,
                   &scope, &state, device) != 13 ||
            strcmp(device, name) != 0)
            continue;
        char text[48];
        snprintf(text, sizeof text, "%s:%s:%s:%s:%s:%s:%s:%s", group[0], group[1], group[2],
                 group[3], group[4], group[5], group[6], group[7]);
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        // Going through the binary form lets inet6_text print the short spelling, such as
        // fe80::211:22ff:fe33:4455.
        if (inet_pton(AF_INET6, text, &sin6.sin6_addr) != 1) continue;
        printf("          inet6 addr: %s/%d", inet6_text(reinterpret_cast<sockaddr *>(&sin6)),
               int(prefix));
        fputs(" Scope:", stdout);
        // Only the upper four bits of the scope byte choose the name.
        switch (scope & 0xF0) {
        case 0x00: puts("Global"); break;
        case 0x10: puts("Host"); break;
        case 0x20: puts("Link"); break;
        case 0x40: puts("Site"); break;
        case 0x80: puts("Compat"); break;
        default: puts("Unknown"); break;
        }
    }
}

// Shows the named interface, or all of them when name is null, and does not return to its caller.
// The exit status is 1 if a scan for the whole list or a fetch failed, otherwise 0.
void display_interfaces(const char *name) {
    if (open_family_sockets(0) < 0) qv_perror_msg_and_die("socket");
    int result;
    if (name) {
        char field[IFNAME_FIELD];
        // Called for its length check alone: field is not read again, but a name too long must
        // stop here before it is shortened in a record.
        xcopy_ifname(field, name);
        // The requests need no list: an unreadable list only loses the counters.
        scan_proc_net_dev(name);
        // If the scan did not find the name, a record is created here, and the fetch decides
        // whether the interface exists.
        net_interface *ife = intern_interface(name);
        result = fetch_interface_info(ife);
        if (result >= 0) print_interface_info(ife);
    } else {
        result = 0;
        if (!interface_list) {
            result = scan_proc_net_dev(nullptr);
            // Adds interfaces that /proc/net/dev did not list; those already known are found again
            // by name and keep their counters.
            if (result == 0) result = scan_ifconf();
            if (result < 0) {
                close_family_sockets();
                qv_fflush_stdout_and_exit(1);
            }
        }
        for (net_interface *ife = interface_list; ife; ife = ife->next) {
            result = fetch_interface_info(ife);
            // The first interface that cannot be fetched ends the listing; those before it have
            // already been printed.
            if (result < 0) break;
            // Interfaces that are down appear only with -a, while one asked for by name is shown
            // in either state.
            if ((ife->flags & IFF_UP) || interface_opt_a) print_interface_info(ife);
        }
    }
    close_family_sockets();
    qv_fflush_stdout_and_exit(result < 0 ? 1 : 0);
}
