// Names to socket addresses and back, for route and the interface display.
#pragma once

#include <cstddef>
#include <cstdint>

struct sockaddr_in;
struct sockaddr_in6;

extern const char qv_INET_default[];

// Numeric flags of the reverse helpers.
constexpr int RESOLVE_NUMERIC = 0x0FFF; // no lookups at all
constexpr int RESOLVE_HOST = 0x4000;    // IPv4: a host lookup even for a network address
constexpr int RESOLVE_DEFAULT = 0x8000; // an all-zero address reads "default", not "*"

// 0 for a host address, 1 for a network, -1 (errno set) on failure.
int INET_resolve(const char *name, sockaddr_in *s_in, int hostfirst);
// netmask is in network order, as the address itself.
int INET_rresolve(char *name, size_t len, const sockaddr_in *s_in, int numeric, uint32_t netmask);
int INET6_resolve(const char *name, sockaddr_in6 *sin6);
int INET6_rresolve(char *name, size_t len, const sockaddr_in6 *sin6, int numeric);
