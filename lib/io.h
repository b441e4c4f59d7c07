// Low-level descriptor I/O that restarts interrupted calls.
#pragma once

#include <sys/types.h>

// One read(), restarted after EINTR. Waits as long as it takes.
ssize_t safe_read(int fd, void *buf, size_t count);
// As safe_read, but for an interactive shell's command input: when no input arrives
// within TMOUT seconds (default 300; 0, negative or not a number: no limit) it prints
// "Shell exited due to idle timeout (N seconds)" and exits 0.
ssize_t safe_read_idle(int fd, void *buf, size_t count);
// One write(), restarted after EINTR.
ssize_t safe_write(int fd, const void *buf, size_t count);
// Writes everything; returns count or the negative result of the first failed write.
ssize_t qv_full_write(int fd, const void *buf, size_t count);
// Opens a device without blocking on carrier, then restores the requested flags.
int device_open(const char *path, int mode);
// The terminal is taken to be 80x24 without asking it.
void get_terminal_width_height(int fd, int *width, int *height);
