// ftpget: fetches one file over FTP (passive mode, binary type, IPv4). The file is written
// under a temporary name beside it and renamed only once all of it has arrived, so that a
// failed fetch leaves the old file as it was; -c instead appends to the partial file.
#include "core/applets.h"
#include "lib/getopt.h"
#include "lib/io.h"
#include "lib/messages.h"
#include "lib/xfuncs.h"
#include "transfer/ftp_reply.h"

#include <cerrno>
#include <csignal>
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
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Decimal digits into value; returns the text after them, or null for none or too many.
const char *parse_count(const char *text, uint64_t *value) {
    uint64_t n = 0;
    const char *p = text;
    for (; is_digit(*p); p++) {
        if (p - text == 18) return nullptr;
        n = n * 10 + unsigned(*p - '0');
    }
    *value = n;
    return p == text ? nullptr : p;
}
} // namespace

FtpStep ftp_reply_take(FtpReplyParser &p, char byte) {
    // CR only ever ends a line, and text never holds NUL.
    if (p.length == FTP_LINE_MAX || byte == '\0') return FTP_MALFORMED;
    if (p.length && p.line[p.length - 1] == '\r' && byte != '\n') return FTP_MALFORMED;
    p.line[p.length++] = byte;
    if (byte != '\n') return FTP_MORE;
    if (p.length < 2 || p.line[p.length - 2] != '\r') return FTP_MALFORMED;
    size_t n = p.length - 2;
    p.line[n] = '\0';
    p.length = 0;
    const char *s = p.line;
    bool numbered = n >= 4 && s[0] >= '1' && s[0] <= '5' && is_digit(s[1]) && is_digit(s[2]) &&
                    (s[3] == ' ' || s[3] == '-');
    int code = numbered ? (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0') : 0;
    if (!p.open) {
        if (!numbered) return FTP_MALFORMED;
        p.code = code;
        p.open = s[3] == '-';
        return p.open ? FTP_LINE : FTP_REPLY;
    }
    // Inside a multi-line reply only "<same code> " ends it; any other line is text.
    if (code != p.code || s[3] != ' ') return FTP_LINE;
    p.open = false;
    return FTP_REPLY;
}

int ftp_parse_pasv(const char *text, uint16_t *port) {
    const char *p = text;
    while (*p && !is_digit(*p)) p++;
    uint64_t numbers[6];
    for (int i = 0; i < 6; i++) {
        if (i && *p++ != ',') return -1;
        p = parse_count(p, &numbers[i]);
        if (!p || numbers[i] > 255) return -1;
    }
    *port = uint16_t(numbers[4] << 8 | numbers[5]);
    return *port ? 0 : -1;
}

int ftp_parse_size(const char *text, uint64_t *size) {
    const char *end = parse_count(text, size);
    return end && !*end ? 0 : -1;
}

int ftp_parse_opening_size(const char *text, uint64_t *size) {
    const char *open = strrchr(text, '(');
    const char *end = open ? parse_count(open + 1, size) : nullptr;
    return end && strncmp(end, " bytes)", 7) == 0 ? 0 : -1;
}

namespace {
constexpr size_t ARGUMENT_MAX = FTP_LINE_MAX - 8; // a command word, a space and CR LF
// A server that stops answering ends the fetch after this long instead of holding an
// unattended script for ever.
constexpr int IDLE_SECONDS = 300;

bool verbose;
int control = -1;
FtpReplyParser parser;
char input[512];
size_t input_have, input_used;
char shown[FTP_LINE_MAX]; // the last command as messages name it: no password
char *temp_name;          // the file being fetched, until it is complete

void remove_temp() {
    if (temp_name) unlink(temp_name);
}

void remove_temp_on_signal(int sig) {
    remove_temp();
    signal(sig, SIG_DFL);
    raise(sig);
}

[[noreturn]] void connection_failed(const char *which) {
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        qv_error_msg_and_die("%s: no answer for %d seconds", which, IDLE_SECONDS);
    qv_perror_msg_and_die("%s", which);
}

// Reads one reply and returns its code; its last line stays in parser.line.
int read_reply() {
    for (;;) {
        if (input_used == input_have) {
            ssize_t n = safe_read(control, input, sizeof input);
            if (n < 0) connection_failed("control connection");
            if (n == 0) qv_error_msg_and_die("connection closed by server");
            input_have = size_t(n);
            input_used = 0;
        }
        FtpStep step = ftp_reply_take(parser, input[input_used++]);
        if (step == FTP_MALFORMED) qv_error_msg_and_die("malformed reply from server");
        if (step != FTP_MORE && verbose) fprintf(stderr, "< %s\n", parser.line);
        if (step == FTP_REPLY) return parser.code;
    }
}

int command(const char *verb, const char *argument = nullptr) {
    char line[FTP_LINE_MAX];
    int n = snprintf(line, sizeof line, "%s%s%s\r\n", verb, argument ? " " : "",
                     argument ? argument : "");
    bool secret = strcmp(verb, "PASS") == 0;
    snprintf(shown, sizeof shown, "%.*s", secret ? 4 : n - 2, line);
    if (verbose) fprintf(stderr, "> %s%s\n", shown, secret ? " XXXX" : "");
    if (qv_full_write(control, line, size_t(n)) != n) connection_failed("control connection");
    return read_reply();
}

// Ends the fetch unless the reply was the one wanted, in the server's own words.
void expect(bool wanted) {
    if (!wanted) qv_error_msg_and_die("%s: %s", shown, parser.line);
}

void check_argument(const char *text, const char *what) {
    // A line break would end the command early and let the rest pass as another one.
    if (strlen(text) > ARGUMENT_MAX || strpbrk(text, "\r\n"))
        qv_error_msg_and_die("invalid %s", what);
}

uint16_t service_port(const char *text) {
    uint64_t value;
    const char *end = parse_count(text, &value);
    if (end && !*end && value >= 1 && value <= 65535) return uint16_t(value);
    servent *service = end ? nullptr : getservbyname(text, "tcp");
    if (!service) qv_error_msg_and_die("bad port `%s'", text);
    return ntohs(uint16_t(service->s_port));
}

int open_connection(const sockaddr_in &address) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval idle = {IDLE_SECONDS, 0};
    if (fd >= 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
    }
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return fd;
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

// The local file: a temporary beside it, or with -c the partial file itself, whose size
// becomes the offset to fetch from.
int open_local(const char *local, bool continuing, uint64_t *offset) {
    if (strcmp(local, "-") == 0) return 1;
    if (continuing) {
        int fd = open(local, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT) qv_perror_msg_and_die("unable to open `%s'", local);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            *offset = uint64_t(st.st_size);
            return fd;
        }
        if (fd >= 0) close(fd);
    }
    qv_xasprintf(&temp_name, "%s.XXXXXX", local);
    constexpr int ENDING_SIGNALS[] = {SIGHUP, SIGINT, SIGTERM};
    for (int sig : ENDING_SIGNALS) signal(sig, remove_temp_on_signal);
    int fd = mkstemp(temp_name);
    if (fd < 0) {
        temp_name = nullptr;
        qv_perror_msg_and_die("unable to create `%s'", local);
    }
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask); // as a plain create would make it
    return fd;
}
} // namespace

int ftpgetput_main(int argc, char **argv) {
    static const option long_options[] = {
        {"continue", no_argument, nullptr, 'c'},
        {"verbose", no_argument, nullptr, 'v'},
        {"username", required_argument, nullptr, 'u'},
        {"password", required_argument, nullptr, 'p'},
        {"port", required_argument, nullptr, 'P'},
        {nullptr, 0, nullptr, 0},
    };
    const char *user = "anonymous";
    const char *password = "anonymous@";
    const char *port_text = "21";
    qv_applet_long_options = long_options;
    uint32_t opts = qv_getopt_ulflags(argc, argv, "cvu:p:P:", &user, &password, &port_text);
    if (argc - qv_optind != 3) qv_show_usage();
    verbose = opts & 2;
    const char *host_name = argv[qv_optind];
    const char *local = argv[qv_optind + 1];
    const char *remote = argv[qv_optind + 2];
    check_argument(user, "user name");
    check_argument(password, "password");
    check_argument(remote, "remote file name");
    uint16_t port = service_port(port_text);
    hostent *host = xgethostbyname(host_name);

    sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    memcpy(&server.sin_addr, host->h_addr_list[0], sizeof server.sin_addr);
    control = open_connection(server);
    if (control < 0) qv_perror_msg_and_die("cannot connect to %s", host_name);
    signal(SIGPIPE, SIG_IGN); // a closed connection is reported, not a silent death
    atexit(remove_temp);

    snprintf(shown, sizeof shown, "%s", host_name);
    int code = read_reply();
    while (code / 100 == 1) code = read_reply(); // 120: ready in a while
    expect(code == 220);
    code = command("USER", user);
    if (code == 331) code = command("PASS", password);
    expect(code == 230 || code == 202);
    expect(command("TYPE", "I") == 200);
    uint64_t size = 0;
    bool size_known = command("SIZE", remote) == 213;
    if (size_known && ftp_parse_size(parser.line + 4, &size))
        qv_error_msg_and_die("malformed reply from server");

    uint64_t offset = 0;
    int out = open_local(local, opts & 1, &offset);
    if (size_known && offset > size)
        qv_error_msg_and_die("`%s' is longer than the remote file", local);

    // The data connection goes to the server already reached, whatever address the reply
    // names: only its port is taken.
    uint16_t data_port;
    expect(command("PASV") == 227);
    if (ftp_parse_pasv(parser.line + 4, &data_port))
        qv_error_msg_and_die("malformed reply from server");
    sockaddr_in data_address;
    socklen_t length = sizeof data_address;
    getpeername(control, reinterpret_cast<sockaddr *>(&data_address), &length);
    data_address.sin_port = htons(data_port);
    int data = open_connection(data_address);
    if (data < 0) qv_perror_msg_and_die("data connection");
    if (offset) {
        char position[24];
        snprintf(position, sizeof position, "%llu", (unsigned long long)offset);
        expect(command("REST", position) == 350);
    }
    code = command("RETR", remote);
    expect(code == 150 || code == 125);
    // The size a 150 reply names after a REST may be the whole file's or the rest's.
    if (!size_known && !offset) size_known = ftp_parse_opening_size(parser.line + 4, &size) == 0;

    const char *out_name = out == 1 ? qv_msg_standard_output : local;
    uint64_t received = 0;
    char buffer[8192];
    for (;;) {
        ssize_t n = safe_read(data, buffer, sizeof buffer);
        if (n < 0) connection_failed("data connection");
        if (n == 0) break;
        if (qv_full_write(out, buffer, size_t(n)) != n) qv_perror_msg_and_die("%s", out_name);
        received += uint64_t(n);
    }
    close(data);
    code = read_reply();
    expect(code == 226 || code == 250);
    if (size_known && offset + received != size)
        qv_error_msg_and_die("incomplete transfer: %llu of %llu bytes",
                             (unsigned long long)(offset + received), (unsigned long long)size);
    if (out != 1 && (fsync(out) != 0 || close(out) != 0)) qv_perror_msg_and_die("%s", out_name);
    if (temp_name) {
        if (rename(temp_name, local) != 0) qv_perror_msg_and_die("unable to rename to `%s'", local);
        temp_name = nullptr;
    }
    // The file is complete: the server's answer to QUIT cannot change that.
    if (verbose) fputs("> QUIT\n", stderr);
    qv_full_write(control, "QUIT\r\n", 6);
    close(control);
    return 0;
}
