// sysinfo: a one-shot status report of processes, time, uptime, load and memory.
#include "lib/xfuncs.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sys/sysinfo.h>

namespace {

// value × unit in KiB, in 64 bits so that large memories with a large unit do not wrap.
long kib(unsigned long value, unsigned unit) {
    return long(uint64_t(value) * unit / 1024);
}

} // namespace

int sysinfo_main(int, char **) {
    time_t now = time(nullptr);
    struct tm *local = localtime(&now);
    struct sysinfo info = {};
    sysinfo(&info);
    printf("Number of processes: %d\n", int(info.procs));
    // Hours 0 and 12 both leave 0, which prints as 12: 13:05 becomes 1:05pm and 0:05 becomes
    // 12:05am.
    int hour = local->tm_hour % 12;
    printf(" %2d:%02d%s  up ", hour ? hour : 12, local->tm_min, local->tm_hour < 12 ? "am" : "pm");
    long uptime = long(info.uptime);
    long days = uptime / 86400;
    if (days) printf("%d day%s, ", int(days), days == 1 ? "" : "s");
    // For 93784 seconds days is 1, hours is 26 % 24 = 2 and minutes is 1563 % 60 = 3, printed as
    // "1 day,  2:03".
    int hours = int(uptime / 3600 % 24), minutes = int(uptime / 60 % 60);
    if (hours)
        printf("%2d:%02d, ", hours, minutes);
    else
        printf("%d min, ", minutes);
    // Loads are fixed-point with 16 fraction bits: 98304 gives 98304 >> 16 = 1 and (32768 * 100)
    // >> 16 = 50, shown as 1.50.
    auto whole = [](unsigned long load) { return long(load >> 16); };
    auto hundredths = [](unsigned long load) { return long(((load & 0xFFFF) * 100) >> 16); };
    printf("\nload average: 1 min:%ld.%02ld, 5 min:%ld.%02ld, 15 min:%ld.%02ld\n",
           whole(info.loads[0]), hundredths(info.loads[0]), whole(info.loads[1]),
           hundredths(info.loads[1]), whole(info.loads[2]), hundredths(info.loads[2]));

    sysinfo(&info);
    // A kernel that leaves mem_unit at 0 counts in bytes.
    unsigned unit = info.mem_unit ? info.mem_unit : 1;
    printf("%6s%13s%13s%13s%13s%13s\n", "", "total", "used", "free", "shared", "buffers");
    printf("%6s%13ld%13ld%13ld%13ld%13ld\n", "Mem:", kib(info.totalram, unit),
           kib(info.totalram - info.freeram, unit), kib(info.freeram, unit),
           kib(info.sharedram, unit), kib(info.bufferram, unit));
    printf("%6s%13ld%13ld%13ld\n", "Swap:", kib(info.totalswap, unit),
           kib(info.totalswap - info.freeswap, unit), kib(info.freeswap, unit));
    // Summing before the division rounds once, so this line can exceed the two above by 1: with
    // unit 1, 1536 bytes each of RAM and swap print as 1 and 1 but total 3. The 64-bit sum keeps a
    // 32-bit unsigned long from wrapping.
    uint64_t total = uint64_t(info.totalram) + info.totalswap;
    uint64_t free_total = uint64_t(info.freeram) + info.freeswap;
    printf("%6s%13ld%13ld%13ld\n", "Total:", long(total * unit / 1024),
           long((total - free_total) * unit / 1024), long(free_total * unit / 1024));
    qv_fflush_stdout_and_exit(0);
}
