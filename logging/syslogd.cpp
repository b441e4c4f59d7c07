// syslogd: receives messages on the local datagram socket and writes them, labelled and
// time-stamped, to the log file or the shared-memory ring, and/or forwards them over UDP.
#include "core/applets.h"

#include "lib/io.h"
#include "lib/getopt.h"
#include "lib/messages.h"
#include "lib/numbers.h"
#include "lib/xfuncs.h"
#include "logging/lognames.h"
#include "logging/logparse.h"
#include "logging/logring.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char SOCKET_PATH[] = "/var/log/log";
const char BOARD_STARTED[] = "CRV7000  started: Quiver v1.00 (2010.04.07-11:35+0000)";
constexpr int MAX_DATAGRAM = 1024;
// Datagrams taken from the socket before their lines go out in one write (or under one
// hold of the ring's writer semaphore).
constexpr int BATCH_DATAGRAMS = 64;

int mark_interval = 3600;
const char *log_file_path = "/var/log/messages";
char *remote_host;
int remote_port = 514;
bool foreground, remote_enabled, local_enabled, ring_enabled;
int ring_size = RING_DEFAULT_SIZE;
int local_level = -1, remote_level = -1;

char host_name[64];
char level_label[20];
char socket_path[PATH_MAX];
int remote_fd = -1;
sockaddr_in remote_address;
int ring_shmid = -1;
LogRing *ring;
int ring_semid = -1;

// Lines of the current batch for the file, and whether the ring's writer mark is held.
char pending[16384];
size_t pending_length;
bool ring_held;

// The handlers only note the signal; the main loop does the work between messages, so a
// MARK line or the exit message never interrupts a write in progress (signals are
// blocked everywhere but in the wait for the socket).
volatile sig_atomic_t mark_due, quit_due;

void on_alarm(int) {
    mark_due = 1;
}
void on_quit(int) {
    quit_due = 1;
}

void write_file(const char *text, size_t length) {
    int fd = device_open(log_file_path, O_WRONLY | O_CREAT | O_APPEND | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0;
        lock.l_len = 1;
        fcntl(fd, F_SETLKW, &lock);
        qv_full_write(fd, text, length);
        lock.l_type = F_UNLCK;
        fcntl(fd, F_SETLKW, &lock);
        close(fd);
        return;
    }
    fd = device_open("/dev/console", O_WRONLY | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        qv_full_write(fd, text, length);
        close(fd);
        return;
    }
    fprintf(stderr, "Bummer, can't print: %.*s", int(length), text);
    fflush(stderr);
}

// Ends a batch: releases the ring or writes the collected lines.
void flush_output() {
    if (ring_held) {
        ring_held = false;
        if (ring_writer_up(ring_semid) < 0) qv_perror_msg_and_die("semop[SMwup]");
    }
    if (pending_length > 0) write_file(pending, pending_length);
    pending_length = 0;
}

void syslogd_emit(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void syslogd_emit(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    if (ring) {
        char line[1024];
        vsnprintf(line, 1023, fmt, args); // at most 1022 characters
        if (!ring_held) {
            if (ring_writer_down(ring_semid) < 0) qv_perror_msg_and_die("semop[SMwdn]");
            ring_held = true;
        }
        ring_append(ring, line);
    } else {
        va_list again;
        va_copy(again, args);
        size_t room = sizeof pending - pending_length;
        int n = vsnprintf(pending + pending_length, room, fmt, args);
        if (n >= 0 && size_t(n) >= room) {
            // Lines are far shorter than the buffer: after a flush the line fits.
            write_file(pending, pending_length);
            n = vsnprintf(pending, sizeof pending, fmt, again);
            pending_length = 0;
        }
        va_end(again);
        if (n > 0) pending_length += size_t(n);
    }
    va_end(args);
}

const char *name_of(const LogName *table, int value) {
    for (; table->name[0]; ++table)
        if (table->value == value) return table->name;
    return nullptr;
}

void remote_open() {
    memset(&remote_address, 0, sizeof remote_address);
    remote_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (remote_fd < 0) {
        if (!local_enabled && !ring_enabled) qv_error_msg_and_die("cannot create socket");
        qv_perror_msg("cannot create socket");
    }
    remote_address.sin_family = AF_INET;
    // A numeric address takes no lookup: the resolver would read its files and keep its
    // state in the daemon for good.
    if (!inet_aton(remote_host, &remote_address.sin_addr)) {
        hostent *host = xgethostbyname(remote_host);
        memcpy(&remote_address.sin_addr, host->h_addr_list[0], sizeof remote_address.sin_addr);
    }
    remote_address.sin_port = htons(uint16_t(remote_port));
}

void forward(int priority, const char *text) {
    if (remote_fd < 0) remote_open();
    if (remote_fd < 0) return;
    char datagram[MAX_DATAGRAM + 1];
    int n = snprintf(datagram, sizeof datagram, "<%d> %s", priority, text);
    if (n > MAX_DATAGRAM) n = MAX_DATAGRAM;
    for (unsigned pause = 1;
         sendto(remote_fd, datagram, size_t(n), MSG_NOSIGNAL,
                reinterpret_cast<sockaddr *>(&remote_address), sizeof remote_address) < 0 &&
         errno == EINTR;
         pause *= 2)
        sleep(pause);
}

bool has_timestamp(const char *text, size_t length) {
    return length >= 16 && text[3] == ' ' && text[6] == ' ' && text[9] == ':' && text[12] == ':' &&
           text[15] == ' ';
}

void syslogd_log(int priority, const char *text) {
    bool write_local = true;
    if (priority != 0) {
        const char *facility = name_of(facilitynames, priority & 0x3F8);
        const char *level_name = name_of(prioritynames, priority & 7);
        if (facility && level_name)
            snprintf(level_label, sizeof level_label, "%s.%s", facility, level_name);
        else
            snprintf(level_label, sizeof level_label, "<%d>", priority);
        const int level = priority & 7;
        if (level > local_level) {
            if (level > remote_level) return;
            write_local = false;
        }
    }

    char stamp[16];
    const char *body = text;
    if (has_timestamp(text, strlen(text))) {
        memcpy(stamp, text, 15);
        body = text + 16;
    } else {
        time_t now = time(nullptr);
        memcpy(stamp, ctime(&now) + 4, 15);
    }
    stamp[15] = '\0';

    if (remote_enabled) forward(priority, body);
    if ((local_enabled || ring_enabled) && write_local) {
        const int count =
            int(strlen(stamp) + strlen(host_name) + strlen(level_label) + strlen(body) + 9);
        syslogd_emit("%s %s %s %s %3i\n", stamp, host_name, level_label, body, count);
    }
}

// A segment under the key that another size, mode or owner left behind is replaced:
// readers attach read-only, and nobody but the daemon may write the lines they show.
int ring_segment() {
    int id = shmget(ring_key, size_t(ring_size), IPC_CREAT | 0644);
    shmid_ds info;
    if (id >= 0 && shmctl(id, IPC_STAT, &info) == 0 && info.shm_perm.uid == geteuid() &&
        info.shm_perm.cuid == geteuid() && (info.shm_perm.mode & 0777) == 0644)
        return id;
    int old = id >= 0 ? id : shmget(ring_key, 0, 0);
    if (old >= 0) shmctl(old, IPC_RMID, nullptr);
    return shmget(ring_key, size_t(ring_size), IPC_CREAT | IPC_EXCL | 0644);
}

void ring_create() {
    if (ring) {
        puts("Buffer already allocated just grab the semaphore?");
        return;
    }
    ring_shmid = ring_segment();
    if (ring_shmid < 0) qv_perror_msg_and_die("shmget");
    void *address = shmat(ring_shmid, nullptr, 0);
    if (address == reinterpret_cast<void *>(-1)) qv_perror_msg_and_die("shmat");
    ring = static_cast<LogRing *>(address);
    // A daemon killed and started again (init respawns it) goes on with the lines it had
    // stored; a new segment is all zeros and gets an empty ring.
    if (!ring_is_whole(ring, ring_size)) ring_init(ring, ring_size);
    // Readers count themselves in and out, so the set stays open to them.
    ring_semid = semget(ring_key, 2, IPC_CREAT | IPC_EXCL | 0777);
    if (ring_semid < 0 && errno == EEXIST) ring_semid = semget(ring_key, 2, 0);
    if (ring_semid < 0) qv_perror_msg_and_die("semget");
}

void ring_destroy() {
    puts("Exiting Syslogd!");
    if (ring_shmid >= 0) {
        if (ring) shmdt(ring);
        shmctl(ring_shmid, IPC_RMID, nullptr);
    }
    if (ring_semid >= 0) semctl(ring_semid, 0, IPC_RMID);
}

[[noreturn]] void syslogd_quit() {
    syslogd_log(40, "System log daemon exiting.");
    flush_output();
    unlink(socket_path);
    char pid_file[64];
    snprintf(pid_file, sizeof pid_file, "%s%s.pid", "/var/run/", "syslogd");
    unlink(pid_file);
    ring_destroy();
    qv_fflush_stdout_and_exit(1);
}

void mark_tick() {
    if (mark_interval <= 0) return;
    syslogd_log(46, "-- MARK --");
    alarm(unsigned(mark_interval));
}

int open_socket() {
    // A path that does not resolve yet (no old socket) is bound as it is.
    if (realpath(SOCKET_PATH, socket_path))
        unlink(socket_path);
    else
        memcpy(socket_path, SOCKET_PATH, sizeof SOCKET_PATH);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) qv_error_msg_and_die("Couldn't get file descriptor for socket %s", SOCKET_PATH);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = strlen(socket_path);
    if (length >= sizeof address.sun_path)
        qv_error_msg_and_die("Could not connect to socket %s", SOCKET_PATH);
    memcpy(address.sun_path, socket_path, length);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address),
             socklen_t(sizeof address.sun_family + length)) < 0)
        qv_error_msg_and_die("Could not connect to socket %s", SOCKET_PATH);
    if (chmod(socket_path, 0666) < 0)
        qv_error_msg_and_die("Could not set permission on %s", SOCKET_PATH);
    return fd;
}

void parse_options(int argc, char **argv) {
    int c;
    // -C takes its size only when attached (-C64): the plain -C of old start-up scripts
    // must not swallow the next option.
    while ((c = qv_getopt(argc, argv, "m:nO:s:Sb:R:l:r:LC::")) > 0) {
        switch (c) {
        case 'm': mark_interval = atoi(qv_optarg) * 60; break;
        case 'n': foreground = true; break;
        case 'O': log_file_path = qv_optarg; break;
        case 'R': {
            remote_host = qv_xstrdup(qv_optarg);
            if (char *colon = strchr(remote_host, ':')) {
                *colon = '\0';
                remote_port = atoi(colon + 1);
            }
            remote_enabled = true;
            break;
        }
        case 'L': local_enabled = true; break;
        case 'S': break;
        case 'C':
            ring_enabled = true;
            if (qv_optarg) {
                int kib = int(qv_xgetularg10_bnd(qv_optarg, 0, INT_MAX / 1024));
                if (kib >= 4) ring_size = kib * 1024;
            }
            break;
        case 'l': local_level = atoi(qv_optarg); break;
        case 'r': remote_level = atoi(qv_optarg); break;
        default: qv_show_usage();
        }
    }
    if (!remote_enabled) local_enabled = true;
}

} // namespace

int syslogd_main(int argc, char **argv) {
    parse_options(argc, argv);
    gethostname(host_name, sizeof host_name - 1);
    if (char *dot = strchr(host_name, '.')) *dot = '\0';
    umask(0);
    if (!foreground && daemon(0, 1) < 0) qv_perror_msg_and_die("daemon");

    // The terminating signals and the alarm get through only while the loop waits.
    constexpr int noted_signals[] = {SIGALRM, SIGINT, SIGTERM, SIGQUIT};
    sigset_t noted, waiting;
    sigemptyset(&noted);
    for (int sig : noted_signals) sigaddset(&noted, sig);
    sigprocmask(SIG_BLOCK, &noted, &waiting);
    for (int sig : noted_signals) sigdelset(&waiting, sig);
    struct sigaction action {};
    action.sa_handler = on_quit;
    for (int sig : noted_signals) sigaction(sig, &action, nullptr);
    action.sa_handler = on_alarm;
    sigaction(SIGALRM, &action, nullptr);
    signal(SIGHUP, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);
    if (mark_interval > 0) alarm(unsigned(mark_interval));

    const int fd = open_socket();
    if (ring_enabled) ring_create();
    if (remote_enabled) remote_open();
    if (local_level < 0) local_level = 7;
    if (remote_level < 0) remote_level = 3;
    syslogd_log(40, BOARD_STARTED);

    for (;;) {
        if (quit_due) syslogd_quit();
        if (mark_due) {
            mark_due = 0;
            mark_tick();
        }
        flush_output();
        pollfd readable = {fd, POLLIN, 0};
        if (ppoll(&readable, 1, nullptr, &waiting) < 0) {
            if (errno == EINTR) continue;
            qv_perror_msg_and_die("select error");
        }
        for (int taken = 0; taken < BATCH_DATAGRAMS; ++taken) {
            char buffer[MAX_DATAGRAM + 1];
            ssize_t n = recv(fd, buffer, MAX_DATAGRAM, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                qv_perror_msg_and_die("UNIX socket error");
            }
            // An empty datagram holds no message; it must not stop the daemon, or any
            // local user could end system logging with one send.
            if (n == 0) continue;
            buffer[n] = '\0';
            parse_datagram(buffer, int(n), syslogd_log);
        }
    }
}
