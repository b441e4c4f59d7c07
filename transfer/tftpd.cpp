// tftpd: serves one TFTP write request that waits on the inherited descriptor 3, receives
// the file into memory and hands it to the management component, which checks it and
// writes it to flash. Read requests and modes other than octet are refused.
#include "core/applets.h"
#include "hub/hub.h"
#include "lib/getopt.h"
#include "lib/messages.h"
#include "lib/text.h"
#include "transfer/tftp_packet.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int REQUEST_FD = 3;
constexpr int REQUEST_WAIT_SECONDS = 300;
constexpr int DATA_WAIT_SECONDS = 5;
constexpr int DATA_WAITS = 4;
// The wait after the last ACK, and the packets it takes at most: tftp-hpa's and atftp's
// clients send a block again after 5 s by default. After the first second of silence the
// last ACK goes once more.
constexpr int DALLY_SECONDS = 6;
constexpr int DALLY_PACKETS = 4;
constexpr int DALLY_RESEND_SECONDS = 1;

// Error packets by code, from -3 up, packed; -1 (empty) and codes outside the list carry a
// system error text.
constexpr int ERROR_CODE_FIRST = -3;
constexpr char ERROR_TEXTS[] = "Get not supported\0Put not supported\0\0Undefined error code\0"
                               "File not found\0Access violation\0"
                               "Disk full or allocation exceeded\0Illegal TFTP operation\0"
                               "Unknown transfer ID\0File already exists\0No such user\0"
                               "Failure to negotiate RFC2347 options\0";
constexpr int ERROR_NOT_GET = -3;
constexpr int ERROR_ILLEGAL_OPERATION = 4;

int transfer_fd = -1; // connected to the requesting host; closed on every way out
sockaddr_in peer;     // the requesting host and port
HubMsgHandle hub;
char *image_buffer;
sigset_t wait_mask; // the signal mask while waiting: SIGTERM gets through only then

[[noreturn]] void tftpd_exit(int status) {
    if (transfer_fd >= 0) close(transfer_fd);
    transfer_fd = -1;
    free(image_buffer);
    image_buffer = nullptr;
    exit(status);
}

[[noreturn]] void fatal(const char *text) {
    printf("fatal: %s\n", text);
    tftpd_exit(0);
}

// Runs only inside wait_readable, so it never interrupts stdio, the allocator or a flash write.
void handler_sigterm(int sig) {
    TFTP_LOG(5, "received signal %d", sig);
    tftpd_exit(0);
}

// pselect rather than ppoll: under user emulation of a 32-bit target, ppoll with a 64-bit
// time limit returns at once. The set is filled by hand: a fortified FD_SET checks the
// descriptor through a library call, one symbol version more for every start to check.
// With `or_request`, a request waiting on descriptor 3 ends the wait too, with the result 2.
int wait_readable(int fd, int seconds, bool or_request = false) {
    if (fd >= FD_SETSIZE) fatal("select failed");
    fd_set set = {};
    constexpr int BITS = 8 * sizeof set.fds_bits[0];
    constexpr __fd_mask REQUEST_BIT = __fd_mask(1) << REQUEST_FD;
    set.fds_bits[fd / BITS] = __fd_mask(1) << (fd % BITS);
    if (or_request) set.fds_bits[0] |= REQUEST_BIT;
    timespec limit = {seconds, 0};
    int ready = pselect((fd > REQUEST_FD ? fd : REQUEST_FD) + 1, &set, nullptr, nullptr, &limit,
                        &wait_mask);
    return ready > 0 && or_request && (set.fds_bits[0] & REQUEST_BIT) ? 2 : ready;
}

void send_ack(unsigned block) {
    unsigned char packet[TFTP_HEADER_SIZE];
    send(transfer_fd, packet, tftp_build_header(packet, TFTP_ACK, block), 0);
}

void send_error(int code) {
    unsigned char packet[TFTP_PACKET_SIZE];
    int index = code - ERROR_CODE_FIRST;
    const char *text =
        index >= 0 ? qv_nth_text(ERROR_TEXTS, sizeof ERROR_TEXTS, unsigned(index)) : nullptr;
    bool known = text && *text;
    if (!known) text = strerror(code - 100);
    size_t length = tftp_build_header(packet, TFTP_ERROR, known && code > 0 ? code : 0);
    size_t room = strnlen(text, TFTP_BLOCK_SIZE - 1);
    memcpy(packet + length, text, room);
    packet[length + room] = '\0';
    send(transfer_fd, packet, length + room + 1, 0);
}

// Waits for DATA block `block` and returns its length. Only that block is taken: a
// repeated previous block means our ACK of it was lost, so it is acknowledged again, and
// a silent wait repeats the last ACK for the same reason; anything else is dropped.
// The header lands in `packet`, the data at `data` (up to a block; packet + 4 or its place
// in the image).
size_t wait_data(uint16_t block, unsigned char *packet, unsigned char *data) {
    for (int silent = 0;;) {
        int ready = wait_readable(transfer_fd, DATA_WAIT_SECONDS);
        if (ready < 0 || ready > 1) fatal("select failed");
        if (ready == 0) {
            if (++silent == DATA_WAITS) {
                qv_error_msg("last timeout");
                tftpd_exit(0);
            }
            send_ack(uint16_t(block - 1));
            continue;
        }
        iovec parts[2] = {{packet, TFTP_HEADER_SIZE}, {data, TFTP_BLOCK_SIZE}};
        msghdr message = {};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        ssize_t n = recvmsg(transfer_fd, &message, 0);
        if (n < 0) fatal("failed to read (data)");
        size_t length = size_t(n);
        uint16_t opcode = tftp_opcode(packet, length);
        if (opcode == TFTP_ERROR) {
            if (length > TFTP_HEADER_SIZE && data != packet + TFTP_HEADER_SIZE)
                memcpy(packet + TFTP_HEADER_SIZE, data, length - TFTP_HEADER_SIZE);
            std::string_view text = tftp_error_text(packet, length);
            qv_error_msg("%.*s", int(text.size()), text.data());
            tftpd_exit(0);
        }
        if (opcode != TFTP_DATA || length < TFTP_HEADER_SIZE) continue;
        uint16_t number = tftp_number(packet, length);
        if (number == block) return length;
        if (number == uint16_t(block - 1)) send_ack(number);
    }
}

// A lost last ACK leaves the client sending its last block again, and reporting a failure
// for a file that is stored. The result is out before this wait, which acknowledges such a
// repeat again until the client stays silent; nothing else is answered. The next request
// ends it: whoever started this process hands that request on only once it has ended. What
// the client itself sent there again (its request, when our first ACK was late) is dropped.
void dally(uint16_t block) {
    fflush(stdout);
    unsigned char packet[TFTP_HEADER_SIZE];
    bool resent = false;
    for (int n = 0; n < DALLY_PACKETS; ++n) {
        int ready = wait_readable(transfer_fd, resent ? DALLY_SECONDS : DALLY_RESEND_SECONDS, true);
        if (ready == 0 && !resent) {
            // A client still waiting for the ACK has it sooner; one that is done has closed
            // its port, and the refusal that comes back (ICMP) ends the wait at once.
            resent = true;
            send_ack(block);
            --n;
            continue;
        }
        int fd = transfer_fd;
        if (ready == 2) {
            sockaddr_in from = {};
            socklen_t size = sizeof from;
            recvfrom(REQUEST_FD, packet, sizeof packet, MSG_PEEK,
                     reinterpret_cast<sockaddr *>(&from), &size);
            if (from.sin_port != peer.sin_port || from.sin_addr.s_addr != peer.sin_addr.s_addr)
                return;
            fd = REQUEST_FD;
        } else if (ready != 1) {
            return;
        }
        ssize_t length = recv(fd, packet, sizeof packet, 0);
        if (length < 0) return;
        if (tftp_opcode(packet, size_t(length)) == TFTP_DATA &&
            tftp_number(packet, size_t(length)) == block)
            send_ack(block);
    }
}

[[noreturn]] void tftpd_receive(unsigned char *request, size_t length) {
    // The fields after the opcode end at their NULs; request[length] is one too.
    const char *mode = nullptr;
    size_t at = 2;
    for (int field = 0; field < 2 && at < length; ++field) {
        const char *text = reinterpret_cast<const char *>(request + at);
        size_t size = strlen(text);
        if (size == 0) break;
        if (field == 1) mode = text;
        at += size + 1;
    }
    if (!mode || strcasecmp(mode, "octet") != 0) {
        puts("Only support 'bin' mode. Type 'bin' at tftp client");
        send_error(ERROR_ILLEGAL_OPERATION);
        tftpd_exit(0);
    }

    unsigned char packet[TFTP_PACKET_SIZE];
    uint16_t block = 0;
    size_t total = 0;
    size_t size = 0;
    bool config = false;
    size_t received;
    do {
        send_ack(block);
        ++block;
        // Blocks after the first are received straight into the buffer at their offset.
        char *data = image_buffer ? image_buffer + total
                                  : reinterpret_cast<char *>(packet + TFTP_HEADER_SIZE);
        received = wait_data(block, packet, reinterpret_cast<unsigned char *>(data));
        size_t count = received - TFTP_HEADER_SIZE;
        // The first block decides the kind of file, and with it the buffer and the notices.
        // A short first block is a whole small file, stored like any other.
        if (!image_buffer) {
            if (count < TFTP_BLOCK_SIZE)
                TFTP_LOG(3, "first packet too short, byteRd=%d default block size=%d", int(count),
                         int(TFTP_BLOCK_SIZE));
            config = hubImg_isConfigFileLikely(data, count);
            TFTP_LOG(7, "isConfigFile = %d", config);
            if (config) {
                size = tftp_size(hubImg_getConfigFlashSize());
            } else {
                size = tftp_size(hubImg_getImageFlashSize()) +
                       tftp_size(hubImg_getCorvidImageTagSize());
                hubImg_sendLoadStartingMsg(hub);
            }
            // One block of room behind the limit takes the block that is then refused.
            image_buffer = static_cast<char *>(malloc(size + TFTP_BLOCK_SIZE));
            if (!image_buffer) {
                printf("Not enough memory error (%d bytes needed).\n", int(size));
                tftpd_exit(0);
            }
            printf("%d bytes allocated for image\n", int(size));
        }
        if (total + count >= size) {
            printf("Image could not fit into %d byte buffer.\n", int(size));
            tftpd_exit(0);
        }
        if (data != image_buffer + total) memcpy(image_buffer + total, data, count);
        total += count;
    } while (received == TFTP_PACKET_SIZE);
    send_ack(block);
    printf("Total upload size: %d bytes\n", int(total));

    if (hubImg_writeImage(image_buffer, total, hub)) puts("Tftp Image failed: Illegal image.");
    if (!config) hubImg_sendLoadDoneMsg(hub);
    // The buffer is not held through the wait.
    free(image_buffer);
    image_buffer = nullptr;
    dally(block);
    tftpd_exit(0);
}

// From here on only the requesting host and port are heard: the transfer socket is
// connected to them.
[[noreturn]] void tftpd_daemon(unsigned char *request, size_t length) {
    if (peer.sin_family != AF_INET) tftpd_exit(0);
    transfer_fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (transfer_fd < 0) fatal("socket");
    // The working directory becomes the root: what the transfer needs outside it is opened
    // now (the log socket already is), the time zone of the log lines included. A failure
    // shows where the list, the flash directory or the system daemon is used.
    tzset();
    hubNet_loadAccessControlList();
    hubImg_openFlashDir();
    hubMsg_connect(hub, HUB_ENTITY_CTLD);
    if (chroot(".") != 0) fatal("chroot");
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    if (bind(transfer_fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
        fatal("daemon-child bind");
    if (connect(transfer_fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) != 0)
        fatal("daemon-child connect");

    char address[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    log_log(7, "tftpd_daemon", __LINE__, "ipAddr:%s", address);
    if (!hubNet_isInAccessControlList(address)) {
        TFTP_LOG(3, "%s can't access to TFTP.", address);
        tftpd_exit(0);
    }
    switch (tftp_opcode(request, length)) {
    case TFTP_RRQ: send_error(ERROR_NOT_GET); break;
    case TFTP_WRQ: tftpd_receive(request, length);
    }
    tftpd_exit(0);
}
} // namespace

int tftpd_main(int argc, char **argv) {
    transfer_fd = -1;
    image_buffer = nullptr;
    hubLog_init(HUB_ENTITY_TFTPD);
    int option;
    while ((option = qv_getopt(argc, argv, "v:")) > 0)
        if (option == 'v') hubLog_setLevel(tftp_log_level(qv_optarg));
    hubMsg_init(HUB_ENTITY_TFTPD, &hub);

    struct sigaction action = {};
    action.sa_handler = handler_sigterm;
    sigaction(SIGTERM, &action, nullptr);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &wait_mask);
    sigdelset(&wait_mask, SIGTERM);

    // One spare byte stays NUL behind the longest request, to end its last field.
    unsigned char request[TFTP_PACKET_SIZE + 1];
    ssize_t n;
    do {
        memset(request, 0, sizeof request);
        memset(&peer, 0, sizeof peer);
        if (wait_readable(REQUEST_FD, REQUEST_WAIT_SECONDS) != 1)
            fatal("error during select, exit");
        iovec part = {request, TFTP_PACKET_SIZE};
        msghdr message = {};
        message.msg_name = &peer;
        message.msg_namelen = sizeof peer;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        n = recvmsg(REQUEST_FD, &message, MSG_WAITALL);
        if (n < 0) fatal("*** error recvmsg < 0\n");
    } while (n == 0);
    tftpd_daemon(request, size_t(n));
}
