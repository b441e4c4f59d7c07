// Address resolution for route and the interface display, with a cache of reverse lookups.
#include "inet.h"

#include "lib/messages.h"
#include "lib/text.h"
#include "lib/xfuncs.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

// Turns names into IPv4 and IPv6 socket addresses and turns addresses back into text. The IPv4
// forward path tries the word "default", then a numeric address, then the host and network
// databases in an order set by the caller. The reverse path settles numeric and all-zero cases
// without a lookup and sends the rest through a ring of 32 remembered answers, which lives as long
// as the process. The IPv6 routines keep no state.
const char qv_INET_default[] = "default";

int INET_resolve(const char *name, sockaddr_in *s_in, int hostfirst) {
    s_in->sin_family = AF_INET;
    s_in->sin_port = 0;
    if (strcmp(name, qv_INET_default) == 0) {
        s_in->sin_addr.s_addr = INADDR_ANY;
        return 1;
    }
    if (inet_aton(name, &s_in->sin_addr)) return 0;
    auto host_address = [&]() {
        hostent *hp = gethostbyname(name);
        if (!hp || hp->h_addrtype != AF_INET || hp->h_length != 4) return false;
        memcpy(&s_in->sin_addr, hp->h_addr_list[0], 4);
        return true;
    };
    // hostfirst only decides whether the host database is asked before or after the network one;
    // each is asked at most once.
    if (hostfirst && host_address()) return 0;
    if (netent *np = getnetbyname(name)) {
        // n_net is in host byte order, while s_addr is kept in network order.
        s_in->sin_addr.s_addr = htonl(np->n_net);
        return 1;
    }
    if (!hostfirst && host_address()) return 0;
    errno = h_errno;
    return -1;
}

namespace {
// The dotted quad of an address in network order; route listings print thousands.
void dotted_quad(char *text, size_t len, in_addr address) {
    // The longest text with its trailing dot, "255.255.255.255.", fills all 16 bytes; the last dot
    // then becomes the terminator.
    char quad[16], *p = quad;
    const auto *b = reinterpret_cast<const unsigned char *>(&address);
    for (int i = 0; i < 4; ++i) {
        unsigned v = b[i];
        if (v >= 100) *p++ = char('0' + v / 100);
        // The tens digit is written for every value from 10 up, zeros included: 105 gives 1, then
        // 105 / 10 % 10 = 0, then 5.
        if (v >= 10) *p++ = char('0' + v / 10 % 10);
        *p++ = char('0' + v % 10);
        *p++ = '.';
    }
    p[-1] = '\0';
    safe_strncpy(text, quad, len);
}

// The reverse lookups found so far, newest first. A listing of thousands of routes asks
// for few distinct names, so a small ring is enough and the memory stays bounded.
struct CachedName {
    uint32_t address;
    bool host;
    char *name;
};
constexpr int RRESOLVE_CACHE_SIZE = 32;
CachedName rresolve_cache[RRESOLVE_CACHE_SIZE];
// -1 means nothing is cached yet, and the search loop is then skipped.
int rresolve_newest = -1;
} // namespace

int INET_rresolve(char *name, size_t len, const sockaddr_in *s_in, int numeric, uint32_t netmask) {
    if (s_in->sin_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    uint32_t ad = s_in->sin_addr.s_addr;
    if (ad == INADDR_ANY && !(numeric & RESOLVE_NUMERIC)) {
        safe_strncpy(name, numeric & RESOLVE_DEFAULT ? qv_INET_default : "*", len);
        return 0;
    }
    if (numeric & RESOLVE_NUMERIC) {
        dotted_quad(name, len, s_in->sin_addr);
        return 0;
    }
    bool host = (ad & ~netmask) != 0 || (numeric & RESOLVE_HOST);
    for (int n = 0, i = rresolve_newest; n < RRESOLVE_CACHE_SIZE && i >= 0; ++n) {
        const CachedName &c = rresolve_cache[i];
        if (!c.name) break;
        if (c.address == ad && c.host == host) {
            safe_strncpy(name, c.name, len);
            return 0;
        }
        // One slot back, wrapping from 0 to 31; n stops the walk after one full lap.
        i = (i + RRESOLVE_CACHE_SIZE - 1) % RRESOLVE_CACHE_SIZE;
    }
    const char *found = nullptr;
    if (host) {
        if (hostent *hp = gethostbyaddr(&ad, 4, AF_INET)) found = hp->h_name;
    } else if (netent *np = getnetbyaddr(ntohl(ad), AF_INET)) {
        found = np->n_name;
    }
    // A failed lookup is cached too, as its dotted quad, so the same address does not wait for the
    // resolver again.
    if (found)
        safe_strncpy(name, found, len);
    else
        dotted_quad(name, len, s_in->sin_addr);
    rresolve_newest = (rresolve_newest + 1) % RRESOLVE_CACHE_SIZE;
    CachedName &slot = rresolve_cache[rresolve_newest];
    // The slot owns its string. Once the ring is full this drops the oldest entry; in a slot not
    // used before the pointer is null, which free accepts.
    free(slot.name);
    slot = {ad, host, qv_xstrdup(name)};
    return 0;
}

int INET6_resolve(const char *name, sockaddr_in6 *sin6) {
    addrinfo req{}, *ai;
    req.ai_family = AF_INET6;
    if (int s = getaddrinfo(name, nullptr, &req, &ai)) {
        qv_error_msg("getaddrinfo: %s: %d", name, s);
        return -1;
    }
    memcpy(sin6, ai->ai_addr, sizeof(sockaddr_in6));
    freeaddrinfo(ai);
    return 0;
}

int INET6_rresolve(char *name, size_t len, const sockaddr_in6 *sin6, int numeric) {
    if (sin6->sin6_family != AF_INET6) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    // The mask takes in RESOLVE_HOST as well as RESOLVE_NUMERIC, so either gives numeric text
    // here; RESOLVE_DEFAULT lies outside it.
    if (numeric & 0x7FFF) {
        if (!inet_ntop(AF_INET6, &sin6->sin6_addr, name, socklen_t(len))) return -1;
        return 0;
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr)) {
        safe_strncpy(name, numeric & RESOLVE_DEFAULT ? qv_INET_default : "*", len);
        return 0;
    }
    if (getnameinfo(reinterpret_cast<const sockaddr *>(sin6), sizeof(sockaddr_in6), name,
                    socklen_t(len), nullptr, 0, 0)) {
        qv_error_msg("getnameinfo failed");
        return -1;
    }
    return 0;
}
