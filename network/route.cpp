// route: list the kernel's IPv4 or IPv6 routing table, or add or delete one route.
#include "route.h"
#include "core/applets.h"
#include "inet.h"
#include "interface.h"

#include "lib/getopt.h"
#include "lib/messages.h"
#include "lib/numbers.h"
#include "lib/xfuncs.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {
// These two are bits within the codes below: 0x10 to 0x16 take the next argument as their value,
// 0x20 to 0x23 stand alone. The low four bits of the latter index keyword_flags, so KW_DYN, 0x22,
// picks entry 2, RTF_DYNAMIC.
constexpr int KW_TAKES_ARG = 0x10, KW_SETS_FLAG = 0x20;
constexpr int KW_METRIC = 0x10, KW_NETMASK = 0x11, KW_GATEWAY = 0x12, KW_MSS = 0x13,
              KW_WINDOW = 0x14, KW_IRTT = 0x15, KW_DEVICE = 0x16, KW_REJECT = 0x20, KW_MOD = 0x21,
              KW_DYN = 0x22, KW_REINSTATE = 0x23;

// The longest word, "reinstate", fills the field exactly: 9 letters and the NUL.
struct RouteWord {
    char word[10];
    uint8_t code;
};

// Codes of verbs and target kinds must stay clear of the KW_TAKES_ARG bit, or the lookup would
// swallow the argument after them.
constexpr RouteWord route_verbs[] = {{"add", 1}, {"del", 2}, {"delete", 2}};
// "-net" and "-host" arrive with their "-" turned into "#" (see route_main).
constexpr RouteWord route_target_kinds[] = {{"#net", 1}, {"#host", 2}};
constexpr RouteWord route_keywords[] = {
    {"metric", KW_METRIC},       {"netmask", KW_NETMASK}, {"gw", KW_GATEWAY},
    {"gateway", KW_GATEWAY},     {"mss", KW_MSS},         {"window", KW_WINDOW},
    {"irtt", KW_IRTT},           {"dev", KW_DEVICE},      {"device", KW_DEVICE},
    {"reject", KW_REJECT},       {"mod", KW_MOD},         {"dyn", KW_DYN},
    {"reinstate", KW_REINSTATE},
};
// The flag each flag keyword adds, by the low bits of its code.
constexpr unsigned short keyword_flags[] = {RTF_REJECT, RTF_MODIFIED, RTF_DYNAMIC, RTF_REINSTATE};

template <size_t N>
int route_keyword_lookup(const RouteWord (&table)[N], char **&cursor) {
    if (!*cursor) return 0;
    for (const RouteWord &w : table) {
        if (strcmp(*cursor, w.word) != 0) continue;
        ++cursor;
        if (w.code & KW_TAKES_ARG) {
            // A keyword that needs a value never returns without one, so callers need not test
            // at[1] for null.
            if (!*cursor) qv_show_usage();
            ++cursor;
        }
        return w.code;
    }
    return 0;
}

// The kernel keeps a 16-bit rt_metric and stores it less one: a metric that would not
// fit comes back as a different one.
constexpr uint32_t MAX_IPV4_METRIC = 32766;

// The result, where asked for, tells what the name was: the callers take 0 as a host and 1 as a
// network.
void resolve_or_die(const char *name, sockaddr *into, int hostfirst, int *result = nullptr) {
    int r = INET_resolve(name, reinterpret_cast<sockaddr_in *>(into), hostfirst);
    if (r < 0) qv_error_msg_and_die("resolving %s", name);
    if (result) *result = r;
}

uint32_t in_addr_of(const sockaddr &sa) {
    return reinterpret_cast<const sockaddr_in &>(sa).sin_addr.s_addr;
}

// Collects the arguments into one rtentry, checks that mask and destination agree, and makes a
// single add or delete request.
void ipv4_route(int verb, char **args) {
    int kind = route_keyword_lookup(route_target_kinds, args);
    const char *target = *args++;
    if (!target) qv_show_usage();

    rtentry rt{};
    int resolved;
    resolve_or_die(target, &rt.rt_dst, kind == 2, &resolved);
    rt.rt_flags = RTF_UP;
    // "-host" forces a host route and "-net" rules it out; with neither, the resolver's answer
    // decides.
    if (kind == 2 || (kind == 0 && resolved == 0)) rt.rt_flags |= RTF_HOST;

    const char *netmask_text = nullptr;
    bool have_gateway = false;
    char *device = nullptr;
    while (*args) {
        char **at = args;
        int code = route_keyword_lookup(route_keywords, args);
        // at[0] is not null here, so at[1] is at worst the null that ends the argument list.
        const char *value = at[1];
        if (code & KW_SETS_FLAG) {
            rt.rt_flags |= keyword_flags[code & 0xF];
            continue;
        }
        switch (code) {
        case KW_METRIC:
            // The 1 added here is the one the kernel takes off again; the upper limit 32766
            // becomes 32767, the largest short.
            rt.rt_metric = short(qv_xgetularg10_bnd(value, 0, MAX_IPV4_METRIC) + 1);
            break;
        case KW_NETMASK:
            if (netmask_text) qv_show_usage();
            // Also marks that a mask was given, and is kept for the error message below.
            netmask_text = value;
            resolve_or_die(value, &rt.rt_genmask, 0);
            break;
        case KW_GATEWAY: {
            if (have_gateway) qv_show_usage();
            have_gateway = true;
            int r;
            resolve_or_die(value, &rt.rt_gateway, 1, &r);
            rt.rt_flags |= RTF_GATEWAY;
            if (r == 1) qv_error_msg_and_die("gateway %s is a NETWORK", value);
            break;
        }
        case KW_MSS:
            rt.rt_flags |= RTF_MSS;
            rt.rt_mss = qv_xgetularg10_bnd(value, 64, 32768);
            break;
        case KW_WINDOW:
            rt.rt_flags |= RTF_WINDOW;
            rt.rt_window = qv_xgetularg10_bnd(value, 128, 2147483647);
            break;
        case KW_IRTT: {
            rt.rt_flags |= RTF_IRTT;
            // Scales the value to clock ticks. At 1000 ticks a second the factor is 10 and the
            // limit 6553, so the product, at most 65530, still fits 16 bits. Under 100 ticks the
            // division gives 0, which is raised to 1 so that the limit is not divided by zero.
            long per_tick = sysconf(_SC_CLK_TCK) / 100;
            if (per_tick < 1) per_tick = 1;
            rt.rt_irtt =
                (unsigned short)(qv_xgetularg10_bnd(value, 0, 65535 / per_tick) * per_tick);
            break;
        }
        default:
            // dev, or a bare word as the very last argument
            if (code != KW_DEVICE) {
                // A word that is no keyword left args where it was, so the name is at[0] and args
                // must be moved here, or the loop would see the same word forever.
                if (at[1]) qv_show_usage();
                value = at[0];
                args = at + 1;
            }
            if (device) qv_show_usage();
            device = const_cast<char *>(value);
            break;
        }
    }
    // A reject route given without a device is put on the loopback interface.
    static char loopback[] = "lo";
    if ((rt.rt_flags & RTF_REJECT) && !device) device = loopback;
    if (device) {
        // The kernel cuts the name to its 16-byte field: a longer one would be another device.
        char field[IFNAME_FIELD];
        // The copy serves just as a length check; the request itself uses the caller's string.
        xcopy_ifname(field, device);
    }
    rt.rt_dev = device;

    // In host byte order the mask can be tested with plain arithmetic. A mask of 0 counts as none
    // given and skips the checks.
    uint32_t mask = ntohl(in_addr_of(rt.rt_genmask));
    if (mask) {
        if (rt.rt_flags & RTF_HOST)
            qv_error_msg_and_die("netmask %.8x and host route conflict", ~mask);
        if ((~mask + 1) & ~mask) qv_error_msg_and_die("bogus netmask %s", netmask_text);
        if (ntohl(in_addr_of(rt.rt_dst)) & ~mask)
            qv_error_msg_and_die("netmask and route address conflict");
    }
    // Comes after the checks, which refuse any nonzero mask on a host route. A delete request
    // keeps the mask at zero.
    if (verb == 1 && (rt.rt_flags & RTF_HOST)) {
        auto &genmask = reinterpret_cast<sockaddr_in &>(rt.rt_genmask);
        genmask.sin_family = AF_INET;
        genmask.sin_addr.s_addr = INADDR_BROADCAST;
    }

    // The datagram socket carries no traffic; it is just the handle for the ioctl.
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM, 0));
    if (fd.get() < 0) qv_perror_msg_and_die("socket");
    if (ioctl(fd.get(), verb == 1 ? SIOCADDRT : SIOCDELRT, &rt) < 0)
        qv_perror_msg_and_die(verb == 1 ? "SIOCADDRT" : "SIOCDELRT");
}

void ipv6_resolve_or_die(const char *name, in6_addr *into) {
    sockaddr_in6 sa;
    if (INET6_resolve(name, &sa) < 0) qv_error_msg_and_die("resolving %s", name);
    *into = sa.sin6_addr;
}

// The IPv6 counterpart: the prefix length comes from the target itself, and there is no netmask to
// check.
void ipv6_route(int verb, char **args) {
    char *target = *args++;
    if (!target) qv_show_usage();
    in6_rtmsg rt{};
    // "default" keeps length 0 and the all-zero address, a plain address gets 128, and
    // "2001:db8::/32" gets 32. The slash is overwritten in the argument so that the resolver sees
    // just the address.
    int prefix_len = 0;
    if (strcmp(target, qv_INET_default) != 0) {
        prefix_len = 128;
        if (char *slash = strchr(target, '/')) {
            prefix_len = int(qv_xgetularg10_bnd(slash + 1, 0, 128));
            *slash = '\0';
        }
        ipv6_resolve_or_die(target, &rt.rtmsg_dst);
    }
    rt.rtmsg_dst_len = uint16_t(prefix_len);
    rt.rtmsg_flags = RTF_UP;
    // An explicit "/128" is a host route just like an address without a prefix.
    if (prefix_len == 128) rt.rtmsg_flags |= RTF_HOST;
    rt.rtmsg_metric = 1;

    bool have_gateway = false;
    const char *device = nullptr;
    while (*args) {
        char **at = args;
        int code = route_keyword_lookup(route_keywords, args);
        const char *value = at[1];
        switch (code) {
        // Of the flag keywords just these two are accepted for IPv6; the others end in the usage
        // message.
        case KW_MOD:
        case KW_DYN: rt.rtmsg_flags |= keyword_flags[code & 0xF]; break;
        case KW_METRIC: rt.rtmsg_metric = qv_xgetularg10(value); break;
        case KW_GATEWAY:
            if (have_gateway) qv_show_usage();
            have_gateway = true;
            ipv6_resolve_or_die(value, &rt.rtmsg_gateway);
            rt.rtmsg_flags |= RTF_GATEWAY;
            break;
        case KW_DEVICE:
        case 0:
            // As in ipv4_route(), a bare word is accepted as the device if it comes last, and args
            // has to be moved past it by hand.
            if (code == 0) {
                if (at[1]) qv_show_usage();
                value = at[0];
                args = at + 1;
            }
            if (device) qv_show_usage();
            device = value;
            break;
        default: qv_show_usage(); // IPv4-only keywords
        }
    }

    UniqueFd fd(socket(AF_INET6, SOCK_DGRAM, 0));
    if (fd.get() < 0) qv_perror_msg_and_die("socket");
    if (device) {
        // The IPv6 request names its interface by index, so the name is translated first. Without
        // a device the index stays 0.
        ifreq ifr{};
        xcopy_ifname(ifr.ifr_name, device);
        if (ioctl(fd.get(), SIOCGIFINDEX, &ifr) < 0) qv_perror_msg_and_die("SIOGIFINDEX");
        rt.rtmsg_ifindex = ifr.ifr_ifindex;
    }
    if (ioctl(fd.get(), verb == 1 ? SIOCADDRT : SIOCDELRT, &rt) < 0)
        qv_perror_msg_and_die(verb == 1 ? "SIOCADDRT" : "SIOCDELRT");
}

struct FlagLetter {
    unsigned bit;
    char letter;
};
// The table order is the order of the letters in the output. Two entries print 'D', and the masks
// the callers pass let through just one of them each.
constexpr FlagLetter flag_letters[] = {
    {RTF_GATEWAY, 'G'},  {RTF_HOST, 'H'},    {RTF_REINSTATE, 'R'}, {RTF_DYNAMIC, 'D'},
    {RTF_MODIFIED, 'M'}, {RTF_DEFAULT, 'D'}, {RTF_ADDRCONF, 'A'},  {RTF_CACHE, 'C'},
};

// Writes 'U' without testing it, as the callers have already skipped routes that are not up. Their
// masks each admit five letters, so text needs at most 7 bytes: flags of up and gateway give "UG".
void flags_text(char *text, unsigned flags, unsigned shown) {
    *text++ = 'U';
    for (const FlagLetter &f : flag_letters)
        if (flags & shown & f.bit) *text++ = f.letter;
    *text = '\0';
}
} // namespace

namespace {
// A route table can hold thousands of lines: they are read and written by hand rather
// than through the scanf and printf machinery, in the same fields and columns.
bool next_number(char *&p, int base, unsigned long *value) {
    while (*p == ' ' || *p == '\t') ++p;
    char *end;
    // The sign is noted before strtoul(), which accepts it and returns the negated value as
    // unsigned.
    bool negative = *p == '-';
    *value = strtoul(p, &end, base);
    // The number must have a digit and be followed by a blank, a line end or the end of the text;
    // "12x" is refused and p stays in front of it.
    if (end == p || (*end && *end != ' ' && *end != '\t' && *end != '\n')) return false;
    if (negative && base == 10) *value = (unsigned long)(long)(int)*value;
    p = end;
    return true;
}

// Pads with blanks up to width but never cuts longer text. No NUL is written; the returned pointer
// is where the next field starts, and the caller must provide the room.
char *put_text(char *p, const char *text, int width) {
    int n = 0;
    while (*text) p[n++] = *text++;
    while (n < width) p[n++] = ' ';
    return p + n;
}

// A signed 32-bit number, right-aligned in width (or left-aligned when width is negative).
char *put_number(char *p, unsigned long raw, int width) {
    // Just the low 32 bits count, so 4294967295 is shown as -1. The buffer holds a sign, ten
    // digits and the NUL.
    int value = int(raw);
    char digits[12], *d = digits + sizeof digits;
    // Negated as unsigned because the smallest int has no positive counterpart: -2147483648 gives
    // 2147483648.
    unsigned magnitude = value < 0 ? 0u - unsigned(value) : unsigned(value);
    *--d = '\0';
    // Digits are produced from the last to the first; the loop runs at least once so that 0 yields
    // a digit.
    do *--d = char('0' + magnitude % 10);
    while (magnitude /= 10);
    if (value < 0) *--d = '-';
    int length = int(digits + sizeof digits - 1 - d);
    if (width < 0) return put_text(p, d, -width);
    while (length++ < width) *p++ = ' ';
    return put_text(p, d, 0);
}
} // namespace

// Reads the table from an open file, which it also closes, and prints the routes that are up.
void show_ipv4_routes(FILE *file, int numeric, bool extended) {
    printf("Kernel IP routing table\nDestination     Gateway         Genmask         Flags %s "
           "Iface\n",
           extended ? "  MSS Window  irtt" : "Metric Ref    Use");
    char line[512];
    // The first line holds the column titles and is dropped.
    if (!fgets(line, sizeof line, file)) qv_error_msg_and_die("fscanf");
    // Fields: interface, destination, gateway, flags, references, use, metric, mask, MSS,
    // window, irtt; all hexadecimal but the counts.
    static constexpr int bases[10] = {16, 16, 16, 10, 10, 10, 16, 10, 10, 10};
    while (fgets(line, sizeof line, file)) {
        char *p = line;
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '\n' || !*p) continue;
        char *device = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n') ++p;
        // The name may have up to 63 characters and must be followed by more text, since the ten
        // numbers come after it.
        bool ok = p - device < 64 && *p;
        if (ok) *p++ = '\0';
        unsigned long v[10];
        for (int i = 0; ok && i < 10; ++i) ok = next_number(p, bases[i], &v[i]);
        if (!ok) {
            // A line that cannot be read is fatal if anything follows it. The character consumed
            // by the test does not matter, as neither way reads on.
            if (getc(file) == EOF) break; // a cut last line ends the table
            qv_error_msg_and_die("fscanf");
        }
        // The interface name was split off before, so v[0] is the destination and v[2] the flags.
        unsigned flags = unsigned(v[2]);
        if (!(flags & RTF_UP)) continue;
        char flag_text[10];
        flags_text(flag_text, flags, 0x3E);
        // A reject route shows "!" in place of the "U".
        if (flags & RTF_REJECT) flag_text[0] = '!';

        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        char text[3][16];
        // The file prints the address word as it lies in memory, so it goes back without a byte
        // swap: on a little-endian machine 0100A8C0 is 192.168.0.1.
        sa.sin_addr.s_addr = uint32_t(v[0]);
        INET_rresolve(text[0], 16, &sa, numeric | RESOLVE_DEFAULT, uint32_t(v[6]));
        sa.sin_addr.s_addr = uint32_t(v[1]);
        INET_rresolve(text[1], 16, &sa, numeric | RESOLVE_HOST, uint32_t(v[6]));
        sa.sin_addr.s_addr = uint32_t(v[6]);
        // The mask is shown as a number even when names are wanted.
        INET_rresolve(text[2], 16, &sa, RESOLVE_NUMERIC, 0);

        // The longest line fits: 48 for the addresses, 6 for the flags, 33 for three numbers, 3
        // blanks, 63 for the name and the newline make 154.
        char out[160], *o = out;
        for (const char *t : text) o = put_text(o, t, 16);
        o = put_text(o, flag_text, 6);
        if (extended) { // "%5d %-5d %6d %s\n": MSS, window, irtt
            o = put_number(o, v[7], 5);
            *o++ = ' ';
            o = put_number(o, v[8], -5);
            *o++ = ' ';
            o = put_number(o, v[9], 6);
        } else { // "%-6d %-2d %7d %s\n": metric, references, use
            o = put_number(o, v[5], -6);
            *o++ = ' ';
            o = put_number(o, v[3], -2);
            *o++ = ' ';
            o = put_number(o, v[4], 7);
        }
        *o++ = ' ';
        o = put_text(o, device, 0);
        *o++ = '\n';
        fwrite(out, 1, size_t(o - out), stdout);
    }
    fclose(file);
}

namespace {
// 32 hexadecimal digits of /proc/net/ipv6_route to an address text, or false.
bool ipv6_route_address(char *text, size_t size, const char *digits) {
    // The digits come without colons; they are split into groups of four so that inet_pton() can
    // read them.
    if (strlen(digits) != 32) return false;
    // Eight groups of 4 digits, 7 colons and the NUL make exactly 40.
    char groups[40];
    for (int i = 0; i < 8; ++i) {
        memcpy(groups + i * 5, digits + i * 4, 4);
        groups[i * 5 + 4] = i < 7 ? ':' : '\0';
    }
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, groups, &sa.sin6_addr) != 1) return false;
    return INET6_rresolve(text, size, &sa, 1) == 0;
}
} // namespace

// The IPv6 listing reads with fscanf() and likewise closes the file it is given.
void show_ipv6_routes(FILE *file) {
    printf("Kernel IPv6 routing table\n%-44s%-40sFlags Metric Ref    Use Iface\n", "Destination",
           "Next Hop");
    for (;;) {
        char destination[33], next_hop[33], device[64];
        unsigned prefix_len, source_len, metric, refs, use, flags;
        // The source address is skipped by %*s and does not count, so a full line yields 9. Each
        // string width is one less than its buffer, for the NUL.
        int r = fscanf(file, "%32s%x%*s%x%32s%x%x%x%x%63s\n", destination, &prefix_len, &source_len,
                       next_hop, &metric, &refs, &use, &flags, device);
        if (r != 9) {
            // A last line that breaks off ends the table; a bad line with more behind it is fatal.
            if (r == EOF || feof(file)) break;
            qv_error_msg_and_die("fscanf");
        }
        // The 8 extra bytes take the prefix length appended below, at most "/128" and its NUL.
        char destination_text[INET6_ADDRSTRLEN + 8], next_hop_text[INET6_ADDRSTRLEN];
        if (!ipv6_route_address(destination_text, INET6_ADDRSTRLEN, destination) ||
            !ipv6_route_address(next_hop_text, sizeof next_hop_text, next_hop))
            qv_error_msg_and_die("fscanf");
        if (!(flags & RTF_UP)) continue;
        snprintf(destination_text + strlen(destination_text), 8, "/%d", int(prefix_len));
        char flag_text[10];
        // The mask admits G, H, the 'D' of RTF_DEFAULT, A and C.
        flags_text(flag_text, flags, 0x1050006);
        printf("%-43s %-39s %-5s %-6d %-2d %7d %-8s\n", destination_text, next_hop_text, flag_text,
               int(metric), int(refs), int(use), device);
    }
    fclose(file);
}

int route_main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "-net") == 0 || strcmp(argv[i], "-host") == 0) argv[i][0] = '#';
    const char *family = "inet";
    uint32_t opts = qv_getopt_ulflags(argc, argv, "A:ne", &family);
    bool ipv6 = false;
    if (opts & 1) {
        if (strcmp(family, "inet6") == 0)
            ipv6 = true;
        else if (strcmp(family, "inet") != 0)
            qv_show_usage();
    }
    char **args = argv + qv_optind;
    if (!*args) {
        if (ipv6)
            show_ipv6_routes(qv_xfopen("/proc/net/ipv6_route", "r"));
        else
            show_ipv4_routes(qv_xfopen("/proc/net/route", "r"), opts & 2 ? RESOLVE_NUMERIC : 0,
                             opts & 4);
        qv_xferror_stdout();
        qv_fflush_stdout_and_exit(0);
    }
    int verb = route_keyword_lookup(route_verbs, args);
    if (!verb || !*args) qv_show_usage();
    if (ipv6)
        ipv6_route(verb, args);
    else
        ipv4_route(verb, args);
    return 0;
}
