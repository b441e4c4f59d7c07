// Memory: the blocks the code under test allocates and the mappings it makes are recorded,
// to be released after the input.
#include "runner.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <regex.h>
#include <sys/mman.h>

using namespace runner;

extern "C" {
// The __real_ and __wrap_ names are the linker's --wrap pairs: a call to malloc lands in
// __wrap_malloc, and __real_malloc reaches the allocator itself. Each pair must keep the same
// signature, as nothing checks one against the other.
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);
void __real_free(void *);
char *__real_strdup(const char *);
int __real_vasprintf(char **, const char *, va_list);
ssize_t __real___getdelim(char **, size_t *, int, FILE *);
char *__real_realpath(const char *, char *);
void *__real_mmap(void *, size_t, int, int, int, off_t);
int __real_munmap(void *, size_t);

// Allocations: the wrapper is the allocator's only caller while it runs, so the watchdog
// waits for it.
void *__wrap_malloc(size_t n) {
    // Outside an applet the call goes straight through, so blocks the fuzzer allocates for itself
    // are not recorded and outlive the input.
    if (!in_applet()) return __real_malloc(n);
    // Held to the end of the function, so that the allocation and its record are one step to the
    // watchdog.
    WatchdogHold hold;
    void *p = __real_malloc(n);
    block_add(p);
    return p;
}
void *__wrap_calloc(size_t n, size_t size) {
    if (!in_applet()) return __real_calloc(n, size);
    WatchdogHold hold;
    void *p = __real_calloc(n, size);
    block_add(p);
    return p;
}
void *__wrap_realloc(void *old, size_t n) {
    if (!in_applet()) return __real_realloc(old, n);
    WatchdogHold hold;
    void *p = __real_realloc(old, n);
    // A failed realloc leaves the old block valid, so its record stays. A size of 0 also returns
    // null, but there the C library has freed the block.
    if (p || n == 0) block_remove(old);
    block_add(p);
    return p;
}
void __wrap_free(void *p) {
    if (!in_applet()) return __real_free(p);
    WatchdogHold hold;
    // The record goes before the block does, while the address still belongs to it.
    block_remove(p);
    __real_free(p);
}
char *__wrap_strdup(const char *s) {
    if (!in_applet()) return __real_strdup(s);
    WatchdogHold hold;
    char *p = __real_strdup(s);
    block_add(p);
    return p;
}
int __wrap_vasprintf(char **out, const char *fmt, va_list args) {
    if (!in_applet()) return __real_vasprintf(out, fmt, args);
    WatchdogHold hold;
    int n = __real_vasprintf(out, fmt, args);
    // After a failure the content of *out is undefined and must not be recorded.
    if (n >= 0) block_add(*out);
    return n;
}
ssize_t __wrap___getdelim(char **line, size_t *size, int delimiter, FILE *f) {
    if (!in_applet()) return __real___getdelim(line, size, delimiter, f);
    WatchdogHold hold;
    char *old = *line;
    ssize_t n = __real___getdelim(line, size, delimiter, f);
    // A buffer that had to grow may have moved, and then the old address is already freed.
    if (*line != old) block_remove(old);
    // Not tied to n: at end of file the result is -1, yet a buffer may have been allocated.
    block_add(*line);
    return n;
}
char *__wrap_realpath(const char *path, char *resolved) {
    // With a buffer from the caller nothing is allocated, so there is nothing to record.
    if (!in_applet() || resolved) return __real_realpath(path, resolved);
    WatchdogHold hold;
    char *p = __real_realpath(path, nullptr);
    block_add(p);
    return p;
}

// The regular-expression library takes over the block it is given to compile into.
const char *__real_re_compile_pattern(const char *, size_t, re_pattern_buffer *);
const char *__wrap_re_compile_pattern(const char *pattern, size_t length,
                                      re_pattern_buffer *buffer) {
    // Compiling may move or free the block. An old address left in the record would be released
    // again after the input.
    if (in_applet()) block_remove(buffer->buffer);
    return __real_re_compile_pattern(pattern, length, buffer);
}

void *__wrap_mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
    void *p = __real_mmap(address, length, protection, flags, fd, offset);
    // Failure is MAP_FAILED, not null. The address kept is the one the kernel chose, since the one
    // asked for is only a hint without MAP_FIXED.
    if (in_applet() && p != MAP_FAILED) mappings.add({p, length});
    return p;
}
int __wrap_munmap(void *address, size_t length) {
    // Dropped before the real call, because afterwards the kernel may hand out the same range
    // again.
    if (in_applet()) mappings.remove({address, length});
    return __real_munmap(address, length);
}
} // extern "C"
