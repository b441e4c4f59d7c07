#include "xfuncs.h"

#include "messages.h"
#include "text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

void *xmalloc(size_t size) {
    void *p = malloc(size);
    // malloc may return null for size 0, which is no failure.
    if (!p && size) qv_error_msg_and_die("%s", qv_msg_memory_exhausted);
    return p;
}

void *xrealloc(void *ptr, size_t size) {
    void *p = realloc(ptr, size);
    if (!p && size) qv_error_msg_and_die("%s", qv_msg_memory_exhausted);
    return p;
}

void *xcalloc(size_t count, size_t size) {
    void *p = calloc(count, size);
    if (!p && count && size) qv_error_msg_and_die("%s", qv_msg_memory_exhausted);
    return p;
}

char *qv_xstrdup(const char *text) {
    if (!text) return nullptr;
    char *p = strdup(text);
    if (!p) qv_error_msg_and_die("%s", qv_msg_memory_exhausted);
    return p;
}

// Reserves n + 1 bytes even when text is shorter; a negative n gives an empty string.
char *qv_xstrndup(const char *text, int n) {
    if (!text) qv_error_msg_and_die("qv_xstrndup bug");
    if (n < 0) n = 0;
    char *p = static_cast<char *>(xmalloc(size_t(n) + 1));
    return safe_strncpy(p, text, size_t(n) + 1);
}

// Measured, then printed: vasprintf would cost every start one more symbol version to check.
int qv_xasprintf(char **result, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    if (n < 0) qv_perror_msg_and_die("qv_xasprintf");
    *result = static_cast<char *>(xmalloc(size_t(n) + 1));
    va_start(args, fmt);
    vsnprintf(*result, size_t(n) + 1, fmt, args);
    va_end(args);
    return n;
}

FILE *qv_xfopen(const char *path, const char *mode) {
    FILE *f = fopen(path, mode);
    if (!f) qv_perror_msg_and_die("%s", path);
    return f;
}

FILE *qv_wfopen(const char *path, const char *mode) {
    FILE *f = fopen(path, mode);
    if (!f) {
        qv_perror_msg("%s", path);
        // The error has been reported; callers find null with errno 0.
        errno = 0;
    }
    return f;
}

FILE *qv_stdin() {
    // The C library's own stream, found when first needed: naming stdin would have the
    // loader look the object up at every start of every applet.
    static FILE *stream;
    if (!stream) stream = *static_cast<FILE **>(dlsym(RTLD_DEFAULT, "stdin"));
    return stream;
}

FILE *qv_wfopen_input(const char *name) {
    if (name == qv_msg_standard_input || !*name || (name[0] == '-' && !name[1]))
        return qv_stdin();
    return qv_wfopen(name, "r");
}

int qv_fclose_nonstdin(FILE *stream) {
    if (stream == qv_stdin()) return 0;
    return fclose(stream);
}

void qv_xferror(FILE *stream, const char *name) {
    if (ferror(stream)) qv_error_msg_and_die("%s", name);
}

void qv_xferror_stdout() {
    qv_xferror(stdout, qv_msg_standard_output);
}

void qv_fflush_stdout_and_exit(int status) {
    // Run in the shell, the shell checks after the jump: it knows whether the write met a
    // broken pipe, which would have killed a process of its own before it said anything.
    if (!qv_exit_trap && qv_stdout_status(0) != 0) status = qv_default_error_retval;
    qv_exit(status);
}

int qv_vfprintf(FILE *stream, const char *fmt, va_list args) {
    int n = vfprintf(stream, fmt, args);
    // A failed write has already raised the stream's error indicator, so a later
    // qv_xferror() or ferror() sees it.
    return n;
}

int qv_printf(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = qv_vfprintf(stdout, fmt, args);
    va_end(args);
    return n;
}

size_t qv_strlen(const char *text) {
    return strlen(text);
}

hostent *xgethostbyname(const char *name) {
    // The entry lives in the library's static storage: do not free it, and copy what must outlast
    // the next lookup.
    hostent *h = gethostbyname(name);
    if (!h) qv_herror_msg_and_die("%s", name);
    return h;
}

hostent *xgethostbyname2(const char *name, int family) {
    hostent *h = gethostbyname2(name, family);
    if (!h) qv_herror_msg_and_die("%s", name);
    return h;
}

UniqueFd::~UniqueFd() {
    // After release() fd_ is -1 and the new owner does the closing.
    if (fd_ >= 0) close(fd_);
}
