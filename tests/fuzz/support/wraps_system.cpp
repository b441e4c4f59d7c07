// The machine: mounts, the root directory, modules, reboots, devices, sockets and the
// disks' caches are left alone: these calls fail, or do nothing, while an applet runs.
#include "runner.h"

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

using namespace runner;

extern "C" {
long __real_syscall(long, ...);

QV_REFUSE(int, chroot, (const char *p), (p))
QV_REFUSE(int, mount, (const char *s, const char *t, const char *f, unsigned long o, const void *d),
          (s, t, f, o, d))
QV_REFUSE(int, umount, (const char *p), (p))
QV_REFUSE(int, umount2, (const char *p, int f), (p, f))
QV_REFUSE(int, reboot, (int c), (c))
QV_REFUSE(int, socket, (int d, int t, int p), (d, t, p))
QV_REFUSE(int, ioctl, (int fd, unsigned long r, void *a), (fd, r, a))

// The module calls go through syscall().
long __wrap_syscall(long number, long a, long b, long c, long d, long e, long f) {
    if (armed &&
        (number == SYS_init_module || number == SYS_finit_module || number == SYS_delete_module)) {
        errno = EPERM;
        return -1;
    }
    return __real_syscall(number, a, b, c, d, e, f);
}
void __real_sync();
void __wrap_sync() {
    if (!armed) __real_sync();
}
} // extern "C"
