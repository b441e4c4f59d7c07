// The system-call filters: one for the whole fuzzing process, installed at set-up, refuses
// what nothing in it may do; a child the applet forks adds a stricter one at once.
#include "runner.h"

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace runner {
namespace {
#if defined(__x86_64__)
constexpr uint32_t OWN_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t OWN_ARCH = AUDIT_ARCH_AARCH64;
#else
#error "fuzz sandbox: unknown architecture"
#endif

// Calls nothing in the fuzzing process needs: they fail with EPERM.
constexpr int PROCESS_DENIED[] = {
    SYS_mount,
    SYS_umount2,
    SYS_pivot_root,
    SYS_chroot,
    SYS_swapon,
    SYS_swapoff,
    SYS_init_module,
    SYS_finit_module,
    SYS_delete_module,
    SYS_kexec_load,
    SYS_kexec_file_load,
    SYS_reboot,
    SYS_settimeofday,
    SYS_clock_settime,
    SYS_adjtimex,
    SYS_clock_adjtime,
    SYS_syslog,
    SYS_sethostname,
    SYS_setdomainname,
    SYS_chmod,
    SYS_fchmod,
    SYS_fchmodat,
    SYS_chown,
    SYS_fchown,
    SYS_lchown,
    SYS_fchownat,
    SYS_mknod,
    SYS_mknodat,
    SYS_link,
    SYS_linkat,
    SYS_symlink,
    SYS_symlinkat,
    SYS_truncate,
    SYS_utime,
    SYS_utimes,
    SYS_utimensat,
    SYS_futimesat,
    SYS_setxattr,
    SYS_lsetxattr,
    SYS_fsetxattr,
    SYS_removexattr,
    SYS_lremovexattr,
    SYS_fremovexattr,
    SYS_socket,
    SYS_socketpair,
    SYS_unshare,
    SYS_setns,
    SYS_openat2,
    SYS_open_by_handle_at,
    SYS_name_to_handle_at,
    SYS_fsopen,
    SYS_fsmount,
    SYS_move_mount,
    SYS_open_tree,
    SYS_mount_setattr,
    SYS_acct,
    SYS_quotactl,
    SYS_setuid,
    SYS_setgid,
    SYS_setreuid,
    SYS_setregid,
    SYS_setresuid,
    SYS_setresgid,
    SYS_setgroups,
    SYS_setfsuid,
    SYS_setfsgid,
    SYS_setsid,
    SYS_setpgid,
    SYS_sync,
    SYS_syncfs,
    SYS_shmget,
    SYS_semget,
    SYS_msgget,
    SYS_ioperm,
    SYS_iopl,
};

// A forked child also may not remove, rename or create files, open for writing, signal
// other processes, use devices or start programs.
constexpr int CHILD_DENIED[] = {
    SYS_unlink, SYS_unlinkat, SYS_rmdir,    SYS_rename, SYS_renameat, SYS_renameat2,
    SYS_mkdir,  SYS_mkdirat,  SYS_creat,    SYS_kill,   SYS_tkill,    SYS_ioctl,
    SYS_ptrace, SYS_execve,   SYS_execveat, SYS_fork,   SYS_vfork,
};
} // namespace

bool install_filter(bool child) {
    constexpr uint32_t write_flags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;
    constexpr uint32_t eperm = SECCOMP_RET_ERRNO | EPERM;
    constexpr uint32_t eacces = SECCOMP_RET_ERRNO | EACCES;
    constexpr size_t denied_count =
        sizeof PROCESS_DENIED / sizeof(int) + sizeof CHILD_DENIED / sizeof(int);
    sock_filter program[8 + 2 * denied_count + 12];
    size_t n = 0;
    auto put = [&](sock_filter f) { program[n++] = f; };
    put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, OWN_ARCH, 1, 0));
    put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    put(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1)); // the x32 calls
    put(BPF_STMT(BPF_RET | BPF_K, eperm));
    auto deny = [&](int call) {
        put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(call), 0, 1));
        put(BPF_STMT(BPF_RET | BPF_K, eperm));
    };
    // A child inherits the process's filter: its own only adds to it, and is short, since
    // the kernel weighs every new filter against every call when it is installed.
    if (!child)
        for (int call : PROCESS_DENIED) deny(call);
    if (child) {
        for (int call : CHILD_DENIED) deny(call);
        // openat(dirfd, path, flags, mode) and open(path, flags, mode): the low word of flags.
        put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 4));
        put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])));
        put(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, write_flags, 0, 1));
        put(BPF_STMT(BPF_RET | BPF_K, eacces));
        put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
#ifdef SYS_open
        put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 0, 3));
        put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])));
        put(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, write_flags, 0, 1));
        put(BPF_STMT(BPF_RET | BPF_K, eacces));
#endif
    }
    put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog fprog = {static_cast<unsigned short>(n), program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}
} // namespace runner
