// The process scanner over /proc. Files are read with plain read() relative to the open
// /proc directory: a scan touches two or three small files per process, and a router's
// ps and top run it often.
#include "procps.h"

#include "lib/messages.h"
#include "lib/owners.h"
#include "lib/text.h"
#include "lib/xfuncs.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

DIR *proc_dir;
ProcRecord record;

// Owners repeat: most processes belong to a handful of users, and each password-file
// lookup reads the whole file.
struct OwnerName {
    uid_t uid;
    char name[9];
};
OwnerName owner_cache[8];
int owner_count, owner_next;

void owner_name(uid_t uid, char *out) {
    for (int i = 0; i < owner_count; ++i)
        if (owner_cache[i].uid == uid) {
            memcpy(out, owner_cache[i].name, sizeof owner_cache[i].name);
            return;
        }
    my_getpwuid(out, uid, 9);
    OwnerName &slot = owner_cache[owner_next];
    owner_next = (owner_next + 1) % 8;
    if (owner_count < 8) ++owner_count;
    slot.uid = uid;
    memcpy(slot.name, out, sizeof slot.name);
}

// Reads at most size - 1 bytes of dir/name and terminates them; -1 when it cannot.
ssize_t read_proc_file(int dir_fd, const char *name, char *buffer, size_t size) {
    int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t total = 0;
    while (total < size - 1) {
        ssize_t n = read(fd, buffer + total, size - 1 - total);
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0) break;
        total += size_t(n);
    }
    close(fd);
    buffer[total] = '\0';
    return ssize_t(total);
}

// Fills the record for one /proc entry; false skips the process (it may have exited).
bool read_process(const char *entry, bool with_cmdline) {
    int dir_fd = dirfd(proc_dir);
    struct stat info;
    if (fstatat(dir_fd, entry, &info, 0) != 0) return false;

    char path[32];
    char line[1024];
    snprintf(path, sizeof path, "%s/stat", entry);
    // The whole file, not its first line: a short name may itself hold a newline.
    if (read_proc_file(dir_fd, path, line, sizeof line) <= 0) return false;
    char *close_paren = strrchr(line, ')');
    if (!close_paren || close_paren[1] != ' ') return false;
    *close_paren = '\0';

    char *open_paren = strstr(line, " (");
    if (open_paren) {
        size_t length = strlen(open_paren + 2);
        if (length > 15) length = 15;
        memcpy(record.short_cmd, open_paren + 2, length);
        record.short_cmd[length] = '\0';
    }

    char state_letter = 0;
    long nice = 0, pages = 0;
    int n = sscanf(close_paren + 2,
                   "%c %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %lu %lu %*s %*s %*s %ld %*s %*s %*s "
                   "%*s %ld",
                   &state_letter, &record.ppid, &record.utime, &record.stime, &nice, &pages);
    if (n < 6) return false;
    record.state[0] = state_letter;
    record.state[1] = (pages != 0 || state_letter == 'Z') ? ' ' : 'W';
    record.state[2] = nice < 0 ? '<' : nice > 0 ? 'N' : ' ';
    record.state[3] = '\0';
    static long page_kib;
    if (!page_kib) page_kib = sysconf(_SC_PAGESIZE) / 1024;
    record.rss = (unsigned long)pages * (unsigned long)page_kib;

    owner_name(info.st_uid, record.user);

    if (with_cmdline) {
        snprintf(path, sizeof path, "%s/cmdline", entry);
        ssize_t length = read_proc_file(dir_fd, path, line, sizeof line);
        if (length < 0) return false;
        if (length > 0) {
            if (line[length - 1] == '\n') line[--length] = '\0';
            for (ssize_t i = 0; i < length; ++i)
                if ((unsigned char)line[i] < 0x20) line[i] = ' ';
            if (line[0]) record.cmd = qv_xstrdup(line);
        }
    }
    return true;
}

} // namespace

ProcRecord *procps_scan(bool with_cmdline) {
    if (!proc_dir) {
        proc_dir = opendir("/proc");
        if (!proc_dir) qv_error_msg_and_die("Can't open /proc");
    }
    while (dirent *entry = readdir(proc_dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        memset(&record, 0, sizeof record);
        record.pid = atoi(entry->d_name);
        if (read_process(entry->d_name, with_cmdline)) return &record;
    }
    closedir(proc_dir);
    proc_dir = nullptr;
    return nullptr;
}

long *find_pid_by_name(const char *name) {
    long *pids = nullptr;
    int count = 0;
    while (ProcRecord *p = procps_scan(false)) {
        if (strncmp(p->short_cmd, name, 15) != 0) continue;
        pids = static_cast<long *>(xrealloc(pids, sizeof *pids * size_t(count + 2)));
        pids[count++] = p->pid;
    }
    if (!pids) {
        pids = static_cast<long *>(xmalloc(sizeof *pids));
        pids[0] = -1;
        return pids;
    }
    pids[count] = 0;
    return pids;
}

void qv_blank_controls(char *text) {
    for (; *text; ++text)
        if ((unsigned char)*text < 0x20) *text = ' ';
}

// Shared by init (-q) and reboot: signal the running init, found by name.
int kill_init(int sig) {
    long *pids = find_pid_by_name("init");
    if (pids[0] <= 0) {
        free(pids);
        pids = find_pid_by_name("linuxrc");
        if (pids[0] <= 0) qv_error_msg_and_die("no process killed");
    }
    int result = kill(pid_t(pids[0]), sig);
    free(pids);
    return result;
}
