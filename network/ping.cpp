// ping: ICMP echo to one IPv4 host once a second, with every reply and the result
// reported to the diagnostics daemon (and to the entity that asked for the run).
#include "core/applets.h"

#include "hub/hub.h"
#include "lib/io.h"
#include "lib/messages.h"
#include "lib/xfuncs.h"
#include "network/icmp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Written by -l with the process id; finish() removes it again.
constexpr char PID_FILE[] = "/var/pingPid";
constexpr char LOOPBACK_FILE[] = "/var/loopback";

enum FinishCode { IN_PROGRESS, COMPLETE, SEND_FAILED, NOT_IPV4 };
constexpr char STATE_TEXTS[][28] = {"Ping_InProgress", "Complete", "Error_CannotResolveHostName",
                                    ""};

constexpr size_t STATE_SIZE = 64;
constexpr size_t HOST_SIZE = 48;

// The payload of HUB_MSG_PING_STATE_CHANGED; integers big-endian.
struct PingStateChangedBody {
    char state[STATE_SIZE];
    char host[HOST_SIZE];
    unsigned char success[4];
    unsigned char failure[4];
    unsigned char average[4];
    unsigned char minimum[4];
    unsigned char maximum[4];
    unsigned char requester[4];
};
// 64 + 48 + 6 * 4 = 136: with nothing but char arrays there is no padding, so the struct's bytes
// are the message's bytes.
static_assert(sizeof(PingStateChangedBody) == 136);

struct PingStateMessage {
    HubMsgHeader header;
    PingStateChangedBody body;
};
// hubMsg_send() is handed just the header's address, so the body has to start directly behind it.
static_assert(offsetof(PingStateMessage, body) == HUB_MSG_HEADER_SIZE);

EchoRun run;
int sock = -1;
sockaddr_in dest;
HubMsgHandle hub;
const char *host_arg;
bool quiet, loopback;
volatile sig_atomic_t pid_file; // the pid file is ours to remove
struct stat pid_file_written;   // its device and inode, as this run wrote it
int requester;

// Signals whose default ends the process: the daemon that reads the pid file stops the
// run with one, or goes away from the other end of the output pipe.
constexpr int ENDING_SIGNALS[] = {SIGHUP, SIGQUIT, SIGTERM, SIGPIPE};

void put_be32(unsigned char *out, uint32_t value) {
    uint32_t wire = htonl(value);
    memcpy(out, &wire, 4);
}

// A file that cannot be opened is skipped without a word; false then. `written`, when
// given, receives what was written to.
bool write_file(const char *path, const char *text, struct stat *written = nullptr) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    if (written) fstat(fd, written);
    qv_full_write(fd, text, strlen(text));
    close(fd);
    return true;
}

// Fills one message from the counters and sends it to WARDEN, then to the requester if there is
// one. A failed send is logged and the run goes on.
void sendEventMessage(int code, const char *host, int transmitted, int received, uint32_t tmin,
                      uint32_t tmax, uint32_t tsum) {
    log_log(7, __func__, __LINE__,
            "finish %d, ip %s, nTransmited/receive/tmin/tmax/tsum %d/%d/%d/%d/%d", code, host,
            transmitted, received, int(tmin), int(tmax), int(tsum));
    PingStateMessage msg;
    memset(&msg, 0, sizeof msg);
    msg.header.type = HUB_MSG_PING_STATE_CHANGED;
    msg.header.src = HUB_ENTITY_PING;
    msg.header.dst = HUB_ENTITY_WARDEN;
    msg.header.flags = HUB_FLAG_EVENT;
    msg.header.dataLength = sizeof msg.body;
    PingStateChangedBody &body = msg.body;
    strcpy(body.state, STATE_TEXTS[code]);
    // Cut to fit: the field must stay terminated.
    strncpy(body.host, host, HOST_SIZE - 1);
    put_be32(body.success, uint32_t(received));
    // Echoes sent but not yet answered count as failures: 4 sent and 3 received gives 1, even in a
    // progress report.
    put_be32(body.failure, uint32_t(transmitted - received));
    // Untimed runs (data below 8 bytes) never lowered the minimum.
    if (received > 0) {
        // The times are scaled down by 10: 3 replies with a tsum of 4500 give 4500 / 30 = 150. The
        // test for replies also keeps the divisor from being 0; without replies the three fields
        // stay 0 from the memset.
        put_be32(body.average, tsum / (uint32_t(received) * 10));
        put_be32(body.minimum, tmin <= tmax ? tmin / 10 : 0);
        put_be32(body.maximum, tmax / 10);
    }
    put_be32(body.requester, uint32_t(requester));

    int r = hubMsg_send(hub, &msg.header);
    if (r)
        log_log(3, __func__, __LINE__,
                "could not send out HUB_MSG_PING_STATE_CHANGED to WARDEN, ret=%d", r);
    else
        log_log(5, __func__, __LINE__, "sent out HUB_MSG_PING_STATE_CHANGED (finish=%d) to WARDEN",
                code);
    // Without -t the requester is 0 and no second copy goes out; otherwise the same message is
    // reused with another destination.
    if (!requester) return;
    msg.header.dst = uint32_t(requester);
    r = hubMsg_send(hub, &msg.header);
    if (r)
        log_log(3, __func__, __LINE__,
                "could not send out HUB_MSG_PING_STATE_CHANGED to requestId %d, ret=%d", requester,
                r);
    else
        log_log(5, __func__, __LINE__,
                "sent out HUB_MSG_PING_STATE_CHANGED (finish=%d) to requesterId %d", code,
                requester);
}

// Only the file this run wrote goes, still the user's own, and only with the real user id:
// a set-user-ID run must never remove a file with its privilege, nor another's file that
// took the name. Safe in a signal handler.
void remove_pid_file() {
    // Static, so that no stack guard is paid for it; a handler that interrupts this call
    // ends the process, so the buffer is never shared.
    static struct stat now;
    uid_t uid = getuid();
    if (pid_file && lstat(PID_FILE, &now) == 0 && now.st_dev == pid_file_written.st_dev &&
        now.st_ino == pid_file_written.st_ino && now.st_uid == uid && geteuid() == uid)
        unlink(PID_FILE);
    pid_file = 0;
}

// Ends the process as the signal would have, without leaving the pid file behind.
void end_by_signal(int number) {
    remove_pid_file();
    signal(number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, number);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(number);
}

// Every way out of the program, the fatal errors included, removes the pid file.
void keep_pid_file_until_exit() {
    if (pid_file) return;
    pid_file = 1;
    atexit(remove_pid_file);
    for (int number : ENDING_SIGNALS) {
        struct sigaction old;
        // A signal ignored by whoever started us stays ignored.
        if (sigaction(number, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            signal(number, end_by_signal);
    }
}

void logStat(int code) {
    log_log(7, __func__, __LINE__, "^^^^^^^^^^^^^^^^^HUB: finish %d ^^^^^^^^^^^^^^^^", code);
    sendEventMessage(code, run.hostname, run.ntransmitted, run.nreceived, run.tmin, run.tmax,
                     run.tsum);
}

[[noreturn]] void finish(int) {
    signal(SIGINT, SIG_IGN);
    if (loopback)
        write_file(LOOPBACK_FILE, run.nreceived > 0 ? "yes\n" : "no\n");
    else
        echo_print_statistics(run);
    logStat(COMPLETE);
    log_log(7, __func__, __LINE__, "ping argv %s done", host_arg);
    remove_pid_file();
    qv_fflush_stdout_and_exit(run.nreceived > 0 ? 0 : 1);
}

// Sends one request, then hands itself and finish() to echo_schedule(), which sets up the next
// step. ping_run() makes the first call directly, and a send that fails or falls short ends the
// program.
void sendping(int) {
    size_t length = echo_build_request(run, 8, true);
    ssize_t sent =
        sendto(sock, run.packet, length, 0, reinterpret_cast<sockaddr *>(&dest), sizeof dest);
    if (sent < 0) {
        int failure = errno; // the report and the log may change it
        if (loopback) {
            log_log(3, __func__, __LINE__, "Fail to do the loopback..");
            // This exit does not pass through finish(), so the loopback result has to be written
            // here.
            write_file(LOOPBACK_FILE, "no\n");
        }
        logStat(SEND_FAILED);
        errno = failure;
        qv_perror_msg_and_die("sendto");
    }
    if (size_t(sent) != length) {
        logStat(SEND_FAILED);
        qv_error_msg_and_die("ping wrote %d chars; %d expected", int(sent), int(length));
    }
    echo_schedule(run, sendping, finish);
}

[[noreturn]] void ping_run() {
    sock = create_icmp_socket();
    hostent *h = xgethostbyname(host_arg);
    // gethostbyname-style results live in storage that a later lookup may overwrite, hence the
    // copy. It is made before the family check because logStat() reports run.hostname.
    run.hostname = qv_xstrdup(h->h_name);
    if (h->h_addrtype != AF_INET) {
        logStat(NOT_IPV4);
        qv_error_msg_and_die("unknown address type; only AF_INET is currently supported.");
    }
    dest.sin_family = AF_INET;
    memcpy(&dest.sin_addr, h->h_addr_list[0], sizeof dest.sin_addr);
    int on = 1;
    // Without this option the kernel refuses to send to a broadcast address.
    setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    int rcvbuf = 49152;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    unsigned char *buffer = echo_buffers(run);
    if (!loopback) {
        printf("PING %s (%s): %d data bytes\n", run.hostname, inet_ntoa(dest.sin_addr),
               run.datalen);
        fflush(stdout);
    }

    // From here on the held-back signals get in just around recvfrom(), so no handler changes run
    // while a reply is being counted or printed. The first sendping() also runs with them blocked.
    echo_block_signals();
    echo_set_handler(SIGINT, finish);
    sendping(0);
    for (;;) {
        sockaddr_in from;
        socklen_t from_length = sizeof from;
        echo_unblock_signals();
        ssize_t n = recvfrom(sock, buffer, size_t(run.datalen + ECHO_RECEIVE_EXTRA), 0,
                             reinterpret_cast<sockaddr *>(&from), &from_length);
        // Blocking the signals may change errno, so it is saved first.
        int failure = errno;
        echo_block_signals();
        if (n < 0) {
            errno = failure;
            // EINTR is the normal outcome when a handler, such as the one sending the next
            // request, ran during the wait.
            if (failure != EINTR) qv_perror_msg("recvfrom");
            continue;
        }
        timeval arrival;
        gettimeofday(&arrival, nullptr);
        EchoReply reply =
            echo_receive_v4(run, buffer, size_t(n), inet_ntoa(from.sin_addr), arrival);
        if (reply.kind == EchoKind::REPLY) {
            // A run with the default count of 4 and four replies sends four progress reports and
            // then one Complete, each of them twice when -t names a requester.
            logStat(IN_PROGRESS);
            if (!quiet) echo_print_reply(stdout, reply);
        } else if (reply.kind == EchoKind::WARNING) {
            echo_warn(reply);
        }
        // A count of 0 or less sets no limit here, and the loop goes on until a signal ends the
        // run.
        if (run.count > 0 && run.nreceived >= run.count) finish(0);
    }
}

} // namespace

int ping_main(int argc, char **argv) {
    run.count = 4;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] != '-') {
            host_arg = arg;
            break;
        }
        // One letter per argument; what follows it is ignored.
        switch (arg[1]) {
        case 'b': loopback = true; break;
        case 'c': run.count = atoi(echo_option_value(argc, argv, i)); break;
        case 'l': {
            char text[16];
            snprintf(text, sizeof text, "%d\n", int(getpid()));
            // A file that could not be written is not this run's to remove.
            if (write_file(PID_FILE, text, &pid_file_written)) keep_pid_file_until_exit();
            break;
        }
        case 'q': quiet = true; break;
        case 's':
            run.datalen = echo_data_size(echo_option_value(argc, argv, i), ICMP_MAX_DATA);
            break;
        case 't': requester = atoi(echo_option_value(argc, argv, i)); break;
        default: qv_show_usage();
        }
    }
    if (!host_arg) qv_show_usage();

    hubLog_init(HUB_ENTITY_PING);
    hubLog_setLevel(3);
    hubMsg_init(HUB_ENTITY_PING, &hub);
    log_log(7, __func__, __LINE__, "starting ping argv %s", host_arg);
    run.ident = uint16_t(getpid());
    ping_run();
}
