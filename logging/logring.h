// The circular log buffer that syslogd fills and logread reads: one System V shared
// memory segment and a set of two semaphores under the same key. Segment layout (native
// byte order): size, head, tail (signed 32-bit each), then size bytes of data holding
// NUL-terminated lines; the last 4 bytes of the segment are unused.
#pragma once

#include <cstdint>
#include <sys/types.h>

constexpr key_t ring_key = 0x414E4547; // "ANEG" read as a big-endian number
constexpr int RING_DEFAULT_SIZE = 16384;
constexpr int RING_HEADER_SIZE = 12;
constexpr int RING_UNUSED_TAIL = 4;

struct LogRing {
    int32_t size; // bytes in the data area
    int32_t head; // data offset of the oldest stored line
    int32_t tail; // data offset where the next line goes
};

inline char *ring_data(LogRing *ring) {
    return reinterpret_cast<char *>(ring) + RING_HEADER_SIZE;
}
inline const char *ring_data(const LogRing *ring) {
    return reinterpret_cast<const char *>(ring) + RING_HEADER_SIZE;
}

// Header of an empty ring in a segment of segment_size bytes.
void ring_init(LogRing *ring, int segment_size);
// Whether the segment holds a ring a writer left whole: the size ring_init gives it, head
// and tail inside the data area.
bool ring_is_whole(const LogRing *ring, int segment_size);
// Stores line and its NUL at the tail, overwriting the oldest lines as needed. The caller
// holds the writer semaphore; lines are shorter than the data area.
void ring_append(LogRing *ring, const char *line);

// The semaphore protocol. Semaphore 0 counts readers, semaphore 1 is 1 while the writer
// writes. Each returns the result of semop.
int ring_writer_down(int semid); // SMwdn: wait for no reader and no writer, mark writing
int ring_writer_up(int semid);   // SMwup
int ring_reader_down(int semid); // SMrdn: wait for no writer, count in
int ring_reader_up(int semid);   // SMrup
