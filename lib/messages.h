// Messages in the house form ("applet: text" on standard error), the process-wide
// failure status and the standard message texts that several applets share.
#pragma once

#include <csetjmp>
#include <cstdarg>

extern const char *qv_applet_name;
extern int qv_default_error_retval;

// An applet run inside the calling process (a shell running it without a child) ends
// through this jump instead of exit: the value is 0x100 | status, or QV_EXIT_RETRY when
// the applet met something only a process of its own would see the same way.
extern jmp_buf *qv_exit_trap;
constexpr int QV_EXIT_RETRY = 0x200;
[[noreturn]] void qv_exit(int status);

// Standard output at the end of an applet: flushes it (unless the caller did, its error
// code in `error`, 0 if it worked), and when that flush or a write before it failed,
// reports "Write Error" and makes a status of 0 qv_default_error_retval. The stream is
// left without its error flag.
int qv_stdout_status(int status, int error = -1);

extern const char qv_msg_memory_exhausted[];
extern const char qv_msg_invalid_date[];
extern const char qv_msg_write_error[];
extern const char qv_msg_can_not_create_raw_socket[];
extern const char qv_msg_perm_denied_are_you_root[];
extern const char qv_msg_standard_input[];
extern const char qv_msg_standard_output[];
extern const char qv_default_login_shell[];
extern const char qv_path_mtab_file[];

#define QV_PRINTF(f, a) __attribute__((format(printf, f, a)))

void qv_verror_msg(const char *fmt, va_list args);
void qv_vperror_msg(const char *fmt, va_list args);
void qv_vherror_msg(const char *fmt, va_list args);

void qv_error_msg(const char *fmt, ...) QV_PRINTF(1, 2);
[[noreturn]] void qv_error_msg_and_die(const char *fmt, ...) QV_PRINTF(1, 2);
void qv_perror_msg(const char *fmt, ...) QV_PRINTF(1, 2);
[[noreturn]] void qv_perror_msg_and_die(const char *fmt, ...) QV_PRINTF(1, 2);
[[noreturn]] void qv_perror_nomsg_and_die();
[[noreturn]] void qv_herror_msg_and_die(const char *fmt, ...) QV_PRINTF(1, 2);

// Reports "ignoring all arguments" (with the current error text) when count is non-zero.
void qv_warn_ignoring_args(int count);

// Prints the usage text of the running applet and exits 1. The dispatcher provides it.
[[noreturn]] void qv_show_usage();
