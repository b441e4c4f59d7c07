// TFTP packets (RFC 1350) as the server and the client build and read them. Every 16-bit
// field travels big-endian; every read is checked against the length that arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

enum : uint16_t {
    TFTP_RRQ = 1,
    TFTP_WRQ = 2,
    TFTP_DATA = 3,
    TFTP_ACK = 4,
    TFTP_ERROR = 5,
};

constexpr size_t TFTP_BLOCK_SIZE = 512;
constexpr size_t TFTP_HEADER_SIZE = 4;
constexpr size_t TFTP_PACKET_SIZE = TFTP_HEADER_SIZE + TFTP_BLOCK_SIZE;

inline uint16_t tftp_get16(const unsigned char *p) {
    return uint16_t(p[0] << 8 | p[1]);
}

inline void tftp_put16(unsigned char *p, unsigned value) {
    p[0] = (unsigned char)(value >> 8);
    p[1] = (unsigned char)value;
}

// Opcode and block (or error code) of a packet; 0 for a field that did not arrive.
inline uint16_t tftp_opcode(const unsigned char *p, size_t length) {
    return length >= 2 ? tftp_get16(p) : 0;
}

inline uint16_t tftp_number(const unsigned char *p, size_t length) {
    return length >= 4 ? tftp_get16(p + 2) : 0;
}

// Opcode and number: an ACK, or the header of a DATA or ERROR packet. Returns 4.
inline size_t tftp_build_header(unsigned char *p, unsigned opcode, unsigned number) {
    tftp_put16(p, opcode);
    tftp_put16(p + 2, number);
    return TFTP_HEADER_SIZE;
}

// The text of an ERROR packet: from byte 4 to its NUL, or to the end of the datagram when
// the NUL is missing.
inline std::string_view tftp_error_text(const unsigned char *p, size_t length) {
    if (length <= TFTP_HEADER_SIZE) return {};
    const char *text = reinterpret_cast<const char *>(p + TFTP_HEADER_SIZE);
    size_t room = length - TFTP_HEADER_SIZE;
    const void *nul = memchr(text, '\0', room);
    return {text, nul ? size_t(static_cast<const char *>(nul) - text) : room};
}

// -v N of both applets: errors only for 0, notices for 1, everything above.
inline int tftp_log_level(const char *arg) {
    int n = atoi(arg);
    return n == 0 ? 3 : n == 1 ? 5 : 7;
}

// A count from the management component as a size; a negative one counts as none.
inline size_t tftp_size(int count) {
    return count > 0 ? size_t(count) : 0;
}

#define TFTP_LOG(level, ...) log_log(level, __func__, __LINE__, __VA_ARGS__)
