// The reply processing of ping and ping6, in-process: the first byte picks the family and
// the data size, the next two the identifier, the rest is the received datagram (an IPv4
// datagram with its IP header, or an ICMPv6 message). Each datagram is taken twice: a
// reply the first time must be a duplicate the second time.
#include "network/icmp.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr int data_sizes[] = {0, 4, 7, 8, 9, 56, 100, 400};
FILE *sink;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    if (!sink) sink = fopen("/dev/null", "w");
    EchoRun run;
    run.hostname = "fuzz";
    run.datalen = data_sizes[data[0] >> 1 & 7];
    run.ident = uint16_t(data[1] << 8 | data[2]);
    bool v6 = data[0] & 1;
    // Exactly the bytes received, so that a read past them is caught.
    size_t length = size - 3;
    unsigned char *datagram = static_cast<unsigned char *>(malloc(length ? length : 1));
    memcpy(datagram, data + 3, length);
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
    }
    free(datagram);
    return 0;
}
