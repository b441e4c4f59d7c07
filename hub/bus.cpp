// The message bus: one UNIX datagram socket per entity, named after its id in HUB_DIR.
// Headers travel as seven big-endian 32-bit words; in memory they are in host order.
#include "hub/hub.h"
#include "hub/internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

struct HubMsgChannel {
    int fd;
    uint32_t entity;
    bool bound;
    sockaddr_un address; // our own name when bound
    int peer_fd;         // connected to peer_entity by hubMsg_connect, else -1
    uint32_t peer_entity;
};

namespace {

// Larger than any payload the bus carries (the biggest is a configuration file).
constexpr size_t MAX_PAYLOAD = 1 << 20;
constexpr int RECEIVE_TIMEOUT_MS = 60 * 1000;

bool make_address(uint32_t entity, sockaddr_un *address) {
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    return hub_socket_path(entity, address->sun_path, sizeof address->sun_path);
}

void put_words(unsigned char *out, const HubMsgHeader &header) {
    const uint32_t words[] = {header.type,      header.src,       header.dst,       header.flags,
                              header.reserved0, header.reserved1, header.dataLength};
    for (uint32_t word : words) {
        uint32_t wire = htonl(word);
        memcpy(out, &wire, 4);
        out += 4;
    }
}

void get_words(const unsigned char *in, HubMsgHeader *header) {
    uint32_t *fields[] = {&header->type,      &header->src,       &header->dst,
                          &header->flags,     &header->reserved0, &header->reserved1,
                          &header->dataLength};
    for (uint32_t *field : fields) {
        uint32_t wire;
        memcpy(&wire, in, 4);
        *field = ntohl(wire);
        in += 4;
    }
}

// A name is held when something answers on it; a refused connection means a socket file
// left behind by a process that is gone.
bool name_is_live(const sockaddr_un &address) {
    int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    bool live = connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    close(probe);
    return live;
}

} // namespace

int hubMsg_init(uint32_t entity, HubMsgHandle *handle) {
    *handle = nullptr;
    HubMsgChannel channel{};
    channel.entity = entity;
    channel.peer_fd = -1;
    if (!make_address(entity, &channel.address)) return ENAMETOOLONG;
    struct stat dir;
    const char *hub_dir = hub_setting("HUB_DIR", "/var/run/hub");
    if (stat(hub_dir, &dir) != 0) return errno;
    if (!S_ISDIR(dir.st_mode)) return ENOTDIR;

    channel.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (channel.fd < 0) return errno;
    // No send may hold the caller for more than a second.
    timeval limit{1, 0};
    setsockopt(channel.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    struct stat existing;
    if (lstat(channel.address.sun_path, &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            close(channel.fd);
            return EEXIST; // never remove anything but a socket
        }
        if (!name_is_live(channel.address)) unlink(channel.address.sun_path);
    }
    // Only the owner may send to us: the bus carries images and configuration.
    mode_t old_mask = umask(077);
    int bound =
        bind(channel.fd, reinterpret_cast<sockaddr *>(&channel.address), sizeof channel.address);
    int bind_errno = errno;
    umask(old_mask);
    if (bound == 0) {
        channel.bound = true;
    } else if (bind_errno != EADDRINUSE) {
        close(channel.fd);
        return bind_errno;
    }
    // A name held by a live process leaves us a handle that can still send.
    *handle = static_cast<HubMsgHandle>(malloc(sizeof channel));
    if (!*handle) {
        if (channel.bound) unlink(channel.address.sun_path);
        close(channel.fd);
        return ENOMEM;
    }
    **handle = channel;
    return 0;
}

void hubMsg_cleanup(HubMsgHandle *handle) {
    if (!handle || !*handle) return;
    if ((*handle)->bound) unlink((*handle)->address.sun_path);
    close((*handle)->fd);
    if ((*handle)->peer_fd >= 0) close((*handle)->peer_fd);
    free(*handle);
    *handle = nullptr;
}

int hubMsg_send(HubMsgHandle handle, const HubMsgHeader *msg) {
    if (!handle || !msg) return EINVAL;
    if (msg->dataLength > MAX_PAYLOAD) return EMSGSIZE;
    sockaddr_un destination;
    bool connected = handle->peer_fd >= 0 && msg->dst == handle->peer_entity;
    if (!connected && !make_address(msg->dst, &destination)) return ENAMETOOLONG;
    unsigned char header[HUB_MSG_HEADER_SIZE];
    put_words(header, *msg);
    iovec parts[2] = {{header, sizeof header},
                      {const_cast<HubMsgHeader *>(msg) + 1, msg->dataLength}};
    msghdr datagram{};
    if (!connected) {
        datagram.msg_name = &destination;
        datagram.msg_namelen = sizeof destination;
    }
    datagram.msg_iov = parts;
    datagram.msg_iovlen = msg->dataLength ? 2 : 1;
    int fd = connected ? handle->peer_fd : handle->fd;
    if (sendmsg(fd, &datagram, MSG_NOSIGNAL) < 0) return errno ? errno : EIO;
    return 0;
}

int hubMsg_connect(HubMsgHandle handle, uint32_t entity) {
    if (!handle) return EINVAL;
    sockaddr_un address;
    if (!make_address(entity, &address)) return ENAMETOOLONG;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    timeval limit{1, 0}; // as for every send of the bus
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        int failure = errno;
        close(fd);
        return failure;
    }
    if (handle->peer_fd >= 0) close(handle->peer_fd);
    handle->peer_fd = fd;
    handle->peer_entity = entity;
    return 0;
}

int hubMsg_receive(HubMsgHandle handle, HubMsgHeader **msg) {
    *msg = nullptr;
    if (!handle || !handle->bound) return EINVAL;
    pollfd ready{handle->fd, POLLIN, 0};
    int waited;
    do waited = poll(&ready, 1, RECEIVE_TIMEOUT_MS);
    while (waited < 0 && errno == EINTR);
    if (waited < 0) return errno;
    if (waited == 0) return ETIMEDOUT;

    // The whole datagram's length, without taking it yet.
    ssize_t length = recv(handle->fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (length < 0) return errno;
    size_t room = static_cast<size_t>(length) > HUB_MSG_HEADER_SIZE + MAX_PAYLOAD
                      ? 0 // oversized: taken below and dropped
                      : static_cast<size_t>(length);
    unsigned char *buffer = static_cast<unsigned char *>(malloc(room > 0 ? room : 1));
    if (!buffer) {
        recv(handle->fd, nullptr, 0, MSG_DONTWAIT); // drop it, or it blocks the queue
        return ENOMEM;
    }
    ssize_t got = recv(handle->fd, buffer, room, MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0) {
        int failure = errno;
        free(buffer);
        return failure;
    }
    HubMsgHeader header;
    if (room == 0 || static_cast<size_t>(got) != room || room < HUB_MSG_HEADER_SIZE) {
        free(buffer);
        return EBADMSG;
    }
    get_words(buffer, &header);
    if (header.dataLength != room - HUB_MSG_HEADER_SIZE) {
        free(buffer);
        return EBADMSG;
    }
    // The header in host order replaces the wire form; the payload stays where it is.
    memcpy(buffer, &header, sizeof header);
    *msg = reinterpret_cast<HubMsgHeader *>(buffer);
    return 0;
}

void hubMem_free(void *memory) {
    free(memory);
}

uint32_t hub_handle_entity(HubMsgHandle handle) {
    return handle->entity;
}
