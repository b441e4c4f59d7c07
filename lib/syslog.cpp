#include "lib/syslog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "lib/io.h"
#include "lib/messages.h"

const char qv_syslog_socket_path[] = "/var/log/log";

namespace {

const char *log_ident;
int log_options;
int log_facility = LOG_USER;
int log_fd = -1;

// Keeps the rule that log_fd is either a connected socket or -1; a failed connect must not leave a
// half-ready descriptor behind.
bool log_connect() {
    if (log_fd >= 0) return true;
    log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (log_fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, qv_syslog_socket_path, sizeof qv_syslog_socket_path);
    if (connect(log_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
        close(log_fd);
        log_fd = -1;
        return false;
    }
    return true;
}

} // namespace

void qv_openlog(const char *ident, int options, int facility) {
    log_ident = ident;
    log_options = options;
    if (facility != 0 && (facility & ~LOG_FACMASK) == 0) log_facility = facility;
    if (options & LOG_NDELAY) log_connect();
}

// Options and facility survive, and a later message simply connects again.
void qv_closelog() {
    if (log_fd >= 0) close(log_fd);
    log_fd = -1;
    log_ident = nullptr;
}

void qv_vsyslog(int priority, const char *fmt, va_list args) {
    int saved_errno = errno; // for %m
    // Bits outside facility and level are a caller's mistake; drop them as the C library does.
    priority &= LOG_PRIMASK | LOG_FACMASK;
    if ((priority & LOG_FACMASK) == 0) priority |= log_facility;

    // Two bytes stay free behind the message for the console copy's "\r\n".
    char buffer[2048];
    const int room = sizeof buffer - 2;
    time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    int length = snprintf(buffer, room, "<%d>", priority);
    length += static_cast<int>(strftime(buffer + length, room - length, "%h %e %T ", &local));
    const int text_start = length;
    // Without an identity, the applet's name: the C library's program name is a data
    // object that would be looked up at every start.
    const char *ident = log_ident ? log_ident : qv_applet_name;
    if (log_options & LOG_PID)
        length += snprintf(buffer + length, room - length, "%.128s[%d]: ", ident,
                           static_cast<int>(getpid()));
    else
        length += snprintf(buffer + length, room - length, "%.128s: ", ident);
    errno = saved_errno;
    int body = vsnprintf(buffer + length, room - length, fmt, args);
    if (body > 0) length += body;
    if (length >= room) length = room - 1;

    if (log_options & LOG_PERROR) {
        // The copy on standard error carries the identity and text, not priority and time.
        int end = length;
        if (end == text_start || buffer[end - 1] != '\n') buffer[end++] = '\n';
        qv_full_write(STDERR_FILENO, buffer + text_start, end - text_start);
    }

    bool sent = false;
    for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
        // A daemon restarted since the last message has a new socket: connect again once.
        if (!log_connect()) break;
        if (send(log_fd, buffer, length, MSG_NOSIGNAL) >= 0) {
            sent = true;
        } else {
            close(log_fd);
            log_fd = -1;
        }
    }
    if (!sent && (log_options & LOG_CONS)) {
        int fd = open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            buffer[length] = '\r';
            buffer[length + 1] = '\n';
            qv_full_write(fd, buffer + text_start, length + 2 - text_start);
            close(fd);
        }
    }
    errno = saved_errno;
}

void qv_syslog(int priority, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    qv_vsyslog(priority, fmt, args);
    va_end(args);
}
