// ping6: ICMPv6 echo to one IPv6 host once a second; reports nothing and writes no files.
#include "core/applets.h"

#include "lib/messages.h"
#include "lib/xfuncs.h"
#include "network/icmp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Shared with sendping() and finish(), which as signal handlers can take no argument of their own.
EchoRun run;
int sock = -1;
sockaddr_in6 dest;
char dest_text[INET6_ADDRSTRLEN];
const char *host_arg;
const char *ifname;
bool quiet, verbose;

// Reached from SIGINT, from echo_schedule() or from the receive loop; the exit status is 0 if at
// least one reply arrived.
[[noreturn]] void finish(int) {
    signal(SIGINT, SIG_IGN);
    echo_print_statistics(run);
    qv_fflush_stdout_and_exit(run.nreceived > 0 ? 0 : 1);
}

// Each call sends one request and passes itself on to echo_schedule() for the next; ping6_run()
// starts the chain.
void sendping(int) {
    // The kernel fills in the checksum (offset 2): it knows the pseudo-header.
    size_t length = echo_build_request(run, ICMP6_ECHO_REQUEST, false);
    ssize_t sent =
        sendto(sock, run.packet, length, 0, reinterpret_cast<sockaddr *>(&dest), sizeof dest);
    if (sent < 0) qv_perror_msg_and_die("sendto");
    if (size_t(sent) != length)
        qv_error_msg_and_die("ping wrote %d chars; %d expected", int(sent), int(length));
    echo_schedule(run, sendping, finish);
}

// The hop limit the kernel attached to a received message, -1 without one.
int hop_limit_of(msghdr &message) {
    // Walks the control items of the message. The length test makes sure a whole int is there
    // before it is copied, and memcpy avoids relying on the alignment of the data.
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT &&
            c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int hops;
            memcpy(&hops, CMSG_DATA(c), sizeof hops);
            return hops;
        }
    }
    return -1;
}

[[noreturn]] void ping6_run() {
    sock = create_icmp6_socket();
    hostent *h = xgethostbyname2(host_arg, AF_INET6);
    if (h->h_addrtype != AF_INET6)
        qv_error_msg_and_die("unknown address type; only AF_INET6 is currently supported.");
    // Copied because the lookup result is in storage that a later lookup may reuse.
    run.hostname = qv_xstrdup(h->h_name);
    dest.sin6_family = AF_INET6;
    memcpy(&dest.sin6_addr, h->h_addr_list[0], sizeof dest.sin6_addr);

    // A raw ICMPv6 socket also receives traffic such as neighbour discovery. Without -v the kernel
    // drops all but echo replies; with -v everything comes through to echo_receive_v6().
    icmp6_filter filter;
    if (verbose) {
        ICMP6_FILTER_SETPASSALL(&filter);
    } else {
        ICMP6_FILTER_SETBLOCKALL(&filter);
        ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
    }
    if (setsockopt(sock, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) < 0)
        qv_error_msg_and_die("setsockopt(ICMP6_FILTER)");
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    int rcvbuf = 49152;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int offset = 2;
    setsockopt(sock, SOL_RAW, IPV6_CHECKSUM, &offset, sizeof offset);
    // IPV6_HOPLIMIT names only the received item on current Linux; this is the request.
    setsockopt(sock, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on);

    if (ifname) {
        // A link-local address such as fe80::1 can exist on several links, so the interface index
        // goes into the scope id to say which one is meant.
        unsigned index = if_nametoindex(ifname);
        if (!index) qv_error_msg_and_die("%s: invalid interface name", ifname);
        dest.sin6_scope_id = index;
    }
    unsigned char *buffer = echo_buffers(run);
    inet_ntop(AF_INET6, &dest.sin6_addr, dest_text, sizeof dest_text);
    printf("PING %s (%s): %d data bytes\n", run.hostname, dest_text, run.datalen);
    fflush(stdout);

    echo_block_signals();
    echo_set_handler(SIGINT, finish);
    sendping(0);
    for (;;) {
        sockaddr_in6 from;
        // The CMSG macros read headers in place, so the buffer needs their alignment. One int item
        // takes 24 bytes on a 64-bit system, which leaves room to spare.
        alignas(cmsghdr) unsigned char control[48];
        iovec part = {buffer, size_t(run.datalen + ECHO_RECEIVE_EXTRA)};
        // Built anew each round because recvmsg() overwrites the name and control lengths with
        // what it received.
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // The handlers run just in this window, so they cannot disturb run while a message is
        // being evaluated.
        echo_unblock_signals();
        ssize_t n = recvmsg(sock, &message, 0);
        int failure = errno;
        echo_block_signals();
        if (n < 0) {
            // Restores the value from recvmsg(), which blocking the signals may have changed; an
            // interrupted wait simply starts over.
            errno = failure;
            if (failure != EINTR) qv_perror_msg("recvfrom");
            continue;
        }
        timeval arrival;
        gettimeofday(&arrival, nullptr);
        EchoReply reply =
            echo_receive_v6(run, buffer, size_t(n), dest_text, hop_limit_of(message), arrival);
        // -q silences the replies but not the warnings.
        if (reply.kind == EchoKind::REPLY && !quiet) echo_print_reply(stdout, reply);
        if (reply.kind == EchoKind::WARNING) echo_warn(reply);
        if (run.count > 0 && run.nreceived >= run.count) finish(0);
    }
}

} // namespace

// Unlike ping, no count is set here, so without -c the initial value in EchoRun applies.
int ping6_main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] != '-') {
            host_arg = arg;
            break;
        }
        switch (arg[1]) {
        case 'c': run.count = atoi(echo_option_value(argc, argv, i)); break;
        case 's':
            run.datalen = echo_data_size(echo_option_value(argc, argv, i), ICMP6_MAX_DATA);
            break;
        case 'q':
            // -q and -v cancel each other, and the later one on the command line wins.
            quiet = true;
            verbose = false;
            break;
        case 'v':
            verbose = true;
            quiet = false;
            break;
        case 'I': ifname = echo_option_value(argc, argv, i); break;
        default: qv_show_usage();
        }
    }
    if (!host_arg) qv_show_usage();
    // Cut to the 16 bits of the echo identifier field.
    run.ident = uint16_t(getpid());
    ping6_run();
}
