/*
 * Checks reads that obey the idle limit in TMOUT, a copy that ignores it, and complete writes and
 * device opening. A SlowPipe child stays silent for a set time and then writes, so the delay
 * relative to TMOUT decides the outcome. TMOUT has to be set before the read.
 */
#include "lib/filetree.h"
#include "lib/io.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// A pipe whose writer sends `text` after `delay_ms` of silence, from a child process.
struct SlowPipe {
    int fds[2];
    pid_t writer;
    SlowPipe(int delay_ms, const char *text) {
        if (pipe(fds) != 0) abort();
        writer = fork();
        if (writer == 0) {
            close(fds[0]);
            usleep(useconds_t(delay_ms) * 1000);
            // _exit leaves without flushing stdio buffers or running exit handlers inherited from
            // the test process.
            if (write(fds[1], text, strlen(text)) < 0) _exit(1);
            _exit(0);
        }
        // While this process held the write end open, a reader would never see the end of input.
        close(fds[1]);
    }
    ~SlowPipe() {
        close(fds[0]);
        // Reaps the child, which can take as long as the rest of its delay.
        waitpid(writer, nullptr, 0);
    }
};
} // namespace

TEST(IdleRead, CopyWaitsPastTheShellsIdleLimit) {
    setenv("TMOUT", "1", 1);
    // 2.5 seconds of silence outlast the limit of 1, so a copy that obeyed it would end early
    // instead of returning 9 bytes.
    SlowPipe slow(2500, "late data");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    EXPECT_EQ(qv_copyfd_eof(slow.fds[0], out[1]), 9);
    char buf[16] = {};
    EXPECT_EQ(read(out[0], buf, sizeof buf), 9);
    EXPECT_STREQ(buf, "late data");
    close(out[0]);
    close(out[1]);
    unsetenv("TMOUT");
}

// Reaching the limit ends the process with status 0. If the read returned, the block would finish
// without exiting and the test would fail.
TEST(IdleReadDeathTest, ShellInputEndsAfterTheLimit) {
    EXPECT_EXIT(
        {
            setenv("TMOUT", "1", 1);
            SlowPipe slow(3000, "x");
            char c;
            safe_read_idle(slow.fds[0], &c, 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(IdleRead, InputWithinTheLimitIsReturned) {
    setenv("TMOUT", "2", 1);
    SlowPipe slow(200, "abc");
    char buf[8];
    EXPECT_EQ(safe_read_idle(slow.fds[0], buf, sizeof buf), 3);
    unsetenv("TMOUT");
}

TEST(IdleRead, ZeroNegativeOrTextMeansNoLimit) {
    for (const char *value : {"0", "-1", "abc"}) {
        setenv("TMOUT", value, 1);
        // The delay exceeds one second, so a value wrongly taken as a limit of 1 would end the
        // process.
        SlowPipe slow(1200, "y");
        char c = 0;
        EXPECT_EQ(safe_read_idle(slow.fds[0], &c, 1), 1) << value;
        EXPECT_EQ(c, 'y');
    }
    unsetenv("TMOUT");
}

TEST(FullWrite, WritesEverythingOrFails) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(qv_full_write(p[1], "hello", 5), 5);
    close(p[0]);
    // By default, writing to a pipe without a reader kills the process. With the signal ignored,
    // the write fails and the error can be returned.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_LT(qv_full_write(p[1], "x", 1), 0);
    close(p[1]);
    EXPECT_LT(device_open("/nonexistent/device", 0), 0);
    int fd = device_open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    // Even if the open itself avoids blocking, the descriptor handed back must be in blocking
    // mode.
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    close(fd);
}
