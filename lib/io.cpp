#include "io.h"

#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

ssize_t safe_read(int fd, void *buf, size_t count) {
    ssize_t n;
    do n = read(fd, buf, count);
    while (n < 0 && errno == EINTR);
    return n;
}

static int idle_limit() {
    const char *text = getenv("TMOUT");
    return text ? atoi(text) : 300;
}

ssize_t safe_read_idle(int fd, void *buf, size_t count) {
    int limit = idle_limit();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int timeout_ms = limit >= 1 && limit <= 2147483 ? limit * 1000 : -1;
        int ready = poll(&p, 1, timeout_ms);
        if (ready == 0) {
            printf("Shell exited due to idle timeout (%d seconds)\n", limit);
            qv_exit(0);
        }
        // An interrupted wait starts again with the full limit; a descriptor that
        // cannot be waited on (POLLNVAL) is left to read() to report.
        if (ready < 0) continue;
        ssize_t n = read(fd, buf, count);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

ssize_t safe_write(int fd, const void *buf, size_t count) {
    ssize_t n;
    do n = write(fd, buf, count);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t qv_full_write(int fd, const void *buf, size_t count) {
    const char *p = static_cast<const char *>(buf);
    size_t left = count;
    while (left) {
        ssize_t n = safe_write(fd, p, left);
        if (n < 0) return n;
        // A write may take only part of the buffer, so the rest is offered again.
        p += n;
        left -= size_t(n);
    }
    return ssize_t(count);
}

int device_open(const char *path, int mode) {
    int fd = -1;
    for (int attempt = 0; attempt < 5 && fd < 0; ++attempt)
        fd = open(path, mode | O_NONBLOCK, 0600);
    if (fd < 0) return fd;
    // F_SETFL ignores the access mode and creation bits in mode; what changes here is the status
    // flags, O_NONBLOCK among them.
    if (!(mode & O_NONBLOCK)) fcntl(fd, F_SETFL, mode);
    return fd;
}

void get_terminal_width_height(int, int *width, int *height) {
    if (width) *width = 80;
    if (height) *height = 24;
}
