// The seam of the TFTP fuzz targets: the applet runs in-process, and while it runs its
// socket calls, its exit and the management component reach this file instead (linked
// with --wrap for these symbols, see cmake/fuzz.cmake), so the shipped executable carries
// nothing of it. Outside a run every wrapped call goes to the real one.
//
// The input is a sequence of records, each a flag byte, a 16-bit big-endian length and
// that many bytes: one datagram that arrives for the applet. Flags: 1 the wait before it
// stays silent first (a timeout), 2 it comes from a foreign port, 4 it carries a control
// message of an unexpected kind. When the records run out, every wait is silent.
// Packets the applet sends are checked; the file it hands to the flash writer is read
// whole (the address sanitizer sees any short buffer) and must fit the buffer limits.
#pragma once

#include "hub/hub.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace seam {
inline const uint8_t *input;
inline size_t input_size;
inline size_t position;
inline bool armed;
inline bool pending_silence_done; // the silence flag of the next record was used up
inline jmp_buf exit_jump;
inline int load_starting, load_done, writes;
inline bool allowed = true;
inline bool list_loaded;
inline const char *config_reply = "";
inline size_t config_reply_size;

constexpr uint16_t SERVER_PORT = 2000;
constexpr uint16_t FOREIGN_PORT = 2001;

inline bool next_record(uint8_t *flags, const uint8_t **data, size_t *length) {
    if (position + 3 > input_size) return false;
    *flags = input[position];
    size_t n = size_t(input[position + 1]) << 8 | input[position + 2];
    if (n > input_size - position - 3) n = input_size - position - 3;
    *data = input + position + 3;
    *length = n;
    return true;
}

// A wait: silent when the input is used up or the next record asks for silence first.
inline int ready() {
    uint8_t flags;
    const uint8_t *data;
    size_t length;
    if (!next_record(&flags, &data, &length)) return 0;
    if ((flags & 1) && !pending_silence_done) {
        pending_silence_done = true;
        return 0;
    }
    return 1;
}

// A select: a record ready is the highest descriptor of the set (the applet's socket)
// readable, and only that one; silence leaves the set empty.
inline int select_ready(int n, fd_set *read_set) {
    int result = ready();
    if (read_set) {
        FD_ZERO(read_set);
        if (result > 0) FD_SET(n - 1, read_set);
    }
    return result;
}

inline ssize_t take(void *buffer, size_t room, sockaddr_in *from, uint8_t *flags_out) {
    uint8_t flags;
    const uint8_t *data;
    size_t length;
    if (!next_record(&flags, &data, &length)) {
        errno = EAGAIN;
        return -1;
    }
    position += 3 + length;
    pending_silence_done = false;
    size_t n = length < room ? length : room;
    memcpy(buffer, data, n);
    if (from) {
        memset(from, 0, sizeof *from);
        from->sin_family = AF_INET;
        from->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        from->sin_port = htons(flags & 2 ? FOREIGN_PORT : SERVER_PORT);
    }
    if (flags_out) *flags_out = flags;
    return ssize_t(n);
}

inline void check_sent(const void *buffer, size_t length) {
    const uint8_t *p = static_cast<const uint8_t *>(buffer);
    if (length < 2 || length > 516) abort();
    unsigned opcode = p[0] << 8 | p[1];
    if (opcode < 1 || opcode > 5) abort();
    if (opcode == 4 && length != 4) abort();
    if (opcode == 5 && (length < 5 || p[length - 1] != '\0')) abort();
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum = sum + p[i];
}

inline void begin(const uint8_t *data, size_t size) {
    input = data;
    input_size = size;
    position = 0;
    pending_silence_done = false;
    load_starting = load_done = writes = 0;
    list_loaded = false;
    armed = true;
}

inline void end() {
    armed = false;
}

inline size_t limit_of(const char *name, size_t fallback) {
    const char *v = getenv(name);
    return v ? size_t(atol(v)) : fallback;
}
} // namespace seam

extern "C" {
int __real_socket(int, int, int);
int __real_bind(int, const sockaddr *, socklen_t);
int __real_connect(int, const sockaddr *, socklen_t);
int __real_chroot(const char *);
int __real_select(int, fd_set *, fd_set *, fd_set *, timeval *);
int __real_pselect(int, fd_set *, fd_set *, fd_set *, const timespec *, const sigset_t *);
int __real_poll(pollfd *, nfds_t, int);
ssize_t __real_recv(int, void *, size_t, int);
ssize_t __real_recvfrom(int, void *, size_t, int, sockaddr *, socklen_t *);
ssize_t __real_recvmsg(int, msghdr *, int);
ssize_t __real_send(int, const void *, size_t, int);
ssize_t __real_sendto(int, const void *, size_t, int, const sockaddr *, socklen_t);
int __real_setsockopt(int, int, int, const void *, socklen_t);
int __real_ioctl(int, unsigned long, ...);
[[noreturn]] void __real_exit(int);

int __wrap_socket(int domain, int type, int protocol) {
    if (!seam::armed) return __real_socket(domain, type, protocol);
    return open("/dev/null", O_RDWR | O_CLOEXEC);
}
int __wrap_bind(int fd, const sockaddr *address, socklen_t length) {
    return seam::armed ? 0 : __real_bind(fd, address, length);
}
int __wrap_connect(int fd, const sockaddr *address, socklen_t length) {
    return seam::armed ? 0 : __real_connect(fd, address, length);
}
int __wrap_chroot(const char *path) {
    return seam::armed ? 0 : __real_chroot(path);
}
int __wrap_setsockopt(int fd, int level, int name, const void *value, socklen_t length) {
    return seam::armed ? 0 : __real_setsockopt(fd, level, name, value, length);
}
int __wrap_select(int n, fd_set *r, fd_set *w, fd_set *e, timeval *t) {
    return seam::armed ? seam::select_ready(n, r) : __real_select(n, r, w, e, t);
}
int __wrap_pselect(int n, fd_set *r, fd_set *w, fd_set *e, const timespec *t, const sigset_t *s) {
    return seam::armed ? seam::select_ready(n, r) : __real_pselect(n, r, w, e, t, s);
}
// The client waits on its one socket: a record ready is that socket readable.
int __wrap_poll(pollfd *fds, nfds_t n, int timeout) {
    if (!seam::armed) return __real_poll(fds, n, timeout);
    int ready = seam::ready();
    fds[0].revents = ready > 0 ? POLLIN : 0;
    return ready;
}
ssize_t __wrap_recv(int fd, void *buffer, size_t length, int flags) {
    if (!seam::armed) return __real_recv(fd, buffer, length, flags);
    return seam::take(buffer, length, nullptr, nullptr);
}
ssize_t __wrap_recvfrom(int fd, void *buffer, size_t length, int flags, sockaddr *from,
                        socklen_t *from_length) {
    if (!seam::armed) return __real_recvfrom(fd, buffer, length, flags, from, from_length);
    sockaddr_in source;
    ssize_t n = seam::take(buffer, length, &source, nullptr);
    if (n >= 0 && from && from_length) {
        memcpy(from, &source, *from_length < sizeof source ? *from_length : sizeof source);
        *from_length = sizeof source;
    }
    return n;
}
ssize_t __wrap_recvmsg(int fd, msghdr *message, int flags) {
    if (!seam::armed) return __real_recvmsg(fd, message, flags);
    if (message->msg_iovlen < 1) abort();
    sockaddr_in source;
    uint8_t record_flags = 0;
    // Scattered over the parts as the kernel does: each filled before the next.
    static uint8_t whole[65536];
    size_t room = 0;
    for (size_t i = 0; i < message->msg_iovlen; ++i) room += message->msg_iov[i].iov_len;
    ssize_t n =
        seam::take(whole, room < sizeof whole ? room : sizeof whole, &source, &record_flags);
    if (n < 0) return n;
    size_t at = 0;
    for (size_t i = 0; i < message->msg_iovlen && at < size_t(n); ++i) {
        size_t part = message->msg_iov[i].iov_len;
        if (part > size_t(n) - at) part = size_t(n) - at;
        memcpy(message->msg_iov[i].iov_base, whole + at, part);
        at += part;
    }
    if (message->msg_name) {
        socklen_t room = message->msg_namelen;
        memcpy(message->msg_name, &source, room < sizeof source ? room : sizeof source);
        message->msg_namelen = sizeof source;
    }
    // Packet information as the kernel gives it, or a control message of another kind.
    if (message->msg_control && message->msg_controllen >= CMSG_SPACE(sizeof(in_pktinfo))) {
        cmsghdr *c = static_cast<cmsghdr *>(message->msg_control);
        memset(c, 0, CMSG_SPACE(sizeof(in_pktinfo)));
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = record_flags & 4 ? IP_TTL : IP_PKTINFO;
        in_pktinfo info = {};
        info.ipi_ifindex = 1;
        memcpy(CMSG_DATA(c), &info, sizeof info);
        message->msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    } else {
        message->msg_controllen = 0;
    }
    return n;
}
ssize_t __wrap_send(int fd, const void *buffer, size_t length, int flags) {
    if (!seam::armed) return __real_send(fd, buffer, length, flags);
    seam::check_sent(buffer, length);
    return ssize_t(length);
}
ssize_t __wrap_sendto(int fd, const void *buffer, size_t length, int flags, const sockaddr *to,
                      socklen_t to_length) {
    if (!seam::armed) return __real_sendto(fd, buffer, length, flags, to, to_length);
    seam::check_sent(buffer, length);
    return ssize_t(length);
}
int __wrap_ioctl(int fd, unsigned long request, void *argument) {
    if (!seam::armed || request != SIOCGIFNAME) return __real_ioctl(fd, request, argument);
    ifreq *r = static_cast<ifreq *>(argument);
    if (r->ifr_ifindex != 1) {
        errno = ENODEV;
        return -1;
    }
    strcpy(r->ifr_name, "lo");
    return 0;
}
[[noreturn]] void __wrap_exit(int status) {
    if (seam::armed) longjmp(seam::exit_jump, 1);
    __real_exit(status);
}
}

// The management component. Its calls have C++ names, so the wrappers carry the mangled
// names that the linker's --wrap sees (listed again in cmake/fuzz.cmake).
#define SEAM_WRAP(mangled) __asm__("__wrap_" mangled)
void fake_hubLog_init(uint32_t) SEAM_WRAP("_Z11hubLog_initj");
void fake_log_log(int, const char *, int, const char *, ...) SEAM_WRAP("_Z7log_logiPKciS0_z");
int fake_hubMsg_init(uint32_t, HubMsgHandle *) SEAM_WRAP("_Z11hubMsg_initjPP13HubMsgChannel");
void fake_hubMsg_cleanup(HubMsgHandle *) SEAM_WRAP("_Z14hubMsg_cleanupPP13HubMsgChannel");
int fake_hubMsg_send(HubMsgHandle, const HubMsgHeader *)
    SEAM_WRAP("_Z11hubMsg_sendP13HubMsgChannelPK12HubMsgHeader");
int fake_hubMsg_receive(HubMsgHandle, HubMsgHeader **)
    SEAM_WRAP("_Z14hubMsg_receiveP13HubMsgChannelPP12HubMsgHeader");
int fake_hubMsg_connect(HubMsgHandle, uint32_t) SEAM_WRAP("_Z14hubMsg_connectP13HubMsgChannelj");
int fake_hubImg_sendLoadStartingMsg(HubMsgHandle)
    SEAM_WRAP("_Z26hubImg_sendLoadStartingMsgP13HubMsgChannel");
int fake_hubImg_sendLoadDoneMsg(HubMsgHandle)
    SEAM_WRAP("_Z22hubImg_sendLoadDoneMsgP13HubMsgChannel");
int fake_hubImg_writeImage(const char *, size_t, HubMsgHandle)
    SEAM_WRAP("_Z17hubImg_writeImagePKcmP13HubMsgChannel");
int fake_hubImg_openFlashDir() SEAM_WRAP("_Z19hubImg_openFlashDirv");
int fake_hubNet_isInAccessControlList(const char *)
    SEAM_WRAP("_Z28hubNet_isInAccessControlListPKc");
int fake_hubNet_loadAccessControlList() SEAM_WRAP("_Z28hubNet_loadAccessControlListv");

void fake_hubLog_init(uint32_t) {}
void fake_log_log(int, const char *function, int, const char *fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (!function) abort();
}
int fake_hubMsg_init(uint32_t, HubMsgHandle *handle) {
    static int token;
    *handle = reinterpret_cast<HubMsgHandle>(&token);
    return 0;
}
void fake_hubMsg_cleanup(HubMsgHandle *handle) {
    *handle = nullptr;
}
int fake_hubMsg_send(HubMsgHandle handle, const HubMsgHeader *msg) {
    if (!handle || !msg || msg->dataLength != 0) abort();
    return 0;
}
int fake_hubMsg_receive(HubMsgHandle, HubMsgHeader **msg) {
    size_t n = seam::config_reply_size;
    HubMsgHeader *reply = static_cast<HubMsgHeader *>(malloc(sizeof(HubMsgHeader) + n));
    *reply = {HUB_MSG_GET_CONFIG_FILE, HUB_ENTITY_CTLD, HUB_ENTITY_TFTP, 0, 0, 0, uint32_t(n)};
    memcpy(hubMsg_payload(reply), seam::config_reply, n);
    *msg = reply;
    return 0;
}
int fake_hubMsg_connect(HubMsgHandle handle, uint32_t) {
    if (!handle) abort();
    return 0;
}
int fake_hubImg_sendLoadStartingMsg(HubMsgHandle) {
    ++seam::load_starting;
    return 0;
}
int fake_hubImg_sendLoadDoneMsg(HubMsgHandle) {
    ++seam::load_done;
    return 0;
}
int fake_hubImg_writeImage(const char *buffer, size_t length, HubMsgHandle) {
    if (!buffer) abort(); // never a missing buffer
    size_t limit = seam::limit_of("HUB_IMAGE_FLASH_SIZE", 8388608) + 256;
    size_t config = seam::limit_of("HUB_CONFIG_FLASH_SIZE", 65536);
    if (length >= (limit > config ? limit : config)) abort();
    volatile char sum = 0;
    for (size_t i = 0; i < length; ++i) sum = char(sum + buffer[i]);
    ++seam::writes;
    return int(length & 1);
}
int fake_hubImg_openFlashDir() {
    return 0;
}
int fake_hubNet_isInAccessControlList(const char *address) {
    // The list is read before the check, while the file is still in sight.
    if (strcmp(address, "127.0.0.1") != 0 || !seam::list_loaded) abort();
    return seam::allowed;
}
int fake_hubNet_loadAccessControlList() {
    seam::list_loaded = true;
    return 0;
}
