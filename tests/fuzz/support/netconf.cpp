#include "tests/fuzz/support/netconf.h"
#include "tests/fuzz/support/harness.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

int qv_fuzz_ioctl_errno;
size_t qv_fuzz_ioctl_count;

namespace {
constexpr int FAKE_FD_BASE = 900; // plus the socket's family
} // namespace

extern "C" [[noreturn]] void __real_exit(int status);

extern "C" [[noreturn]] void __wrap_exit(int status) {
    // Disarmed before the jump, so a later exit outside a guard really ends the process. The
    // nonzero value makes the guard's setjmp test fail, which skips the call.
    if (qv_fuzz_usage_armed) {
        qv_fuzz_usage_armed = false;
        longjmp(qv_fuzz_usage_return, 2);
    }
    __real_exit(status);
}

extern "C" int __wrap_socket(int family, int, int) {
    return FAKE_FD_BASE + family;
}

extern "C" int __real_close(int fd);
extern "C" int __wrap_close(int fd) {
    // Pretend descriptors were never opened; with AF_INET6 as 10, for example, 910 is accepted
    // here without reaching the kernel.
    if (fd >= FAKE_FD_BASE && fd < FAKE_FD_BASE + 64) return 0;
    return __real_close(fd);
}

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    ++qv_fuzz_ioctl_count;
    // IPv6 address and route records do not begin with a name, but the index lookup passes an
    // ifreq on either family.
    bool ipv6_record = fd == FAKE_FD_BASE + AF_INET6 && request != SIOCGIFINDEX;
    if (request == SIOCADDRT || request == SIOCDELRT) {
        if (!ipv6_record) {
            const auto *rt = static_cast<const rtentry *>(arg);
            // The device is a pointer, not a field, so strlen itself must find the terminator.
            if (rt->rt_dev && strlen(rt->rt_dev) > 4096) abort();
        }
    } else if (!ipv6_record && request != SIOCGIFCONF) {
        // Every other request here starts with a 16-byte interface name.
        if (!memchr(arg, 0, IFNAMSIZ)) abort();
    }
    // Comes after the checks, so requests made to fail are still counted and examined.
    if (qv_fuzz_ioctl_errno) {
        errno = qv_fuzz_ioctl_errno;
        return -1;
    }
    if (request == SIOCGIFINDEX) static_cast<ifreq *>(arg)->ifr_ifindex = 1;
    return 0;
}

extern "C" hostent *__wrap_gethostbyname(const char *) {
    h_errno = HOST_NOT_FOUND;
    return nullptr;
}
extern "C" hostent *__wrap_gethostbyaddr(const void *, socklen_t, int) {
    h_errno = HOST_NOT_FOUND;
    return nullptr;
}
extern "C" netent *__wrap_getnetbyname(const char *) {
    return nullptr;
}
extern "C" netent *__wrap_getnetbyaddr(uint32_t, int) {
    return nullptr;
}
extern "C" int __real_getaddrinfo(const char *, const char *, const addrinfo *, addrinfo **);
extern "C" int __wrap_getaddrinfo(const char *node, const char *service, const addrinfo *hints,
                                  addrinfo **res) {
    // The caller's hints are const, so the flag goes into a copy; hints must not be null.
    addrinfo numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    return __real_getaddrinfo(node, service, &numeric, res);
}
extern "C" int __wrap_getnameinfo(const sockaddr *, socklen_t, char *, socklen_t, char *, socklen_t,
                                  int) {
    return EAI_NONAME;
}
