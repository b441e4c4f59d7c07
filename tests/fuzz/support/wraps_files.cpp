// Files: streams and directories are recorded, the files the input provides (and the
// kernel log) are served from it, nothing is opened for writing, and files are neither
// made, changed nor removed while an applet runs.
#include "runner.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace runner;

namespace {
const VirtualFile *find_virtual(const char *path) {
    if (!armed) return nullptr;
    for (size_t i = 0; i < virtual_file_count; ++i)
        if (strcmp(virtual_files[i].path, path) == 0) return &virtual_files[i];
    return nullptr;
}
} // namespace

extern "C" {
FILE *__real_fopen(const char *, const char *);
int __real_fclose(FILE *);
FILE *__real_setmntent(const char *, const char *);
int __real_endmntent(FILE *);
DIR *__real_opendir(const char *);
int __real_closedir(DIR *);
int __real_open(const char *, int, ...);
int __real_openat(int, const char *, int, ...);
int __real_close(int);
int __real_dup2(int, int);

// Streams and directories, and the files the input provides: fopen and setmntent of a
// path the target names read the input's segment instead.
static bool writes(const char *mode) {
    return strpbrk(mode, "wa+") != nullptr;
}

static FILE *open_virtual(const VirtualFile *file) {
    if (!file->data) {
        errno = ENOENT;
        return nullptr;
    }
    if (file->size == 0) return __real_fopen("/dev/null", "r");
    return fmemopen(const_cast<char *>(file->data), file->size, "r");
}

static FILE *open_stream(const char *path, const char *mode,
                         FILE *(*real)(const char *, const char *)) {
    if (!in_applet()) return real(path, mode);
    if (writes(mode)) {
        errno = EACCES;
        return nullptr;
    }
    const VirtualFile *file = find_virtual(path);
    FILE *f = file ? open_virtual(file) : real(path, mode);
    streams.add(f);
    return f;
}

FILE *__wrap_fopen(const char *path, const char *mode) {
    return open_stream(path, mode, __real_fopen);
}
FILE *__wrap_setmntent(const char *path, const char *mode) {
    return open_stream(path, mode, __real_setmntent);
}
int __wrap_fclose(FILE *f) {
    if (!in_applet()) return __real_fclose(f);
    if (f == stdin || f == stdout || f == stderr) return fflush(f); // the runner's own
    streams.remove(f);
    return __real_fclose(f);
}
int __wrap_endmntent(FILE *f) {
    if (in_applet()) streams.remove(f);
    return __real_endmntent(f);
}
DIR *__wrap_opendir(const char *path) {
    DIR *dir = __real_opendir(path);
    if (in_applet()) directories.add(dir);
    return dir;
}
int __wrap_closedir(DIR *dir) {
    if (in_applet()) directories.remove(dir);
    return __real_closedir(dir);
}

// The kernel log the input gives.
int __wrap_klogctl(int type, char *buf, int len) {
    const VirtualFile *log = find_virtual(QV_FUZZ_KERNEL_LOG);
    switch (type) {
    case 2: // read, read all, read and clear
    case 3:
    case 4: {
        if (!log || !log->data) break;
        if (len < 0) {
            errno = EINVAL;
            return -1;
        }
        size_t n = log->size < size_t(len) ? log->size : size_t(len);
        memcpy(buf, log->data, n);
        return int(n);
    }
    case 5: // clear
    case 8: // console level
        return 0;
    case 10: // buffer size
        return log && log->data ? int(log->size) : 0;
    }
    errno = EPERM;
    return -1;
}

// Descriptors: nothing is opened for writing while an applet runs, and the runner's own
// stay open.
static bool open_refused(int flags) {
    if (!armed || !(flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND))) return false;
    errno = EACCES;
    return true;
}
int __wrap_open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(args, int)) : 0;
    va_end(args);
    return open_refused(flags) ? -1 : __real_open(path, flags, mode);
}
int __wrap_openat(int dir, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(args, int)) : 0;
    va_end(args);
    return open_refused(flags) ? -1 : __real_openat(dir, path, flags, mode);
}
int __wrap_close(int fd) {
    if (kept_fd(fd)) return 0;
    return __real_close(fd);
}
int __wrap_dup2(int from, int to) {
    if (kept_fd(to)) {
        errno = EBUSY;
        return -1;
    }
    return __real_dup2(from, to);
}

// Changes to files.
QV_REFUSE(int, unlink, (const char *p), (p))
QV_REFUSE(int, rmdir, (const char *p), (p))
QV_REFUSE(int, mkdir, (const char *p, mode_t m), (p, m))
QV_REFUSE(int, rename, (const char *a, const char *b), (a, b))
QV_REFUSE(int, link, (const char *a, const char *b), (a, b))
QV_REFUSE(int, symlink, (const char *a, const char *b), (a, b))
QV_REFUSE(int, mkfifo, (const char *p, mode_t m), (p, m))
QV_REFUSE(int, mknod, (const char *p, mode_t m, dev_t d), (p, m, d))
QV_REFUSE(int, mkstemp, (char *t), (t))
QV_REFUSE(int, chmod, (const char *p, mode_t m), (p, m))
QV_REFUSE(int, chown, (const char *p, uid_t u, gid_t g), (p, u, g))
QV_REFUSE(int, lchown, (const char *p, uid_t u, gid_t g), (p, u, g))
QV_REFUSE(int, utimes, (const char *p, const timeval *t), (p, t))
} // extern "C"
