#include "network/icmp.h"

#include "core/applets.h"
#include "lib/messages.h"
#include "lib/text.h"
#include "lib/xfuncs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Bytes in an IPv4 header without options, and the position of the time-to-live byte within it.
constexpr int IP_MIN_HEADER = 20;
constexpr int TTL_OFFSET = 8;

// By type; an empty text: a type without a name here.
constexpr char ICMP_TYPE_NAMES[] = "Echo Reply\0\0\0Destination Unreachable\0Source Quench\0"
                                   "Redirect (change route)\0\0\0Echo Request\0\0\0Time Exceeded\0"
                                   "Parameter Problem\0Timestamp Request\0Timestamp Reply\0"
                                   "Information Request\0Information Reply\0Address Mask Request\0"
                                   "Address Mask Reply\0";
constexpr char ICMP6_TYPE_NAMES[] =
    "\0Destination Unreachable\0Packet too big\0Time Exceeded\0Parameter Problem\0";
constexpr char UNKNOWN_TYPE[] = "unknown ICMP type";

template <size_t N>
const char *type_name(const char (&names)[N], unsigned type) {
    const char *name = qv_nth_text(names, N, type);
    return name && *name ? name : UNKNOWN_TYPE;
}

int open_raw(int family, const char *protocol_name, int fallback) {
    const protoent *proto = getprotobyname(protocol_name);
    // The raw socket is the only reason to run privileged: the privilege is held for
    // this one call, and no signal handler (ping's removes its pid file) may run with it.
    static sigset_t all, before; // static: no stack guard for them
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    raise_privilege();
    int sock = socket(family, SOCK_RAW, proto ? proto->p_proto : fallback);
    int failure = errno;
    drop_privilege();
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (sock < 0) {
        errno = failure;
        if (errno == EPERM) qv_error_msg_and_die("%s", qv_msg_perm_denied_are_you_root);
        qv_perror_msg_and_die("%s", qv_msg_can_not_create_raw_socket);
    }
    return sock;
}

// Reads a big-endian value whatever the host's byte order; the caller must know that two bytes are
// there.
unsigned get16(const unsigned char *p) {
    return unsigned(p[0]) << 8 | p[1];
}

// RFC 1071; an odd last byte is the high byte of a final word.
uint16_t in_cksum(const unsigned char *data, size_t length) {
    // 32 bits hold the carries of a maximum-size packet: 32768 words of 0xFFFF still stay below
    // 2^32, so folding can wait until the end.
    uint32_t sum = 0;
    for (; length > 1; data += 2, length -= 2) sum += get16(data);
    if (length) sum += unsigned(*data) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// Counts an echo reply (its ICMP message, header first, already checked for length).
void account_reply(EchoRun &run, const unsigned char *icmp, const timeval &arrival,
                   EchoReply &reply) {
    reply.sequence = get16(icmp + 6);
    if (run.timed()) {
        // Copied out rather than read through a cast pointer, since the packet bytes may not be
        // aligned for uint32_t.
        uint32_t sent[2];
        memcpy(sent, icmp + ECHO_HEADER_SIZE, sizeof sent);
        // 64-bit intermediates: a forged send time must not overflow anything.
        int64_t micros = int64_t(arrival.tv_usec) - int64_t(sent[1]);
        uint32_t seconds = uint32_t(arrival.tv_sec) - sent[0];
        // Borrow a second when the microseconds went backwards. Sent at 10 s 999900 us and
        // received at 11 s 400 us: -999500 becomes 500, the seconds drop from 1 to 0, and the trip
        // is 5 tenths, or 0.5 ms.
        if (micros < 0) {
            micros += 1000000;
            --seconds;
        }
        reply.triptime = seconds * 10000u + uint32_t(micros / 100);
        reply.has_time = true;
        // Duplicates add to the sum as well, which is why the average later divides by nreceived +
        // nrepeats.
        run.tsum += reply.triptime;
        if (reply.triptime < run.tmin) run.tmin = reply.triptime;
        if (reply.triptime > run.tmax) run.tmax = reply.triptime;
    }
    ++run.nreceived;
    // One bit for each sequence number modulo 1024: sequence 1025 uses bit 1, which is mask 2 in
    // byte 0.
    unsigned bit = reply.sequence % 1024;
    unsigned char mask = uint8_t(1u << (bit % 8));
    if (run.rcvd_tbl[bit / 8] & mask) {
        // A repeat takes back the increment above, so nreceived counts distinct replies and the
        // loss figure is not distorted.
        ++run.nrepeats;
        --run.nreceived;
        reply.duplicate = true;
    } else {
        run.rcvd_tbl[bit / 8] |= mask;
    }
    reply.kind = EchoKind::REPLY;
}

// An echo reply must hold its header and, when the run is timed, the send time.
bool reply_fits(const EchoRun &run, size_t icmp_length) {
    return icmp_length >= size_t(ECHO_HEADER_SIZE + (run.timed() ? ECHO_TIME_SIZE : 0));
}

// Only a reply to a request of this run counts: a stray or forged one would push the
// received count past the transmitted one. Once the 16-bit sequence has wrapped, every
// value has been sent.
bool answers_our_request(const EchoRun &run, const unsigned char *icmp) {
    return run.ntransmitted > 0xFFFF || get16(icmp + 6) < unsigned(run.ntransmitted);
}

// The one set used for blocking, unblocking and the handlers' mask, so the three cannot drift
// apart.
sigset_t echo_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGINT);
    return set;
}

} // namespace

int create_icmp_socket() {
    return open_raw(AF_INET, "icmp", IPPROTO_ICMP);
}

int create_icmp6_socket() {
    return open_raw(AF_INET6, "ipv6-icmp", IPPROTO_ICMPV6);
}

int echo_data_size(const char *text, int max) {
    char *end;
    // The range is tested on the long, before narrowing; strtol saturates on overflow, so a huge
    // number is rejected too.
    long size = strtol(text, &end, 10);
    if (size < 0 || size > max) qv_error_msg_and_die("data size %s out of range 0-%d", text, max);
    return int(size);
}

// Advances the caller's index onto the value, so its option loop continues with the argument after
// it.
const char *echo_option_value(int argc, char **argv, int &i) {
    if (++i >= argc) qv_show_usage();
    return argv[i];
}

// datalen must be final before this call, since both sizes derive from it. The request stays in
// run.packet; the receive buffer belongs to the caller.
unsigned char *echo_buffers(EchoRun &run) {
    run.packet = static_cast<unsigned char *>(xcalloc(1, size_t(ECHO_HEADER_SIZE + run.datalen)));
    return static_cast<unsigned char *>(xmalloc(size_t(run.datalen + ECHO_RECEIVE_EXTRA)));
}

size_t echo_build_request(EchoRun &run, uint8_t type, bool checksum) {
    unsigned char *p = run.packet;
    // The header has 16 bits for the sequence, so after 65535 it starts again at 0 while
    // ntransmitted goes on counting.
    unsigned sequence = uint16_t(run.ntransmitted++);
    p[0] = type;
    p[1] = 0;
    // The buffer still holds the previous request's checksum, and the field must be zero while the
    // new sum is taken.
    p[2] = p[3] = 0;
    p[4] = uint8_t(run.ident >> 8);
    p[5] = uint8_t(run.ident);
    p[6] = uint8_t(sequence >> 8);
    p[7] = uint8_t(sequence);
    // Forget the reply seen 1024 requests ago in this slot; otherwise the first answer to sequence
    // 1024 would be taken for a duplicate of sequence 0.
    run.rcvd_tbl[sequence % 1024 / 8] &= uint8_t(~(1u << (sequence % 8)));
    if (run.timed()) {
        timeval now;
        gettimeofday(&now, nullptr);
        // Host order: only this program reads it back.
        uint32_t sent[2] = {uint32_t(now.tv_sec), uint32_t(now.tv_usec)};
        memcpy(p + ECHO_HEADER_SIZE, sent, sizeof sent);
    }
    size_t length = size_t(ECHO_HEADER_SIZE + run.datalen);
    // Must come after the send time is stored, because the sum covers the data as well as the
    // header.
    if (checksum) {
        uint16_t sum = in_cksum(p, length);
        p[2] = uint8_t(sum >> 8);
        p[3] = uint8_t(sum);
    }
    return length;
}

EchoReply echo_receive_v4(EchoRun &run, const unsigned char *datagram, size_t length,
                          const char *from, const timeval &arrival) {
    EchoReply reply;
    if (length < size_t(run.datalen + ECHO_HEADER_SIZE)) return reply; // 8 bytes at least
    size_t header = size_t(datagram[0] & 0x0F) * 4;
    if (header < IP_MIN_HEADER || length < header + ECHO_HEADER_SIZE) return reply;
    const unsigned char *icmp = datagram + header;
    if (get16(icmp + 4) != run.ident) return reply;
    reply.type = icmp[0];
    if (reply.type == 8) return reply; // our own requests, seen on loopback
    if (reply.type != 0) {
        reply.kind = EchoKind::WARNING;
        reply.type_name = type_name(ICMP_TYPE_NAMES, unsigned(reply.type));
        return reply;
    }
    if (!reply_fits(run, length - header) || !answers_our_request(run, icmp)) return reply;
    // The sum over the whole message, its checksum included, is 0 when it arrived intact.
    if (in_cksum(icmp, length - header) != 0) return reply;
    account_reply(run, icmp, arrival, reply);
    reply.bytes = int(length - header - ECHO_HEADER_SIZE);
    reply.address = from;
    reply.ttl = datagram[TTL_OFFSET];
    return reply;
}

EchoReply echo_receive_v6(EchoRun &run, const unsigned char *message, size_t length,
                          const char *destination, int hop_limit, const timeval &arrival) {
    EchoReply reply;
    if (length < size_t(run.datalen + ECHO_HEADER_SIZE)) return reply; // the header at least
    if (get16(message + 4) != run.ident) return reply;
    reply.type = message[0];
    if (reply.type == 128) return reply;
    if (reply.type != 129) {
        reply.kind = EchoKind::WARNING;
        reply.type_name = type_name(ICMP6_TYPE_NAMES, unsigned(reply.type));
        return reply;
    }
    // The kernel has checked the checksum of every ICMPv6 message a raw socket receives.
    if (!reply_fits(run, length) || !answers_our_request(run, message)) return reply;
    account_reply(run, message, arrival, reply);
    reply.bytes = int(length);
    reply.address = destination;
    reply.v6 = true;
    reply.ttl = hop_limit;
    return reply;
}

void echo_print_reply(FILE *out, const EchoReply &reply) {
    fprintf(out, "%d bytes from %s: %s=%u ttl=%d", reply.bytes, reply.address,
            reply.v6 ? "icmp6_seq" : "icmp_seq", reply.sequence, reply.ttl);
    // Tenths of a millisecond are split for printing: 123 gives 12.3.
    if (reply.has_time)
        fprintf(out, " time=%lu.%lu ms", (unsigned long)(reply.triptime / 10),
                (unsigned long)(reply.triptime % 10));
    fputs(reply.duplicate ? " (DUP!)\n" : "\n", out);
    // A management daemon reads the lines as they come, not at exit.
    fflush(out);
}

// Only for a WARNING reply, as type_name stays null in the other kinds.
void echo_warn(const EchoReply &reply) {
    qv_error_msg("Warning: Got ICMP %d (%s)", reply.type, reply.type_name);
}

void echo_print_statistics(const EchoRun &run) {
    printf("\n--- %s ping statistics ---\n", run.hostname);
    printf("%ld packets transmitted, ", long(run.ntransmitted));
    printf("%ld packets received, ", long(run.nreceived));
    if (run.nrepeats > 0) printf("%ld duplicates, ", long(run.nrepeats));
    // Skipped when nothing was sent, which would divide by zero. The percentage is truncated: 2 of
    // 3 received gives 33.
    if (run.ntransmitted > 0)
        printf("%ld%% packet loss\n",
               (long(run.ntransmitted) - run.nreceived) * 100 / run.ntransmitted);
    if (run.nreceived > 0 && run.timed()) {
        uint32_t avg = run.tsum / uint32_t(run.nreceived + run.nrepeats);
        printf("round-trip min/avg/max = %lu.%lu/%lu.%lu/%lu.%lu ms\n",
               (unsigned long)(run.tmin / 10), (unsigned long)(run.tmin % 10),
               (unsigned long)(avg / 10), (unsigned long)(avg % 10), (unsigned long)(run.tmax / 10),
               (unsigned long)(run.tmax % 10));
    }
}

// No SA_RESTART is set, so a blocking receive that a handler interrupts can return with EINTR.
void echo_set_handler(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    // Neither handler may interrupt the other.
    action.sa_mask = echo_signals();
    sigaction(signal, &action, nullptr);
}

void echo_block_signals() {
    sigset_t set = echo_signals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void echo_unblock_signals() {
    sigset_t set = echo_signals();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void echo_schedule(const EchoRun &run, void (*send)(int), void (*finish)(int)) {
    // With a count of 3, the third request leaves ntransmitted at 3 and selects the finish. The
    // handler is set before the alarm, so the signal cannot reach the wrong one.
    if (run.count == 0 || run.ntransmitted < run.count) {
        echo_set_handler(SIGALRM, send);
        alarm(1);
    } else {
        // Late replies still count for 10 seconds.
        echo_set_handler(SIGALRM, finish);
        alarm(10);
    }
}
