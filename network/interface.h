// The interface display behind ifconfig: the interface list read from /proc/net/dev (or
// SIOCGIFCONF), the SIOCGIF requests for each interface and the two-column listing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>

constexpr int IFNAME_FIELD = 16; // the kernel's fixed name field, NUL included

struct DevCounters {
    uint64_t rx_packets, tx_packets, rx_bytes, tx_bytes;
    uint32_t rx_errors, tx_errors, rx_dropped, tx_dropped, rx_multicast, rx_compressed,
        tx_compressed, collisions, rx_frame_errors, rx_fifo_errors, tx_fifo_errors,
        tx_carrier_errors;
};

struct net_interface {
    char name[IFNAME_FIELD];
    uint16_t type;
    uint16_t flags;
    int metric, mtu, tx_queue_len;
    unsigned long mem_start, mem_end;
    uint16_t base_addr;
    uint8_t irq, dma, port;
    sockaddr addr, dstaddr, broadaddr, netmask;
    bool has_ip;
    bool counters_valid;
    unsigned char hwaddr[32];
    DevCounters stats;
    net_interface *next, *prev;
};

extern int interface_opt_a;
// The records in name order; interface_list is the head.
extern net_interface *interface_list;
// Frees the list and allows a new full scan: for callers that scan more than once in
// one process (the program itself never does).
void forget_interfaces();

// Copies an interface name into a kernel name field; a name that does not fit ends the
// program with a message instead of being cut to another interface's name.
void xcopy_ifname(char *field, const char *name);

[[noreturn]] void display_interfaces(const char *name);
int open_family_sockets(int family);
int family_socket(int family);
int get_kernel_revision();

// The parsers of the /proc/net files, apart from the files themselves.
int name_order(const char *a, const char *b);
net_interface *intern_interface(const char *name);
// Reads the name at the start of a /proc/net/dev line into name (empty when there is
// none) and returns where the counters begin.
const char *parse_dev_name(char *name, const char *line);
// 2, 1 or 0 from the second header line of /proc/net/dev.
int dev_format_version(const char *header);
void parse_dev_counters(DevCounters *stats, const char *counters, int version);
int read_proc_net_dev(FILE *file, const char *target);
// Prints the "inet6 addr" lines of the interface from /proc/net/if_inet6 text.
void print_inet6_lines(FILE *file, const char *name);
