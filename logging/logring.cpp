#include "logging/logring.h"

#include <cstdio>
#include <cstring>
#include <sys/sem.h>

namespace {

// Offset just past the first NUL in data[from, size), or -1 when there is none.
int after_nul(const char *data, int from, int size) {
    const void *nul = memchr(data + from, 0, size_t(size - from));
    return nul ? int(static_cast<const char *>(nul) - data) + 1 : -1;
}

int apply(int semid, sembuf *ops, size_t count) {
    return semop(semid, ops, count);
}

} // namespace

void ring_init(LogRing *ring, int segment_size) {
    ring->size = segment_size - RING_HEADER_SIZE - RING_UNUSED_TAIL;
    ring->head = 0;
    ring->tail = 0;
}

bool ring_is_whole(const LogRing *ring, int segment_size) {
    const int size = segment_size - RING_HEADER_SIZE - RING_UNUSED_TAIL;
    return ring->size == size && ring->head >= 0 && ring->head < size && ring->tail >= 0 &&
           ring->tail < size;
}

void ring_append(LogRing *ring, const char *line) {
    char *data = ring_data(ring);
    const int size = ring->size;
    int head = ring->head;
    int tail = ring->tail;
    const int len = int(strlen(line)) + 1;

    if (tail + len < size) {
        if (head > tail && tail + len >= head) {
            // The ring has wrapped and the new line covers the oldest ones.
            head = after_nul(data, tail + len, size);
            if (head < 0) {
                puts("Weird! Can't find the terminator token??? ");
                head = 0;
            } else if (head == size) {
                // What ended at the last byte was the first piece of a line split across
                // the end; its second piece at offset 0 is now an orphan, so the oldest
                // whole line is the one after it.
                head = after_nul(data, 0, size);
            }
        }
        memcpy(data + tail, line, size_t(len));
        tail += len;
    } else {
        // The line wraps: its first piece ends at the last byte, the rest starts at 0.
        // The second piece fills [0, k]. The search starts past it: an old line ending
        // exactly at k would otherwise put head on the new tail, and the full ring would
        // read as empty.
        const int k = tail + len - size;
        const int n = after_nul(data, k + 1, size);
        if (n < 0) {
            puts("Weird! Can't find the terminator token from the beginning??? ");
            head = 0;
            tail = 0;
        } else {
            // n == size would make the new line's own second piece the oldest line; the
            // new line then is the only one left.
            head = n == size ? tail : n;
            const int first = size - tail - 1;
            memcpy(data + tail, line, size_t(first));
            data[size - 1] = '\0';
            memcpy(data, line + first, size_t(k + 1));
            tail = k + 1;
        }
    }
    ring->head = head;
    ring->tail = tail;
}

// The writer's mark carries SEM_UNDO as well: a writer killed while it appends must not
// leave semaphore 1 raised for ever. Its release carries it too, so the two adjustments
// cancel out.
int ring_writer_down(int semid) {
    sembuf ops[] = {{0, 0, 0}, {1, 0, 0}, {1, +1, SEM_UNDO}};
    return apply(semid, ops, 3);
}

int ring_writer_up(int semid) {
    sembuf ops[] = {{1, -1, IPC_NOWAIT | SEM_UNDO}};
    return apply(semid, ops, 1);
}

int ring_reader_down(int semid) {
    sembuf ops[] = {{1, 0, 0}, {0, +1, SEM_UNDO}};
    return apply(semid, ops, 2);
}

int ring_reader_up(int semid) {
    sembuf ops[] = {{0, -1, IPC_NOWAIT | SEM_UNDO}};
    return apply(semid, ops, 1);
}
