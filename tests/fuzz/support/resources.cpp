// What the code under test made during an input: blocks, streams, directories, mappings
// and descriptors, recorded by the wrappers and released after the input, so that neither
// the leak checker nor the descriptor table sees anything pile up.
#include "runner.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <unistd.h>

namespace runner {
Handles<FILE *, 64> streams;
Handles<DIR *, 64> directories;
Handles<Mapping, 16> mappings;

namespace {
// Blocks: an open-addressed set of addresses, and the addresses added, so that the end of
// an input visits only those.
constexpr size_t BLOCK_SLOTS = 1 << 16;
constexpr size_t BLOCK_LOG = 1 << 15;
void *block_slots[BLOCK_SLOTS];
size_t block_count;
void *block_log[BLOCK_LOG];
size_t block_log_count;
bool block_log_full;

size_t slot_of(const void *p) {
    return size_t((uintptr_t(p) >> 4) * 0x9E3779B97F4A7C15ull >> 48) & (BLOCK_SLOTS - 1);
}

void release_blocks() {
    if (block_log_full) {
        for (void *&p : block_slots)
            if (p) {
                free(p);
                p = nullptr;
            }
        block_count = 0;
    } else {
        for (size_t i = 0; i < block_log_count; ++i)
            if (block_remove(block_log[i])) free(block_log[i]);
    }
    block_log_count = 0;
    block_log_full = false;
}

// ---- descriptors

// The descriptors kept open: libFuzzer's, the runner's and the sanitizers' own, as they
// were before the input; every other one is closed after it.
bool kept[MAX_FD];
// The lowest number not kept: the descriptor an open would get next.
int lowest_free;

// /proc/self/fd, opened once (and kept): read again from its start, it lists the
// descriptors open now for a fraction of what opening it each time costs.
int descriptor_list = -1;

template <typename Visit>
bool each_open_descriptor(Visit visit) {
    if (lseek(descriptor_list, 0, SEEK_SET) != 0) return false;
    alignas(dirent64) char buf[4096];
    ssize_t n;
    while ((n = getdents64(descriptor_list, buf, sizeof buf)) > 0)
        for (ssize_t at = 0; at < n;) {
            auto *e = reinterpret_cast<const dirent64 *>(buf + at);
            at += e->d_reclen;
            if (e->d_name[0] != '.') visit(atoi(e->d_name));
        }
    return n == 0;
}

// Keeps the descriptors open now; if they cannot be listed, the last ones stay kept.
bool keep_open_descriptors() {
    static bool open_now[MAX_FD];
    memset(open_now, 0, sizeof open_now);
    if (!each_open_descriptor([](int fd) {
            if (fd < MAX_FD) open_now[fd] = true;
        }))
        return false;
    memcpy(kept, open_now, sizeof kept);
    lowest_free = 0;
    while (lowest_free < MAX_FD && kept[lowest_free]) ++lowest_free;
    return true;
}

void close_new_descriptors() {
    each_open_descriptor([](int fd) {
        if (fd >= MAX_FD || !kept[fd]) close(fd);
    });
}
} // namespace

void block_add(void *p) {
    if (!p) return;
    if (block_count >= BLOCK_SLOTS / 2) {
        (void)!write(saved_std[2], "fuzz harness: too many blocks\n", 30);
        abort();
    }
    size_t i = slot_of(p);
    while (block_slots[i] && block_slots[i] != p) i = (i + 1) & (BLOCK_SLOTS - 1);
    if (block_slots[i]) return;
    block_slots[i] = p;
    ++block_count;
    if (block_log_count < BLOCK_LOG)
        block_log[block_log_count++] = p;
    else
        block_log_full = true;
}

// Removes p if it is in the set (linear probing, deletion by moving the run back).
bool block_remove(void *p) {
    if (!p || !block_count) return false;
    size_t i = slot_of(p);
    while (block_slots[i] != p) {
        if (!block_slots[i]) return false;
        i = (i + 1) & (BLOCK_SLOTS - 1);
    }
    block_slots[i] = nullptr;
    --block_count;
    for (size_t j = (i + 1) & (BLOCK_SLOTS - 1); block_slots[j]; j = (j + 1) & (BLOCK_SLOTS - 1)) {
        void *q = block_slots[j];
        size_t home = slot_of(q);
        // q may move to the hole when its home is not inside (i, j].
        if (((j - home) & (BLOCK_SLOTS - 1)) >= ((j - i) & (BLOCK_SLOTS - 1))) {
            block_slots[i] = q;
            block_slots[j] = nullptr;
            i = j;
        }
    }
    return true;
}

bool setup_descriptors() {
    descriptor_list = keep_fd(open("/proc/self/fd", O_RDONLY | O_DIRECTORY));
    return descriptor_list >= 0 && keep_open_descriptors();
}

// Between inputs the sanitizers' runtime may open descriptors of its own (the symbolizer's
// pipes, when it has to start it again). They take the lowest free numbers, as open and
// pipe give them: when the lowest free descriptor is another than after the last input,
// the open ones are listed again.
void update_kept_descriptors() {
    int next = fcntl(descriptor_list, F_DUPFD, 0);
    if (next >= 0) close(next);
    if (next != lowest_free) keep_open_descriptors();
}

bool kept_fd(int fd) {
    return in_applet() && fd >= 3 && fd < MAX_FD && kept[fd];
}

void release_resources() {
    fflush(stdout);
    fflush(stderr);
    for (FILE *f : {stdin, stdout, stderr}) {
        __fpurge(f);
        clearerr(f);
    }
    while (streams.count) fclose(streams.items[--streams.count]);
    while (directories.count) closedir(directories.items[--directories.count]);
    while (mappings.count) {
        Mapping m = mappings.items[--mappings.count];
        munmap(m.address, m.length);
    }
    release_blocks();
    close_new_descriptors();
}
} // namespace runner
