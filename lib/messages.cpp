/*
 * Formats messages for standard error and ends the applet when asked to. The variadic functions
 * pass their arguments to the va_list versions, which share one prefix routine; those that die
 * then leave through qv_exit with the process-wide failure status. qv_exit either jumps back to a
 * caller in the same process or really exits.
 */
#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>

const char *qv_applet_name = "quiver";
int qv_default_error_retval = 1;
// While this is not null, the function that called setjmp on the buffer must still be running.
jmp_buf *qv_exit_trap;

void qv_exit(int status) {
    if (qv_exit_trap)
        longjmp(*qv_exit_trap, status == QV_EXIT_RETRY ? status : 0x100 | (status & 0xff));
    exit(status);
}

const char qv_msg_memory_exhausted[] = "memory exhausted";
const char qv_msg_invalid_date[] = "invalid date `%s'";
const char qv_msg_write_error[] = "Write Error";
const char qv_msg_can_not_create_raw_socket[] = "can`t create raw socket";
const char qv_msg_perm_denied_are_you_root[] = "permission denied. (are you root?)";
const char qv_msg_standard_input[] = "standard input";
const char qv_msg_standard_output[] = "standard output";
const char qv_default_login_shell[] = "-/bin/sh";
const char qv_path_mtab_file[] = "/proc/mounts";

// Flushes standard output first, so that earlier output appears before the message. Adds no
// newline; the callers do that.
void qv_verror_msg(const char *fmt, va_list args) {
    fflush(stdout);
    fprintf(stderr, "%s: ", qv_applet_name);
    vfprintf(stderr, fmt, args);
}

void qv_vperror_msg(const char *fmt, va_list args) {
    int saved = errno; // flushing stdout may change errno
    if (!fmt) fmt = "";
    qv_verror_msg(fmt, args);
    // An empty format leaves out the separator, which gives "applet: error text".
    fprintf(stderr, "%s%s\n", *fmt ? ": " : "", strerror(saved));
}

void qv_vherror_msg(const char *fmt, va_list args) {
    if (!fmt) fmt = "";
    qv_verror_msg(fmt, args);
    if (*fmt) fputs(": ", stderr);
    fprintf(stderr, "%s\n", hstrerror(h_errno));
}

void qv_error_msg(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    qv_verror_msg(fmt, args);
    va_end(args);
    fputc('\n', stderr);
}

void qv_error_msg_and_die(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    qv_verror_msg(fmt, args);
    va_end(args);
    fputc('\n', stderr);
    qv_exit(qv_default_error_retval);
}

void qv_perror_msg(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    qv_vperror_msg(fmt, args);
    va_end(args);
}

void qv_perror_msg_and_die(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    qv_vperror_msg(fmt, args);
    va_end(args);
    qv_exit(qv_default_error_retval);
}

void qv_perror_nomsg_and_die() {
    // Taken before fflush, which may change errno.
    int saved = errno;
    fflush(stdout);
    fprintf(stderr, "%s: %s\n", qv_applet_name, strerror(saved));
    qv_exit(qv_default_error_retval);
}

void qv_herror_msg_and_die(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    qv_vherror_msg(fmt, args);
    va_end(args);
    qv_exit(qv_default_error_retval);
}

void qv_warn_ignoring_args(int count) {
    if (count) qv_perror_msg("ignoring all arguments");
}
