// The reply processing of ping and ping6, in-process: the first byte picks the family
// (bit 0), the data size (bits 1-3), whether an IPv4 message's checksum is made right
// (bit 4: mutations would break it, and only an intact reply is counted) and how many
// requests the run has sent (bits 5-7); the next two bytes are the identifier, the rest is
// the received datagram (an IPv4 datagram with its IP header, or an ICMPv6 message). Each
// datagram is taken twice: a reply the first time must be a duplicate the second time.
#include "network/icmp.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr int data_sizes[] = {0, 4, 7, 8, 9, 56, 100, 400};
// The first is the default count of ping; the last ones are past the 16-bit wrap.
constexpr int32_t transmitted_counts[] = {4, 0, 1, 1024, 1025, 65535, 65536, 0x7FFFFFFF};
FILE *sink;

unsigned get16(const unsigned char *p) {
    return unsigned(p[0]) << 8 | p[1];
}

void make_checksum_right(unsigned char *datagram, size_t length) {
    if (length == 0) return;
    size_t header = size_t(datagram[0] & 0x0F) * 4;
    if (length < header + 4) return;
    unsigned char *icmp = datagram + header;
    size_t icmp_length = length - header;
    icmp[2] = icmp[3] = 0;
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < icmp_length; i += 2) sum += get16(icmp + i);
    if (icmp_length % 2) sum += unsigned(icmp[icmp_length - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    icmp[2] = uint8_t(~sum >> 8);
    icmp[3] = uint8_t(~sum);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    if (!sink) sink = fopen("/dev/null", "w");
    EchoRun run;
    run.hostname = "fuzz";
    run.datalen = data_sizes[data[0] >> 1 & 7];
    run.ntransmitted = transmitted_counts[data[0] >> 5];
    run.ident = uint16_t(data[1] << 8 | data[2]);
    bool v6 = data[0] & 1;
    // Exactly the bytes received, so that a read past them is caught.
    size_t length = size - 3;
    unsigned char *datagram = static_cast<unsigned char *>(malloc(length ? length : 1));
    memcpy(datagram, data + 3, length);
    if (!v6 && (data[0] & 0x10)) make_checksum_right(datagram, length);
    timeval arrival = {1000, 500};
    EchoReply first, second;
    EchoReply *const takes[] = {&first, &second};
    for (EchoReply *reply : takes) {
        *reply = v6 ? echo_receive_v6(run, datagram, length, "fe80::1", 64, arrival)
                    : echo_receive_v4(run, datagram, length, "10.0.0.1", arrival);
        if (reply->kind == EchoKind::REPLY) echo_print_reply(sink, *reply);
        if (reply->kind == EchoKind::WARNING)
            fprintf(sink, "Warning: Got ICMP %d (%s)\n", reply->type, reply->type_name);
    }
    if (first.kind != second.kind) abort();
    if (first.kind == EchoKind::REPLY) {
        if (first.duplicate || !second.duplicate) abort();
        if (run.nreceived != 1 || run.nrepeats != 1) abort();
        if (first.has_time != run.timed()) abort();
        // Only a sequence the run sent is counted, so no more replies than requests.
        if (run.ntransmitted <= 0xFFFF && first.sequence >= unsigned(run.ntransmitted)) abort();
    }
    if (run.nreceived > run.ntransmitted) abort();
    free(datagram);
    return 0;
}
