// The dispatcher: pick the applet by the name the process was started under.
#include "applets.h"

#include "lib/messages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

const char *qv_msg_full_version = "Quiver v1.00 (2010.04.07-11:35+0000) multi-call binary";
const Applet *current_applet;
static int applet_run_depth;
static int been_there_done_that;

// strcmp order, compared here rather than through the C library: the first call of a
// library function costs a symbol lookup, and every applet start pays for this one.
static int compare_name(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

const Applet *find_applet_by_name(const char *name) {
    int low = 0, high = NUM_APPLETS - 1;
    while (low <= high) {
        int mid = (low + high) / 2;
        int cmp = compare_name(name, applets[mid].name);
        if (cmp == 0) return &applets[mid];
        if (cmp < 0)
            high = mid - 1;
        else
            low = mid + 1;
    }
    return nullptr;
}

[[noreturn]] static void list_applets() {
    fprintf(stderr,
            "%s\n\nUsage: quiver [function] [arguments]...\n   or: [function] [arguments]...\n\n"
            "\tQuiver is a multi-call binary that combines many common Unix\n"
            "\tutilities into a single executable.  Most people will create a\n"
            "\tlink to quiver for each function they wish to use, and Quiver\n"
            "\twill act like whatever it was invoked as.\n\nCurrently defined functions:\n",
            qv_msg_full_version);
    int column = 0;
    for (const Applet *a = applets; a->name[0]; ++a) {
        column += fprintf(stderr, "%s%s", column == 0 ? "\t" : ", ", a->name);
        if (column > 60 && a[1].name[0]) {
            fputs(",\n", stderr);
            column = 0;
        }
    }
    fputs("\n\n", stderr);
    exit(0);
}

// The end of a string. Here and below plain loops, not the C library's calls: the first
// call of each would cost every `quiver NAME` start the binding of that function. GCC
// would make the calls of the loops again; clang (the fuzz build) has no such option.
#if defined(__clang__)
#define PLAIN_LOOPS
#else
#define PLAIN_LOOPS [[gnu::optimize("no-tree-loop-distribute-patterns")]]
#endif
PLAIN_LOOPS static char *string_end(char *s) {
    while (*s) ++s;
    return s;
}

// Drops our own name from the argument area in place, so that /proc/PID/cmdline (and ps)
// shows the applet's command line. The kernel lays the strings out back to back.
PLAIN_LOOPS static void shift_argument_area(int argc, char **argv) {
    size_t dropped = size_t(argv[1] - argv[0]);
    char *end = string_end(argv[argc - 1]);
    char *to = argv[0];
    for (char *from = argv[1]; from < end;) *to++ = *from++;
    while (to < end) *to++ = '\0';
    for (int i = 0; i < argc; ++i) argv[i] = argv[i + 1] ? argv[i + 1] - dropped : nullptr;
}

// Some callers (execve with a built array, or a shell) do not place the strings back to
// back; then only the pointer array is rebuilt.
static bool strings_are_contiguous(int argc, char **argv) {
    for (int i = 0; i + 1 < argc; ++i)
        if (string_end(argv[i]) + 1 != argv[i + 1]) return false;
    return true;
}

int quiver_main(int argc, char **argv) {
    if (been_there_done_that || argc - 1 <= 0) list_applets();
    been_there_done_that = 1;
    if (strings_are_contiguous(argc, argv))
        shift_argument_area(argc, argv);
    else
        for (int i = 0; i < argc; ++i) argv[i] = argv[i + 1];
    return dispatch_start(argc - 1, argv);
}

bool qv_secure_start;
const char *qv_exec_name;
char **qv_start_environment;

// The effective ids the executable's set-user-ID and set-group-ID bits gave this start,
// -1 where a bit gave none: only these are given up, an id the caller ran with stays.
// Passed as -1 to setresuid or setresgid, an id is left as it is.
static uid_t given_uid = uid_t(-1);
static gid_t given_gid = gid_t(-1);
static bool grant_read;

static bool nothing_given() {
    return given_uid == uid_t(-1) && given_gid == gid_t(-1);
}

// A secure start may also come from a caller whose ids differ, or from file capabilities:
// the bits and owner of the file that runs tell what it gave. It is opened through
// /proc/self/exe (O_PATH needs no right to read it) and examined by descriptor: a user
// emulator opens the program for that path, while a stat of the path would describe the
// emulator. If it cannot be examined, every effective id that differs from the real one
// counts as given. exec made each saved id the effective one, and an id of the file's that
// the caller already had cannot be told from a given one: it goes too.
// Kept out of line: its frame and stack guard stay off the ordinary start.
[[gnu::noinline]] static void read_grant() {
    uid_t uid, euid, suid;
    gid_t gid, egid, sgid;
    getresuid(&uid, &euid, &suid);
    getresgid(&gid, &egid, &sgid);
    // What an unread file counts as; a failed fstat leaves it as it is.
    struct stat file;
    file.st_mode = S_ISUID | S_ISGID | S_IXGRP;
    file.st_uid = euid;
    file.st_gid = egid;
    int fd = open("/proc/self/exe", O_PATH | O_CLOEXEC);
    if (fd >= 0) {
        fstat(fd, &file);
        close(fd);
    }
    if (euid != uid && file.st_mode & S_ISUID && file.st_uid == euid) given_uid = euid;
    // Without group execute permission the kernel takes the set-group-ID bit for locking.
    if (egid != gid && (file.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP) &&
        file.st_gid == egid)
        given_gid = egid;
}

// Back to the given ids, set aside in the saved ones, for the one call that needs them.
bool raise_privilege() {
    return nothing_given() || (setresuid(uid_t(-1), given_uid, uid_t(-1)) == 0 &&
                               setresgid(gid_t(-1), given_gid, gid_t(-1)) == 0);
}

// The given ids to the real ones: the effective id, and for good the saved one as well.
static bool to_real_ids(bool for_good) {
    uid_t uid = given_uid == uid_t(-1) ? uid_t(-1) : getuid();
    gid_t gid = given_gid == gid_t(-1) ? gid_t(-1) : getgid();
    return setresgid(gid, gid, for_good ? gid : gid_t(-1)) == 0 &&
           setresuid(uid, uid, for_good ? uid : uid_t(-1)) == 0;
}

// Gives the given ids up for good, and dies unless that held and no way back is left; a
// process left with effective uid 0 (its caller's) may take any id anyway. The
// supplementary groups stay as exec left them: the caller's.
void drop_privilege() {
    if (nothing_given()) return;
    if (!to_real_ids(true) || (geteuid() != 0 && raise_privilege()))
        qv_error_msg_and_die("cannot drop privileges");
    given_uid = uid_t(-1);
    given_gid = gid_t(-1);
}

// An applet that may need the privilege (class 1) runs with it set aside in the saved ids
// until it asks for it; every other gives it up before it starts. The grant is read once,
// at the first applet (quiver's re-dispatch settles again). An ordinary start pays no
// system call here.
static void settle_privilege(const Applet &applet) {
    if (qv_secure_start && !grant_read) {
        grant_read = true;
        read_grant();
    }
    if (nothing_given()) return;
    if ((applet.classes & 0x0F) == 0)
        drop_privilege();
    else if (!to_real_ids(false))
        qv_error_msg_and_die("cannot drop privileges");
}

// Runs the applet `name` names, its status in `status`; false when there is none. Unknown
// at the first level, the name is taken as quiver's, so that `LINK APPLET ARGS` works.
static bool run_applet_by_name(const char *name, int argc, char **argv, int &status) {
    ++applet_run_depth;
    current_applet = find_applet_by_name(name);
    if (current_applet) {
        qv_applet_name = current_applet->name;
        settle_privilege(*current_applet);
        if (argc < 2 || compare_name(argv[1], "--help") != 0) {
            status = run_applet_entry(*current_applet, argc, argv);
            return true;
        }
        if (compare_name(current_applet->name, "quiver") == 0)
            current_applet = argc > 2 ? find_applet_by_name(argv[2]) : nullptr;
        if (current_applet) qv_show_usage();
        been_there_done_that = 1;
        quiver_main(0, nullptr);
    }
    if (applet_run_depth == 1) return run_applet_by_name("quiver", argc, argv, status);
    --applet_run_depth;
    return false;
}

// Back to the state of a new process, for a forked child that runs an applet's entry
// instead of an exec.
void dispatch_reset() {
    applet_run_depth = 0;
    been_there_done_that = 0;
    current_applet = nullptr;
}

// Derives the applet name from argv[0]: one leading '-' (a login shell) and any
// directories are dropped.
int dispatch_start(int argc, char **argv) {
    const char *name = argv[0] ? argv[0] : "";
    if (*name == '-') ++name;
    for (const char *p = name; *p; ++p)
        if (*p == '/') name = p + 1;
    qv_applet_name = name;
    if (qv_exec_name && compare_name(name, qv_exec_name) != 0)
        syscall(SYS_prctl, PR_SET_NAME, name); // the kernel keeps the first 15 characters
    qv_exec_name = name;
    // The status goes back to main rather than to exit: returning costs the start of a
    // short applet no binding of exit, and the C library's own exit runs all the same.
    // Every applet that returns its status ends here: whether its output was written is
    // checked once for all of them.
    int status;
    if (!run_applet_by_name(name, argc, argv, status)) qv_error_msg_and_die("applet not found");
    return qv_stdout_status(status);
}
