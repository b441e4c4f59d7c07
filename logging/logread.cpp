// logread: prints the lines syslogd keeps in its shared-memory ring, once or as they come.
#include "core/applets.h"

#include "lib/messages.h"
#include "lib/xfuncs.h"
#include "logging/logring.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {

int shmid = -1;
int semid = -1;
const LogRing *ring;
volatile sig_atomic_t interrupted;

void on_sigint(int) {
    signal(SIGINT, SIG_IGN);
    interrupted = 1;
}

void detach() {
    if (shmid >= 0 && ring) shmdt(ring);
}

[[noreturn]] void logread_fail(const char *text) {
    qv_perror_msg("%s", text);
    detach();
    qv_fflush_stdout_and_exit(1);
}

// A semaphore wait cut short by SIGINT ends the reader like SIGINT elsewhere.
bool enter() {
    while (ring_reader_down(semid) < 0) {
        if (errno != EINTR) logread_fail("semop[SMrdn]");
        if (interrupted) return false;
    }
    return true;
}

void leave() {
    if (ring_reader_up(semid) < 0) logread_fail("semop[SMrup]");
}

} // namespace

int logread_main(int argc, char **argv) {
    bool follow = false;
    if (argc == 2 && strcmp(argv[1], "-f") == 0)
        follow = true;
    else if (argc != 1)
        qv_show_usage();

    struct sigaction action {};
    action.sa_handler = on_sigint;
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);

    shmid = shmget(ring_key, 0, 0);
    if (shmid < 0) logread_fail("Can't find circular buffer");
    void *address = shmat(shmid, nullptr, SHM_RDONLY);
    if (address == reinterpret_cast<void *>(-1)) {
        ring = nullptr;
        logread_fail("Can't get access to circular buffer from syslogd");
    }
    ring = static_cast<const LogRing *>(address);
    semid = semget(ring_key, 0, 0);
    if (semid < 0)
        logread_fail("Can't get access to semaphone(s) for circular buffer from syslogd");

    // Offsets come from the segment: a data area larger than the segment, or an offset
    // outside it, is never followed.
    shmid_ds info;
    long limit = shmctl(shmid, IPC_STAT, &info) == 0
                     ? long(info.shm_segsz) - RING_HEADER_SIZE - RING_UNUSED_TAIL
                     : 0;
    const char *data = ring_data(ring);
    int offset = follow ? ring->tail : ring->head;

    while (!interrupted) {
        if (!enter()) break;
        const int size = ring->size;
        const int head = ring->head;
        const int tail = ring->tail;
        const bool sane =
            size > 0 && size <= limit && head >= 0 && head < size && tail >= 0 && tail < size;
        if (!sane || offset < 0 || offset >= size) offset = sane ? head : 0;
        if (!sane || head == tail || offset == tail) {
            if (follow) {
                leave();
                sleep(1);
                continue;
            }
            puts("<empty syslog>");
        } else {
            // However the offsets were left, one pass reads no more than the data area.
            for (long passed = 0; offset != tail && passed < size && !interrupted;) {
                size_t length = strnlen(data + offset, size_t(size - offset));
                fwrite(data + offset, 1, length, stdout);
                offset += int(length) + 1;
                passed += long(length) + 1;
                if (offset >= size) offset = 0;
            }
        }
        leave();
        if (!follow) break;
        fflush(stdout);
    }
    detach();
    return 0;
}
