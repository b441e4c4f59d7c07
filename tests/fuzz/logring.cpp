// The log daemon's datagram parser and ring writer, in-process, with a ring in ordinary
// memory. The first byte picks the size of the data area; the rest is a sequence of
// datagrams, each a two-byte little-endian length (taken modulo 1025) and its bytes.
// Every message becomes a line appended to the ring; after each datagram, reading the
// ring from head to tail must give back whole lines only, the newest appended ones in
// order, the newest last.
#include "logging/logring.h"
#include "logging/logparse.h"
#include "tests/fuzz/support/harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

namespace {

LogRing *ring;
std::deque<std::string> appended; // newest last

std::string piece_at(const char *data, int offset, int size) {
    size_t length = strnlen(data + offset, size_t(size - offset));
    if (offset + int(length) >= size) abort(); // no terminator inside the data area
    return std::string(data + offset, length);
}

// The lines from head to tail, a line split across the end joined from its two pieces.
void check_ring() {
    const int size = ring->size;
    if (ring->head < 0 || ring->head >= size || ring->tail < 0 || ring->tail >= size) abort();
    const char *data = ring_data(ring);
    std::deque<std::string> lines;
    int offset = ring->head;
    for (int steps = 0; offset != ring->tail; ++steps) {
        if (steps > size) abort();
        std::string line = piece_at(data, offset, size);
        offset += int(line.size()) + 1;
        if (offset == size) { // the first piece ends at the last byte: the rest is at 0
            std::string rest = piece_at(data, 0, size);
            line += rest;
            offset = int(rest.size()) + 1;
        }
        lines.push_back(line);
    }
    if (lines.empty() != appended.empty() || lines.size() > appended.size()) abort();
    size_t skip = appended.size() - lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] != appended[skip + i]) abort();
}

void sink(int priority, const char *text) {
    char line[1024];
    snprintf(line, 1023, "%d %s\n", priority, text);
    ring_append(ring, line);
    appended.push_back(line);
    while (appended.size() > size_t(ring->size / 3)) appended.pop_front();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int segment = 1040 + RING_HEADER_SIZE + RING_UNUSED_TAIL + data[0] * 61;
    ring = static_cast<LogRing *>(calloc(1, size_t(segment)));
    ring_init(ring, segment);
    appended.clear();
    for (size_t pos = 1; pos + 2 <= size;) {
        size_t length = (data[pos] | data[pos + 1] << 8) % 1025;
        pos += 2;
        if (length > size - pos) length = size - pos;
        // Exactly the received bytes and the NUL the daemon puts after them.
        char *datagram = static_cast<char *>(malloc(length + 1));
        memcpy(datagram, data + pos, length);
        datagram[length] = '\0';
        parse_datagram(datagram, int(length), sink);
        free(datagram);
        check_ring();
        pos += length;
    }
    free(ring);
    return 0;
}
