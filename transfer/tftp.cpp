// tftp: fetches a firmware image or configuration file from a TFTP server and hands it to
// the management component for flashing, or backs the running configuration (asked of
// the system daemon over the message bus) up to a server.
#include "core/applets.h"
#include "hub/hub.h"
#include "lib/getopt.h"
#include "lib/messages.h"
#include "lib/text.h"
#include "lib/xfuncs.h"
#include "transfer/tftp_packet.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// The management component reads the name of the interface the server answered on.
extern "C" char glbIfName[128];

namespace {
constexpr int CMD_GET = 1;
constexpr int CMD_PUT = 2;
constexpr uint16_t SERVER_PORT = 69;
constexpr int REPLY_WAIT_SECONDS = 5;
// Counts silent waits for one packet: the fifth ends the transfer, so a server that never answers
// costs five sends and 25 seconds.
constexpr int RETRIES = 5;
// The longest request takes 2 bytes of opcode, 507 of name with its NUL and 6 of mode: 515 of the
// 516 in a packet.
constexpr size_t MAX_REMOTE_NAME = 506; // with its NUL, "octet" and a NUL: one packet

// By error code, packed: the list holds no pointer to relocate at start.
constexpr char SERVER_ERRORS[] = "Undefined error\0File not found\0Access violation\0"
                                 "Disk full or allocation error\0Illegal TFTP operation\0"
                                 "Unknown transfer ID\0File already exists\0No such user\0";

// 'i' gets an image, 'c' gets a configuration file and 'f' puts the backup; tftp_main refuses
// other pairings with the command.
char glbUploadType;
HubMsgHandle hub;
// During a get this is also the offset in the image where the next block belongs.
size_t total; // bytes received, or sent

// Blocks after the first are received straight into the image, at their offset: one
// block of room stays behind the limit for the block that is then refused.
char *image;
// The limit for the data, without the extra block that is allocated behind it.
size_t image_size;

HubMsgHeader *config_reply; // from ctld, held until all of it is sent
size_t config_remaining;
size_t config_offset;
// Tells "everything was sent" from "not asked yet", since config_reply is null in both cases.
bool config_sent;

// Appends one block to the image and returns its length, or -1 with errno set. The first call
// allocates the buffer, which is why the first block arrives in the packet buffer and has to be
// copied.
int image_store(const unsigned char *data, size_t count) {
    if (!image) {
        image_size =
            tftp_size(hubImg_getImageFlashSize()) + tftp_size(hubImg_getCorvidImageTagSize());
        printf("Allocating %d bytes for flash image.\n", int(image_size));
        image = static_cast<char *>(malloc(image_size + TFTP_BLOCK_SIZE));
        if (!image) {
            printf("Not enough memory error.  Could not allocate %u bytes.", unsigned(image_size));
            errno = ENOMEM;
            return -1;
        }
        puts("Memory allocated");
    }
    // An accepted block leaves total below image_size, so a further 512 bytes received at image +
    // total still end inside the allocation.
    if (total + count >= image_size) {
        printf("Image could not fit into %u byte buffer.\n", unsigned(image_size));
        errno = EFBIG;
        return -1;
    }
    // A block received in place is already where it belongs; source and destination would be the
    // same memory.
    if (data != reinterpret_cast<unsigned char *>(image + total))
        memcpy(image + total, data, count);
    total += count;
    return int(count);
}

// Copies the next piece of the configuration and returns its length, 0 once all of it is gone, or
// -1 with errno set. The first call fetches the whole configuration from ctld. With 1024 bytes the
// calls return 512, 512 and 0, and that 0 becomes the empty block that ends the transfer.
int myRead(unsigned char *destination, size_t maximum) {
    if (!config_reply) {
        if (config_sent) return 0;
        TFTP_LOG(7, "first time, get config file from ctld");
        HubMsgHeader request = {};
        request.type = HUB_MSG_GET_CONFIG_FILE;
        request.src = HUB_ENTITY_TFTP;
        request.dst = HUB_ENTITY_CTLD;
        request.flags = HUB_FLAG_REQUEST;
        if (int code = hubMsg_send(hub, &request)) {
            TFTP_LOG(3, "could not send GET_CONFIG_FILE msg to ctld.");
            errno = code;
            return -1;
        }
        HubMsgHeader *reply = nullptr;
        int code = hubMsg_receive(hub, &reply);
        // Only ctld's answer to this request is the configuration.
        if (code || !reply || reply->type != HUB_MSG_GET_CONFIG_FILE ||
            reply->src != HUB_ENTITY_CTLD) {
            TFTP_LOG(3, "could not receive GET_CONFIG_FILE msg from ctld.");
            if (reply) hubMem_free(reply);
            // The receive may succeed and still bring the wrong message; code is 0 then, so EPROTO
            // gives the caller an error to report.
            errno = code > 0 ? code : EPROTO;
            return -1;
        }
        config_reply = reply;
        config_remaining = reply->dataLength;
        config_offset = 0;
        TFTP_LOG(7, "got config buffer len=%u", unsigned(config_remaining));
    }
    size_t count = std::min(config_remaining, maximum);
    memcpy(destination, hubMsg_payload(config_reply) + config_offset, count);
    config_offset += count;
    config_remaining -= count;
    total += count;
    if (config_remaining == 0) {
        // The message can go as soon as its last byte is copied, because a resend uses the packet
        // the caller built, not this buffer.
        hubMem_free(config_reply);
        config_reply = nullptr;
        config_offset = 0;
        config_sent = true;
        TFTP_LOG(7, "send out entire config buf, free msg");
    }
    return int(count);
}

void interface_name(int fd, int index, char *destination) {
    ifreq request = {};
    request.ifr_ifindex = index;
    // If the lookup fails, the destination keeps its former content.
    if (ioctl(fd, SIOCGIFNAME, &request) == 0) strncpy(destination, request.ifr_name, IFNAMSIZ);
}

// The first reply also tells on which interface the server is reached.
ssize_t receive_first(int fd, unsigned char *reply, sockaddr_in *from) {
    // Aligned for cmsghdr because the CMSG macros read the headers in place.
    alignas(cmsghdr) char control[64];
    iovec part = {reply, TFTP_PACKET_SIZE};
    msghdr message = {};
    message.msg_name = from;
    message.msg_namelen = sizeof *from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &message, MSG_WAITALL);
    if (n <= 0) {
        printf("*** error recvmsg len=%d\n", int(n));
        return n;
    }
    // Index 1 is looked up when the reply carries no packet information.
    int index = 1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO ||
            c->cmsg_len < CMSG_LEN(sizeof(in_pktinfo))) {
            puts("BAD CMSG_HDR");
            break;
        }
        in_pktinfo info;
        // Copied out because CMSG_DATA does not promise alignment for the structure.
        memcpy(&info, CMSG_DATA(c), sizeof info);
        index = info.ipi_ifindex;
    }
    interface_name(fd, index, glbIfName);
    return n;
}

int server_error(const unsigned char *reply, size_t length) {
    std::string_view text = tftp_error_text(reply, length);
    uint16_t code = tftp_number(reply, length);
    if (text.empty())
        if (const char *known = qv_nth_text(SERVER_ERRORS, sizeof SERVER_ERRORS, code))
            text = known;
    if (!text.empty()) qv_error_msg("server says: %.*s", int(text.size()), text.data());
    return 1;
}

int tftp(int cmd, const hostent *host, const char *remote) {
    TFTP_LOG(7, "main command loop: cmd_get=%d cmd_put=%d remotefile=%s", cmd & CMD_GET,
             cmd & CMD_PUT, remote);
    UniqueFd socket_fd(socket(AF_INET, SOCK_DGRAM, 0));
    int fd = socket_fd.get();
    if (fd < 0) {
        qv_perror_msg("socket");
        return 1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        puts("Cannot bind socket.\n");
        return 1;
    }
    sockaddr_in server = {};
    server.sin_family = AF_INET;
    memcpy(&server.sin_addr, host->h_addr_list[0], sizeof server.sin_addr);
    server.sin_port = htons(SERVER_PORT);

    unsigned char packet[TFTP_PACKET_SIZE];
    unsigned char reply[TFTP_PACKET_SIZE];
    unsigned opcode = cmd == CMD_PUT ? TFTP_WRQ : TFTP_RRQ;
    uint16_t block = 1;
    bool finished = false;
    bool first_reply = true;
    for (;;) {
        size_t length = tftp_build_header(packet, opcode, block);
        if (opcode == TFTP_RRQ || opcode == TFTP_WRQ) {
            size_t name = strlen(remote);
            if (name > MAX_REMOTE_NAME) {
                qv_error_msg("too long remote-filename");
                return 1;
            }
            memcpy(packet + 2, remote, name + 1);
            memcpy(packet + 3 + name, "octet", 6);
            length = name + 9;
        } else {
            ++block;
            if (opcode == TFTP_DATA) {
                int n = myRead(packet + TFTP_HEADER_SIZE, TFTP_BLOCK_SIZE);
                if (n < 0) {
                    qv_perror_msg("read");
                    return 1;
                }
                if (size_t(n) < TFTP_BLOCK_SIZE) finished = true;
                length += size_t(n);
            }
        }

        // One round: send, then wait for the answer to this packet.
        int retries = RETRIES;
        bool send_now = true;
        ssize_t n;
        // Where the data of the answer lands: in the image once it is there.
        unsigned char *data = reply + TFTP_HEADER_SIZE;
        if (cmd == CMD_GET && image) data = reinterpret_cast<unsigned char *>(image + total);
        for (;;) {
            if (send_now) {
                if (sendto(fd, packet, length, 0, reinterpret_cast<sockaddr *>(&server),
                           sizeof server) < 0) {
                    qv_perror_msg("send");
                    return 1;
                }
                if (finished && opcode == TFTP_ACK) return 0;
            }
            send_now = true;
            pollfd readable = {fd, POLLIN, 0};
            int ready = poll(&readable, 1, REPLY_WAIT_SECONDS * 1000);
            if (ready < 0) {
                qv_perror_msg("select");
                return 1;
            }
            if (ready == 0) {
                qv_error_msg("timeout");
                if (--retries == 0) {
                    qv_error_msg("last timeout");
                    return 1;
                }
                continue;
            }
            sockaddr_in from = {};
            if (first_reply) {
                n = receive_first(fd, reply, &from);
                if (n == 0) continue;
                if (n > 0) first_reply = false;
            } else if (data != reply + TFTP_HEADER_SIZE) {
                iovec parts[2] = {{reply, TFTP_HEADER_SIZE}, {data, TFTP_BLOCK_SIZE}};
                msghdr message = {};
                message.msg_name = &from;
                message.msg_namelen = sizeof from;
                message.msg_iov = parts;
                message.msg_iovlen = 2;
                n = recvmsg(fd, &message, 0);
            } else {
                socklen_t from_length = sizeof from;
                n = recvfrom(fd, reply, TFTP_PACKET_SIZE, 0, reinterpret_cast<sockaddr *>(&from),
                             &from_length);
            }
            if (n < 0) {
                qv_error_msg("recvmsg");
                return 1;
            }
            // The server answers from a port of its own, learnt from its first reply.
            bool from_server =
                from.sin_family == AF_INET && from.sin_addr.s_addr == server.sin_addr.s_addr;
            if (from_server && server.sin_port == htons(SERVER_PORT))
                server.sin_port = from.sin_port;
            if (!from_server || from.sin_port != server.sin_port) {
                retries = RETRIES - 1;
                qv_error_msg("timeout");
                continue;
            }
            size_t got = size_t(n);
            uint16_t kind = tftp_opcode(reply, got);
            uint16_t number = tftp_number(reply, got);
            if (got < TFTP_HEADER_SIZE) kind = 0;
            if (kind == TFTP_ERROR) {
                if (got > TFTP_HEADER_SIZE && data != reply + TFTP_HEADER_SIZE)
                    memcpy(reply + TFTP_HEADER_SIZE, data, got - TFTP_HEADER_SIZE);
                return server_error(reply, got);
            }
            if (cmd == CMD_GET && kind == TFTP_DATA && number == block) break;
            if (cmd == CMD_PUT && kind == TFTP_ACK && number == uint16_t(block - 1)) break;
            // A repeated block: our ACK of it was lost, so it goes out again. Anything else
            // (a repeated ACK above all) is dropped unanswered: answering it would send every
            // later block twice.
            send_now = cmd == CMD_GET && kind == TFTP_DATA && number == uint16_t(block - 1);
        }

        if (cmd == CMD_PUT) {
            if (finished) return 0; // the last block is acknowledged
            opcode = TFTP_DATA;
            continue;
        }
        int stored = image_store(data, size_t(n) - TFTP_HEADER_SIZE);
        if (stored < 0) {
            qv_perror_msg("write");
            return 1;
        }
        opcode = TFTP_ACK;
        if (size_t(stored) != TFTP_BLOCK_SIZE) finished = true;
    }
}
} // namespace

int tftp_main(int argc, char **argv) {
    image = nullptr;
    total = 0;
    config_reply = nullptr;
    config_sent = false;
    hubLog_init(HUB_ENTITY_TFTP);
    hubLog_setLevel(3);

    int cmd = 0;
    const char *remote = "vault.config";
    glbUploadType = 'i';
    int option;
    while ((option = qv_getopt(argc, argv, "gpf:t:v:")) > 0) {
        switch (option) {
        case 'g': cmd = CMD_GET; break;
        case 'p':
            cmd = CMD_PUT;
            glbUploadType = 'f';
            break;
        case 'f': remote = qv_optarg; break;
        case 't': glbUploadType = qv_optarg[0]; break;
        case 'v': hubLog_setLevel(tftp_log_level(qv_optarg)); break;
        }
    }
    // A get fetches an image or a configuration file, a put sends the backup: nothing else.
    bool valid = cmd == CMD_GET ? glbUploadType == 'i' || glbUploadType == 'c'
                                : cmd == CMD_PUT && glbUploadType == 'f';
    if (!valid || qv_optind >= argc) {
        TFTP_LOG(7, "cmd=%d optind=%d argc=%d", cmd, qv_optind, argc);
        qv_show_usage();
    }
    TFTP_LOG(7, "mypid=%d glbUploadType=%c", int(getpid()), glbUploadType);
    hostent *host = xgethostbyname(argv[qv_optind]);

    if (hubMsg_init(HUB_ENTITY_TFTP, &hub) != 0) {
        printf("failed to open comm link with ctld, tftp failed.");
        return 0;
    }
    int result;
    if (glbUploadType == 'f') {
        TFTP_LOG(7, "sending config to remote file %s", remote);
        result = tftp(cmd, host, remote);
        if (result == 0)
            printf("backed up config file to %s (%d bytes)\n", remote, int(total));
        else
            puts("Could not back up config file.");
        if (config_reply) hubMem_free(config_reply);
    } else {
        if (glbUploadType == 'i') hubImg_sendLoadStartingMsg(hub);
        result = tftp(cmd, host, remote);
        if (result) {
            puts("Tftp Image failed: tftp server OR file name not found.");
        } else {
            printf("Got image via tftp, total image size: %d\n", int(total));
            if (hubImg_writeImage(image, total, hub)) puts("Tftp Image failed: Illegal image.");
        }
        free(image);
        if (glbUploadType == 'i') hubImg_sendLoadDoneMsg(hub);
    }
    hubMsg_cleanup(&hub);
    return result;
}
