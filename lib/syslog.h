// The program's own syslog client: the same calls and datagram framing as the C
// library's (openlog, syslog, closelog; "<PRI>Mmm dd hh:mm:ss ident[pid]: text"), but
// always delivered to the log socket "/var/log/log", wherever the host's C library
// would send it. Option bits and priorities are the <syslog.h> ones.
#pragma once

#include <cstdarg>
#include <syslog.h>

extern const char qv_syslog_socket_path[];

// Remembers ident (kept as a pointer, as the C library does), options and the default
// facility. A facility of 0 or with bits outside LOG_FACMASK keeps the previous one.
void qv_openlog(const char *ident, int options, int facility);
// Formats the message (printf rules, %m included) and sends it as one datagram; a
// priority without a facility gets the default one. LOG_PERROR also copies it to
// standard error, LOG_CONS to "/dev/console" when the socket cannot take it.
void qv_syslog(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void qv_vsyslog(int priority, const char *fmt, va_list args);
void qv_closelog();
