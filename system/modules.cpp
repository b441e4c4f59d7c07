// insmod and rmmod: hand a whole module file to the kernel, which links it, and
// unload modules by name.
#include "core/applets.h"

#include "lib/getopt.h"
#include "lib/messages.h"
#include "lib/xfuncs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
struct LoadErrorReason {
    int error;
    char reason[32];
};

constexpr LoadErrorReason load_error_reasons[] = {
    {ENOENT, "Unknown symbol in module"},
    {ESRCH, "Module has wrong symbol version"},
    {ENOEXEC, "Invalid module format"},
    {EINVAL, "Invalid parameters"},
};

const char *load_error_reason(int error) {
    for (const LoadErrorReason &r : load_error_reasons)
        if (r.error == error) return r.reason;
    return strerror(error);
}

// "a=1 \"b=two words\" ": every parameter followed by a blank, quoted when it has one.
char *module_parameters(int count, char **params) {
    size_t size = 1;
    for (int i = 0; i < count; ++i) size += strlen(params[i]) + 3;
    char *text = static_cast<char *>(xmalloc(size));
    char *end = text;
    for (int i = 0; i < count; ++i) {
        bool quote = strpbrk(params[i], " \t") != nullptr;
        if (quote) *end++ = '"';
        size_t len = strlen(params[i]);
        memcpy(end, params[i], len);
        end += len;
        if (quote) *end++ = '"';
        *end++ = ' ';
    }
    *end = '\0';
    return text;
}

// Never wait for a module to fall out of use, and refuse to remove one in use.
constexpr unsigned removal_flags = O_NONBLOCK | O_EXCL;
constexpr const char *module_list = "/proc/modules";

// Names of the modules that refused to go, so that each is tried and reported once.
struct NameList {
    char **names = nullptr;
    size_t count = 0;

    bool has(const char *name) const {
        for (size_t i = 0; i < count; ++i)
            if (strcmp(names[i], name) == 0) return true;
        return false;
    }
    void add(const char *name) {
        names = static_cast<char **>(xrealloc(names, (count + 1) * sizeof *names));
        names[count++] = qv_xstrdup(name);
    }
};

// One pass over the loaded modules: removes each live one that nothing uses and returns
// how many went. A line reads "garp 6000 1 8021q, Live 0x...": name, size, users, the
// modules that use it, state.
int remove_unused_pass(NameList &failed) {
    FILE *list = fopen(module_list, "r");
    if (!list) qv_perror_msg_and_die("%s", module_list);
    int removed = 0;
    char *line = nullptr;
    size_t size = 0;
    while (getline(&line, &size, list) > 0) {
        char name[64], state[16];
        unsigned users;
        if (sscanf(line, "%63s %*s %u %*s %15s", name, &users, state) != 3) continue;
        if (users != 0 || strcmp(state, "Live") != 0 || failed.has(name)) continue;
        if (syscall(SYS_delete_module, name, removal_flags) == 0) {
            ++removed;
        } else {
            qv_perror_msg("%s", name);
            failed.add(name);
        }
    }
    free(line);
    fclose(list);
    return removed;
}
} // namespace

int insmod_main(int argc, char **argv) {
    if (argc < 2) qv_show_usage();
    const char *file = argv[1];
    char *params = module_parameters(argc - 2, argv + 2);

    int fd = open(file, O_RDONLY);
    if (fd < 0) qv_perror_msg_and_die("cannot open module `%s'", file);
    struct stat record;
    void *image = MAP_FAILED;
    if (fstat(fd, &record) == 0)
        image = mmap(nullptr, size_t(record.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (image == MAP_FAILED) qv_perror_msg_and_die("cannot mmap `%s'", file);

    long result = syscall(SYS_init_module, image, size_t(record.st_size), params);
    if (result == 0) return 0;
    int error = errno;
    const char *reason = load_error_reason(error);
    errno = error;
    qv_perror_msg_and_die("cannot insert `%s': %s (%li)", file, reason, result);
}

int rmmod_main(int argc, char **argv) {
    bool all = false;
    int c;
    while ((c = qv_getopt(argc, argv, "a")) > 0) {
        if (c != 'a') qv_show_usage();
        all = true;
    }
    if (all) {
        // Current kernels have no call that removes every unused module (a null name is
        // EFAULT), so walk the list: removing a module can leave the ones it used unused,
        // hence pass after pass until one removes nothing. Further arguments are ignored.
        NameList failed;
        while (remove_unused_pass(failed) > 0) {
        }
        return failed.count ? 1 : 0;
    }
    if (qv_optind >= argc) qv_show_usage();

    int status = 0;
    for (int i = qv_optind; i < argc; ++i) {
        // /lib/modules/usb-storage.ko is the module usb_storage.
        const char *base = strrchr(argv[i], '/');
        base = base ? base + 1 : argv[i];
        char *name = qv_xstrndup(base, int(strcspn(base, ".")));
        for (char *p = name; *p; ++p)
            if (*p == '-') *p = '_';
        if (syscall(SYS_delete_module, name, removal_flags) != 0) {
            qv_perror_msg("%s", argv[i]);
            status = 1;
        }
        free(name);
    }
    return status;
}
