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

// A fatal error has said what went wrong and fails already; a success must not hide a
// failed write. The shell checks its in-shell applets after the jump.
void qv_exit(int status) {
    if (qv_exit_trap)
        longjmp(*qv_exit_trap, status == QV_EXIT_RETRY ? status : 0x100 | (status & 0xff));
    exit(status ? status : qv_stdout_status(0));
}

// Apart from the test in qv_stdout_status, so that a run that wrote nothing pays only that.
[[gnu::noinline]] static int check_stdout(int status, int error) {
    if (error < 0) error = fflush(stdout) ? errno : 0;
    if (!error && !ferror(stdout)) return status;
    clearerr(stdout);
    // A write that failed before left its error code to the calls after it: only the
    // flush's own is shown.
    qv_error_msg("%s%s%s", qv_msg_write_error, error ? ": " : "", error ? strerror(error) : "");
    return status ? status : qv_default_error_retval;
}

int qv_stdout_status(int status, int error) {
#ifdef __GLIBC__
    // The buffer is made at the first output: a run that wrote nothing calls no library
    // function here (the first call of one costs a start a symbol lookup).
    if (error < 0 && !stdout->_IO_buf_base) return status;
#endif
    return check_stdout(status, error);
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
