// Time: the clock is not set, and waits that the input cannot end return at once while an
// applet runs; libFuzzer's own timer and waits stay.
#include "runner.h"

#include <cerrno>
#include <ctime>
#include <unistd.h>

using namespace runner;

extern "C" {
QV_REFUSE(int, clock_settime, (clockid_t c, const timespec *t), (c, t))

unsigned __real_alarm(unsigned);
unsigned __wrap_alarm(unsigned seconds) {
    return on_applet_thread() ? 0 : __real_alarm(seconds);
}
int __real_pause();
int __wrap_pause() {
    if (!on_applet_thread()) return __real_pause();
    errno = EINTR;
    return -1;
}
unsigned __real_sleep(unsigned);
unsigned __wrap_sleep(unsigned seconds) {
    return on_applet_thread() ? 0 : __real_sleep(seconds);
}
int __real_usleep(useconds_t);
int __wrap_usleep(useconds_t us) {
    return on_applet_thread() ? 0 : __real_usleep(us);
}
} // extern "C"
