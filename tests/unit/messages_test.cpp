#include "lib/messages.h"
#include "lib/xfuncs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {
struct AppletName {
    AppletName() { qv_applet_name = "demo"; }
    ~AppletName() { qv_applet_name = "quiver"; }
};
} // namespace

TEST(Messages, HouseForm) {
    AppletName name;
    CaptureStderr();
    qv_error_msg("unable to open `%s'", "x");
    // The perror forms take their text from errno, so it is set directly before each call; other
    // library calls could change it.
    errno = ENOENT;
    qv_perror_msg("%s", "file");
    errno = EACCES;
    // An empty format and a null one both drop the middle part, leaving the prefix and the error
    // text.
    qv_perror_msg("");
    errno = ENOENT;
    qv_perror_msg(nullptr);
    errno = EPERM;
    // A count of 0 prints nothing, which is why six calls give five lines. The call with 2 adds
    // the text for errno.
    qv_warn_ignoring_args(0);
    qv_warn_ignoring_args(2);
    EXPECT_EQ(GetCapturedStderr(), "demo: unable to open `x'\n"
                                   "demo: file: No such file or directory\n"
                                   "demo: Permission denied\n"
                                   "demo: No such file or directory\n"
                                   "demo: ignoring all arguments: Operation not permitted\n");
}

TEST(MessagesDeathTest, DieFormsUseTheDefaultStatus) {
    AppletName name;
    EXPECT_EXIT(qv_error_msg_and_die("bad %d", 7), testing::ExitedWithCode(1), "^demo: bad 7\n$");
    EXPECT_EXIT(
        {
            errno = ENOENT;
            qv_perror_nomsg_and_die();
        },
        testing::ExitedWithCode(1), "^demo: No such file or directory\n$");
    // The changed default status is used for this exit only, as the assignment happens in the
    // child.
    EXPECT_EXIT(
        {
            qv_default_error_retval = 2;
            errno = EIO;
            qv_perror_msg_and_die("dev");
        },
        testing::ExitedWithCode(2), "^demo: dev: Input/output error\n$");
    // The .invalid domain is reserved and never resolves. The reason depends on the resolver, so
    // the pattern accepts any text there.
    EXPECT_EXIT(xgethostbyname("no-such-host.invalid"), testing::ExitedWithCode(1),
                "^demo: no-such-host.invalid: .+\n$");
}

TEST(Wrappers, AllocationAndStrings) {
    void *p = xmalloc(0); // may be null; must not end the process
    free(p);
    EXPECT_EQ(qv_xstrdup(nullptr), nullptr);
    char *s = qv_xstrndup("abcdef", 3);
    EXPECT_STREQ(s, "abc");
    free(s);
    char *f;
    // The result is the length without the terminating NUL, and the caller frees the string.
    EXPECT_EQ(qv_xasprintf(&f, "%s-%d", "a", 5), 3);
    EXPECT_STREQ(f, "a-5");
    free(f);
}

TEST(WrappersDeathTest, Failures) {
    AppletName name;
    EXPECT_EXIT(qv_xstrndup(nullptr, 3), testing::ExitedWithCode(1), "demo: qv_xstrndup bug");
    EXPECT_EXIT(qv_xfopen("/nonexistent/x", "r"), testing::ExitedWithCode(1),
                "^demo: /nonexistent/x: No such file or directory\n$");
    EXPECT_EXIT(xmalloc(size_t(-1) / 2), testing::ExitedWithCode(1), "demo: memory exhausted");
    EXPECT_EXIT(
        {
            if (!freopen("/dev/full", "w", stdout)) abort();
            fputs("lost", stdout);
            qv_fflush_stdout_and_exit(0);
        },
        testing::ExitedWithCode(1), "^demo: Write Error: No space left on device\n$");
}

// The end of an applet's output: a failure turns success into the default status, keeps any
// other, and is reported once; the stream is left without its error flag.
TEST(WrappersDeathTest, StandardOutputAtTheEnd) {
    AppletName name;
    EXPECT_EXIT(
        {
            if (!freopen("/dev/full", "w", stdout)) abort();
            fputs("lost", stdout);
            int status = qv_stdout_status(0);
            exit(ferror(stdout) ? 99 : status);
        },
        testing::ExitedWithCode(1), "^demo: Write Error: No space left on device\n$");
    // A write that failed before: its error code is gone by the end, so none is shown.
    EXPECT_EXIT(
        {
            if (!freopen("/dev/full", "w", stdout)) abort();
            fputs("lost", stdout);
            fflush(stdout);
            errno = ENOENT;
            exit(qv_stdout_status(3));
        },
        testing::ExitedWithCode(3), "^demo: Write Error\n$");
    EXPECT_EXIT(
        {
            qv_default_error_retval = 2;
            exit(qv_stdout_status(0, EIO) + qv_stdout_status(0));
        },
        testing::ExitedWithCode(2), "^demo: Write Error: Input/output error\n$");
}

TEST(Wrappers, InputByName) {
    AppletName name;
    // The standard input text is recognised by its address, not its content.
    EXPECT_EQ(qv_wfopen_input(qv_msg_standard_input), stdin);
    EXPECT_EQ(qv_wfopen_input("-"), stdin);
    EXPECT_EQ(qv_wfopen_input(""), stdin);
    // The same text at another address names a file.
    std::string copy = qv_msg_standard_input;
    CaptureStderr();
    EXPECT_EQ(qv_wfopen_input(copy.c_str()), nullptr);
    // The failure has already been reported, and errno is left at 0.
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(GetCapturedStderr(), "demo: standard input: No such file or directory\n");
    EXPECT_EQ(qv_fclose_nonstdin(stdin), 0);
}
