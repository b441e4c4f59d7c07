// top: redraws memory use, load and the busiest processes at a fixed interval.
#include "procps.h"

#include "lib/getopt.h"
#include "lib/messages.h"
#include "lib/xfuncs.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// A process's CPU counters at the previous refresh; update_cpu_shares finds them by pid to get the
// ticks used since.
struct CpuHistory {
    unsigned long ticks;
    int pid;
    unsigned long utime;
    unsigned long stime;
};

ProcRecord *process_list;
int process_count, process_capacity;
CpuHistory *cpu_history;
int history_count;
timeval previous_refresh;
// 0 until the first pass has estimated it; afterwards never 0, so it can be a divisor.
unsigned tick_rate;

using Comparator = int (*)(const ProcRecord *, const ProcRecord *);

// Takes a long double because subtracting unsigned fields directly would wrap: 3 - 5 would come
// out large and positive. The comparators pass b minus a, which sorts largest first.
int sign_of(long double difference) {
    return difference > 0 ? 1 : difference < 0 ? -1 : 0;
}
int by_pcpu(const ProcRecord *a, const ProcRecord *b) {
    return sign_of((long double)b->pcpu - a->pcpu);
}
int by_rss(const ProcRecord *a, const ProcRecord *b) {
    return sign_of((long double)b->rss - a->rss);
}
int by_time(const ProcRecord *a, const ProcRecord *b) {
    return sign_of((long double)(b->stime + b->utime) - (long double)(a->stime + a->utime));
}
constexpr Comparator compare_chain[] = {by_pcpu, by_rss, by_time};

// The first comparison that is not a tie decides: CPU share, then resident size, then total CPU
// time.
int compare_processes(const void *left, const void *right) {
    auto a = static_cast<const ProcRecord *>(left), b = static_cast<const ProcRecord *>(right);
    for (Comparator compare : compare_chain)
        if (int result = compare(a, b)) return result;
    return 0;
}

double read_uptime(int fd) {
    char buffer[80];
    // pread at offset 0 rereads the file from its start, so one descriptor serves repeated
    // samples; 79 leaves room for the terminator.
    ssize_t n = pread(fd, buffer, 79, 0);
    if (n <= 0) qv_perror_msg_and_die("%s", "uptime");
    buffer[n] = '\0';
    return strtod(buffer, nullptr);
}

struct RateRange {
    unsigned low, high, rate;
};
constexpr RateRange standard_rates[] = {
    {30, 34, 32},       {48, 52, 50},       {58, 62, 60},       {63, 65, 64},    {124, 132, 128},
    {195, 204, 200},    {253, 260, 256},    {295, 304, 300},    {393, 408, 400}, {495, 504, 500},
    {595, 604, 600},    {695, 704, 700},    {790, 808, 800},    {895, 904, 900}, {990, 1010, 1000},
    {1015, 1035, 1024}, {1095, 1104, 1100}, {1180, 1220, 1200},
};

// The kernel's clock-tick rate, from how fast the CPU counters grow against the uptime.
void estimate_tick_rate() {
    long cpus = sysconf(_SC_NPROCESSORS_CONF);
    if (cpus <= 0) cpus = 1;
    int uptime_fd = open("uptime", O_RDONLY | O_CLOEXEC);
    int stat_fd = open("stat", O_RDONLY | O_CLOEXEC);
    if (uptime_fd < 0 || stat_fd < 0) qv_perror_msg_and_die("/proc not be mounted?");
    double up1, up2;
    unsigned long user = 0, nice = 0, system = 0, idle = 0;
    // The uptime is read on both sides of the counters, and the sample is repeated until the two
    // differ by under 0.1%: 100.00 and 100.05 give 0.5, cut to 0, while 100.25 gives 2.5 and tries
    // again.
    do {
        up1 = read_uptime(uptime_fd);
        char buffer[80];
        ssize_t n = pread(stat_fd, buffer, 79, 0);
        if (n <= 0) qv_perror_msg_and_die("%s", "stat");
        buffer[n] = '\0';
        sscanf(buffer, "cpu %lu %lu %lu %lu", &user, &nice, &system, &idle);
        up2 = read_uptime(uptime_fd);
    } while (up1 > 0 && int((up2 - up1) * 1000.0 / up1) != 0);
    close(uptime_fd);
    close(stat_fd);
    double sum = double(uint32_t(user + nice + system + idle));
    // The counters sum the ticks of all CPUs: 400000 ticks over 1000 seconds on 4 CPUs make 100
    // per second.
    double estimate = up1 + up2 > 0 ? sum / ((up1 + up2) * 0.5) / double(cpus) : 0;
    unsigned rate = estimate > 0 && estimate < 4e9 ? unsigned(estimate) : 0;
    // A noisy estimate snaps to its range's rate, 1003 to 1000; one outside every range, such as
    // 97, keeps this default.
    tick_rate = 100;
    for (const RateRange &range : standard_rates)
        if (rate >= range.low && rate <= range.high) tick_rate = range.rate;
}

void update_cpu_shares() {
    timeval now;
    gettimeofday(&now, nullptr);
    float elapsed = float(double(now.tv_sec - previous_refresh.tv_sec) +
                          float(now.tv_usec - previous_refresh.tv_usec) / 1000000.0f);
    previous_refresh = now;
    // The new history is filled while the old one is still being searched, so it needs its own
    // array.
    auto history =
        static_cast<CpuHistory *>(xmalloc(sizeof(CpuHistory) * size_t(process_count + 1)));
    for (int i = 0; i < process_count; ++i) {
        ProcRecord &p = process_list[i];
        unsigned long ticks = p.stime + p.utime;
        history[i] = {ticks, p.pid, p.utime, p.stime};
        for (int j = 0; j < history_count; ++j)
            if (cpu_history[j].pid == p.pid) {
                ticks -= cpu_history[j].ticks;
                break;
            }
        // Tenths of a percent: 50 ticks at rate 100 over 5 seconds give 50 * 1000 / 100 / 5 = 100,
        // shown as 10.0.
        float share = float(uint32_t(uint32_t(ticks) * 1000u / tick_rate)) / elapsed;
        // A zero elapsed time or a clock set back can yield infinity, NaN or a negative share;
        // these fail the test and become 99.9%.
        p.pcpu = share >= 0 && share < 1000 ? unsigned(share) : 999;
    }
    free(cpu_history);
    cpu_history = history;
    history_count = process_count;
    qsort(process_list, size_t(process_count), sizeof *process_list, compare_processes);
}

struct Memory {
    unsigned long total, used, free, shared, buffers, cached;
};

Memory read_memory() {
    Memory m = {};
    FILE *file = qv_xfopen("meminfo", "r");
    char line[128];
    char key[32];
    unsigned long value;
    // The first line tells the two formats apart, and reading it also consumes the older form's
    // header.
    bool newer = fgets(line, sizeof line, file) && sscanf(line, "MemTotal: %lu", &m.total) == 1;
    if (newer) {
        // Field by field: newer kernels put other lines between these.
        while (fgets(line, sizeof line, file)) {
            if (sscanf(line, "%31[^:]: %lu", key, &value) != 2) continue;
            if (strcmp(key, "MemFree") == 0)
                m.free = value;
            else if (strcmp(key, "MemShared") == 0)
                m.shared = value;
            else if (strcmp(key, "Buffers") == 0)
                m.buffers = value;
            else if (strcmp(key, "Cached") == 0)
                m.cached = value;
        }
        m.used = m.total - m.free;
    } else {
        // The older form counts bytes in one "Mem:" line after a header line.
        if (fgets(line, sizeof line, file) &&
            sscanf(line, "Mem: %lu %lu %lu %lu %lu %lu", &m.total, &m.used, &m.free, &m.shared,
                   &m.buffers, &m.cached) == 6) {
            // Shifted to KiB to match the newer form and rss.
            m.total >>= 10;
            m.used >>= 10;
            m.free >>= 10;
            m.shared >>= 10;
            m.buffers >>= 10;
            m.cached >>= 10;
        }
    }
    fclose(file);
    return m;
}

void draw_screen() {
    Memory m = read_memory();
    float load[3];
    FILE *file = qv_xfopen("loadavg", "r");
    if (fscanf(file, "%f %f %f", &load[0], &load[1], &load[2]) != 3)
        qv_error_msg_and_die("failed to read '%s'", "loadavg");
    fclose(file);

    printf("\33[H\33[JMem: %ldK used, %ldK free, %ldK shrd, %ldK buff, %ldK cached\n", long(m.used),
           long(m.free), long(m.shared), long(m.buffers), long(m.cached));
    printf("Load average: %.2f, %.2f, %.2f    (State: S=sleeping R=running, W=waiting)\n",
           double(load[0]), double(load[1]), double(load[2]));
    printf("\n\33[7m  PID USER     STATUS   RSS  PPID %%CPU %%MEM COMMAND\33[0m\n");
    int shown = process_count < 20 ? process_count : 20;
    for (int i = 0; i < shown; ++i) {
        ProcRecord &p = process_list[i];
        char size[24];
        // Both forms fill seven columns: up to 10240 KiB as is, above that in MiB, so 20480 prints
        // as 20M.
        if (p.rss <= 10240)
            snprintf(size, sizeof size, "%7ld", long(p.rss));
        else
            snprintf(size, sizeof size, "%6ldM", long(p.rss >> 10));
        // In tenths of a percent, like pcpu: 25600 KiB of 1024000 gives 25, shown as 2.5. The
        // total is 0 if meminfo could not be parsed.
        double share = m.total ? double(p.rss) * 1000.0 / double(m.total) : 0;
        unsigned pmem = share < 999 ? unsigned(share) : 999;
        qv_blank_controls(p.short_cmd);
        printf("%5d %-8s %s  %s %5d %2d.%d %2u.%u %s\n", p.pid, p.user, p.state, size, p.ppid,
               int(p.pcpu / 10), int(p.pcpu % 10), pmem / 10, pmem % 10, p.short_cmd);
    }
    fflush(stdout);
}

void scan_processes() {
    process_count = 0;
    // Runs to null so that the scanner closes its directory and the next pass starts afresh.
    // Without command lines cmd stays null, so the plain copies own nothing to free.
    while (ProcRecord *p = procps_scan(false)) {
        if (process_count == process_capacity) {
            process_capacity = process_capacity ? process_capacity * 2 : 64;
            process_list = static_cast<ProcRecord *>(
                xrealloc(process_list, sizeof(ProcRecord) * size_t(process_capacity)));
        }
        process_list[process_count++] = *p;
    }
}

} // namespace

int top_main(int argc, char **argv) {
    unsigned interval = 5;
    int option;
    while ((option = qv_getopt(argc, argv, "d:")) > 0) {
        if (option != 'd') qv_show_usage();
        interval = unsigned(atoi(qv_optarg));
    }
    if (chdir("/proc") != 0) qv_perror_msg_and_die("chdir('/proc')");
    for (;;) {
        scan_processes();
        if (process_count == 0) qv_perror_msg_and_die("scandir('/proc')");
        if (tick_rate == 0) {
            estimate_tick_rate();
            update_cpu_shares();
            sleep(1);
            continue;
        }
        update_cpu_shares();
        draw_screen();
        sleep(interval);
    }
}
