/* Keyrings for the boot tests, by their system calls (no keyutils needed):
 *   keyprobe session FILE COMMAND...  joins a new session keyring, adds the user key
 *                                     "qv-caller-key" to it, runs COMMAND and, once it
 *                                     has ended, writes the descriptions of the keys
 *                                     in the session keyring to FILE, one a line
 *   keyprobe add DESCRIPTION          adds a user key to the session keyring
 *   keyprobe read DESCRIPTION         reads the payload of every key of that description
 *                                     that /proc/keys shows; status 0 if one was read
 * Built static, so that it runs in a router's root whatever its C library. */
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define KEY_SPEC_SESSION_KEYRING -3
#define KEYCTL_JOIN_SESSION_KEYRING 1
#define KEYCTL_DESCRIBE 6
#define KEYCTL_READ 11

static long add_user_key(const char *description) {
    return syscall(SYS_add_key, "user", description, "quiver", 6, KEY_SPEC_SESSION_KEYRING);
}

static int list_session(const char *path) {
    int serials[256];
    long n = syscall(SYS_keyctl, KEYCTL_READ, KEY_SPEC_SESSION_KEYRING, serials, sizeof serials);
    FILE *out = fopen(path, "w");
    if (n < 0 || !out) {
        perror("keyprobe: session keyring");
        return 1;
    }
    for (long i = 0; i < n / (long)sizeof *serials && i < 256; ++i) {
        /* "type;uid;gid;perm;description" */
        char text[512];
        long k = syscall(SYS_keyctl, KEYCTL_DESCRIBE, serials[i], text, sizeof text);
        if (k <= 0 || k > (long)sizeof text) continue;
        const char *description = strrchr(text, ';');
        fprintf(out, "%s\n", description ? description + 1 : text);
    }
    return fclose(out) == 0 ? 0 : 1;
}

static int read_keys(const char *wanted) {
    FILE *keys = fopen("/proc/keys", "r");
    char line[512];
    int read_one = 0;
    while (keys && fgets(line, sizeof line, keys)) {
        unsigned serial;
        char description[256];
        if (sscanf(line, "%x %*s %*s %*s %*s %*s %*s %*s %255[^:]", &serial, description) != 2 ||
            strcmp(description, wanted) != 0)
            continue;
        char payload[64];
        if (syscall(SYS_keyctl, KEYCTL_READ, serial, payload, sizeof payload) >= 0)
            read_one = 1;
        else
            perror("keyprobe: read");
    }
    return read_one ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "read") == 0) return read_keys(argv[2]);
    if (argc == 3 && strcmp(argv[1], "add") == 0) {
        if (add_user_key(argv[2]) < 0) {
            perror("keyprobe: add_key");
            return 1;
        }
        return 0;
    }
    if (argc < 4 || strcmp(argv[1], "session") != 0) {
        fputs("usage: keyprobe session FILE COMMAND... | keyprobe add|read DESCRIPTION\n", stderr);
        return 2;
    }
    if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, "qv-caller") < 0 ||
        add_user_key("qv-caller-key") < 0) {
        perror("keyprobe: session keyring");
        return 1;
    }
    pid_t child = fork();
    if (child == 0) {
        execvp(argv[3], argv + 3);
        perror(argv[3]);
        _exit(127);
    }
    int status = 1;
    if (child < 0 || waitpid(child, &status, 0) < 0) return 1;
    if (list_session(argv[2]) != 0) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
