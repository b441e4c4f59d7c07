// Echo requests and replies shared by ping (ICMP) and ping6 (ICMPv6): the raw sockets,
// the request layout, the checks on a received message, round-trip arithmetic in tenths
// of a millisecond, the duplicate table and the statistics. Each applet keeps its own
// EchoRun.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/time.h>

int create_icmp_socket();
int create_icmp6_socket();

constexpr int ECHO_HEADER_SIZE = 8;
constexpr int ECHO_TIME_SIZE = 8; // seconds and microseconds after the header
constexpr int ECHO_DEFAULT_DATA = 56;
// Room in the receive buffer beyond the data: IP header with options and ICMP header.
constexpr int ECHO_RECEIVE_EXTRA = 136;
// The largest data that still fits one IPv4 datagram (20-byte header) or one IPv6
// payload: 65535 bytes at most.
constexpr int ICMP_MAX_DATA = 65535 - 20 - ECHO_HEADER_SIZE;
constexpr int ICMP6_MAX_DATA = 65535 - ECHO_HEADER_SIZE;

struct EchoRun {
    const char *hostname = nullptr;  // canonical name of the destination
    unsigned char *packet = nullptr; // the request, ECHO_HEADER_SIZE + datalen bytes
    int datalen = ECHO_DEFAULT_DATA;
    int count = 0; // replies to wait for; 0 no limit
    uint16_t ident = 0;
    int32_t ntransmitted = 0;
    int32_t nreceived = 0;
    int32_t nrepeats = 0;
    uint32_t tmin = 0xFFFFFFFF; // round trips in tenths of a millisecond
    uint32_t tmax = 0;
    uint32_t tsum = 0;
    unsigned char rcvd_tbl[1024 / 8] = {};

    // Below 8 data bytes there is no room for the send time: replies are counted, not timed.
    bool timed() const { return datalen >= ECHO_TIME_SIZE; }
};

// The value of the option at argv[i] (the whole next argument); usage when it is missing.
const char *echo_option_value(int argc, char **argv, int &i);
// Data size from an -s argument; out of 0..max ends the program.
int echo_data_size(const char *text, int max);
// Allocates the request buffer and returns a receive buffer of datalen + ECHO_RECEIVE_EXTRA.
unsigned char *echo_buffers(EchoRun &run);

// Fills run.packet with the next request (sequence = transmitted, then transmitted + 1)
// and returns its length. With checksum, the ICMP checksum is computed (ICMPv6 leaves it
// to the kernel).
size_t echo_build_request(EchoRun &run, uint8_t type, bool checksum);

enum class EchoKind { IGNORED, WARNING, REPLY };

struct EchoReply {
    EchoKind kind = EchoKind::IGNORED;
    int type = 0;
    const char *type_name = nullptr; // for a warning
    int bytes = 0;                   // the length the reply line shows
    const char *address = nullptr;   // the address the reply line names
    bool v6 = false;
    unsigned sequence = 0;
    int ttl = 0;
    bool has_time = false;
    uint32_t triptime = 0;
    bool duplicate = false;
};

// Checks an IPv4 datagram (IP header first) and accounts an echo reply in run: one that
// answers a sequence this run sent and whose checksum holds. Every field is read only
// when it lies inside the length received; anything else is IGNORED.
EchoReply echo_receive_v4(EchoRun &run, const unsigned char *datagram, size_t length,
                          const char *from, const timeval &arrival);
// The same for an ICMPv6 message (the kernel strips the IPv6 header and has verified the
// checksum).
EchoReply echo_receive_v6(EchoRun &run, const unsigned char *message, size_t length,
                          const char *destination, int hop_limit, const timeval &arrival);

// "N bytes from ADDR: icmp_seq=..." for a reply; "Warning: Got ICMP ..." for a warning.
void echo_print_reply(FILE *out, const EchoReply &reply);
void echo_warn(const EchoReply &reply);
// The closing statistics block on standard output.
void echo_print_statistics(const EchoRun &run);

// Signal handling: handlers run only while the receive loop waits, so that they never
// interrupt the loop's own output or logging.
void echo_set_handler(int signal, void (*handler)(int));
void echo_block_signals();
void echo_unblock_signals();
// After a request: the next in a second, or (count reached) the finish in 10 seconds.
void echo_schedule(const EchoRun &run, void (*send)(int), void (*finish)(int));
