// Checked wrappers: each either succeeds or ends the process with a message.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>

struct hostent;

void *xmalloc(size_t size);
void *xrealloc(void *ptr, size_t size);
void *xcalloc(size_t count, size_t size);
char *qv_xstrdup(const char *text);
char *qv_xstrndup(const char *text, int n);
int qv_xasprintf(char **result, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

FILE *qv_xfopen(const char *path, const char *mode);
FILE *qv_wfopen(const char *path, const char *mode);
// The C library's standard input stream (use it for stdin, which costs every start).
FILE *qv_stdin();
// Standard input for "-", "" or the qv_msg_standard_input pointer itself; otherwise opens path.
FILE *qv_wfopen_input(const char *name);
int qv_fclose_nonstdin(FILE *stream);
void qv_xferror(FILE *stream, const char *name);
void qv_xferror_stdout();
[[noreturn]] void qv_fflush_stdout_and_exit(int status);

int qv_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int qv_vfprintf(FILE *stream, const char *fmt, va_list args);
size_t qv_strlen(const char *text);

hostent *xgethostbyname(const char *name);
hostent *xgethostbyname2(const char *name, int family);

// A descriptor that closes itself.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// The parts of a device number, in the C library's encoding. Its own major() and minor()
// are calls when optimizing for size, each costing every start a symbol version to check.
constexpr unsigned qv_major(dev_t dev) {
    return unsigned(((dev & 0xfff00u) >> 8) | ((dev & 0xfffff00000000000u) >> 32));
}
constexpr unsigned qv_minor(dev_t dev) {
    return unsigned((dev & 0xffu) | ((dev & 0xffffff00000u) >> 12));
}
