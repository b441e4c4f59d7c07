// klogd: copies the kernel's messages into the system log, one syslog call per line.
#include "core/applets.h"

#include "lib/getopt.h"
#include "lib/messages.h"
#include "lib/syslog.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/klog.h>
#include <unistd.h>

namespace {

// The kernel log call's actions.
constexpr int KLOG_CLOSE = 0;
constexpr int KLOG_OPEN = 1;
constexpr int KLOG_READ = 2;
constexpr int KLOG_CONSOLE_ON = 7;
constexpr int KLOG_CONSOLE_LEVEL = 8;
constexpr int READ_SIZE = 4096;

// The handler ends the daemon at once only while the main flow waits in the kernel read,
// where it holds no lock of the C library; anywhere else it leaves a note that the loop
// acts on before its next read.
volatile sig_atomic_t in_read, quit_requested;

[[noreturn]] void klogd_exit() {
    klogctl(KLOG_CONSOLE_ON, nullptr, 0);
    klogctl(KLOG_CLOSE, nullptr, 0);
    qv_syslog(LOG_NOTICE, "Kernel log daemon exiting.");
    exit(0);
}

void on_quit(int) {
    quit_requested = 1;
    if (in_read) klogd_exit();
}

// Level of the line being read; it carries over into the next read until a newline.
int level = LOG_INFO;

void log_lines(char *buf, int n) {
    char *start = buf;
    char last = '\0';
    for (int i = 0; i < n; ++i) {
        if (last == '\0' && buf[i] == '<') {
            int value = 0;
            while (++i < n && buf[i] >= '0' && buf[i] <= '9')
                if (value < 1024) value = value * 10 + (buf[i] - '0');
            level = value;
            if (i < n && buf[i] == '>') ++i;
            start = buf + i;
            if (i >= n) break;
        }
        if (buf[i] == '\n') {
            buf[i] = '\0';
            qv_syslog(level, "%s", start);
            start = buf + i + 1;
            level = LOG_INFO;
            last = '\0';
        } else {
            last = buf[i];
        }
    }
}

} // namespace

int klogd_main(int argc, char **argv) {
    int console_level = -1;
    bool foreground = false;
    int c;
    while ((c = qv_getopt(argc, argv, "c:n")) > 0) {
        switch (c) {
        case 'c':
            if (qv_optarg[0] < '1' || qv_optarg[0] > '8' || qv_optarg[1] != '\0') qv_show_usage();
            console_level = qv_optarg[0] - '0';
            break;
        case 'n': foreground = true; break;
        default: qv_show_usage();
        }
    }
    if (!foreground && daemon(0, 1) < 0) qv_perror_msg_and_die("daemon");

    qv_openlog("kernel", 0, LOG_KERN);
    struct sigaction action {};
    action.sa_handler = on_quit;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGHUP, SIG_IGN);

    klogctl(KLOG_OPEN, nullptr, 0);
    // Without -c the level is out of range: the kernel refuses it and the console keeps its own.
    klogctl(KLOG_CONSOLE_LEVEL, nullptr, console_level > 0 ? console_level : 255);
    qv_syslog(LOG_NOTICE, "klogd started: Quiver v1.00 (2010.04.07-11:35+0000)");

    static char buf[READ_SIZE];
    for (;;) {
        memset(buf, 0, sizeof buf);
        in_read = 1;
        if (quit_requested) klogd_exit();
        int n = klogctl(KLOG_READ, buf, READ_SIZE);
        in_read = 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            qv_syslog(LOG_ERR, "klogd: Error return from sys_sycall: %d - %m.\n", errno);
            exit(1);
        }
        log_lines(buf, n);
    }
}
