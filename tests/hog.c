/* What a router's root running code of its own may do to take the machine, for the tests
   of the router's limits. Linked statically, it runs in a router's root of any target.

     hog fork N     forks up to N children, prints "forked K: REASON" (how many, and why
                    it stopped), then waits for a line or the end of its input, and
                    ends once its children have
     hog memory N   takes N MiB of memory of its own, one MiB at a time, printing the
                    count after each */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fputs("usage: hog fork|memory N\n", stderr);
        return 2;
    }
    long n = atol(argv[2]);
    if (strcmp(argv[1], "fork") == 0) {
        int hold[2];
        if (pipe(hold) != 0) return 1;
        long made = 0;
        const char *why = "all made";
        for (; made < n; ++made) {
            pid_t pid = fork();
            if (pid < 0) {
                why = strerror(errno);
                break;
            }
            if (pid == 0) {
                char c;
                close(hold[1]);
                while (read(hold[0], &c, 1) < 0 && errno == EINTR) {
                }
                _exit(0);
            }
        }
        printf("forked %ld: %s\n", made, why);
        fflush(stdout);
        char c;
        while (read(0, &c, 1) == 1 && c != '\n') {
        }
        // Ended and reaped here, so that no child is left to count against the limit.
        close(hold[1]);
        while (wait(NULL) > 0 || errno == EINTR) {
        }
        return 0;
    }
    if (strcmp(argv[1], "memory") == 0) {
        for (long i = 1; i <= n; ++i) {
            char *block = malloc(1 << 20);
            if (block == NULL) {
                printf("refused at %ld\n", i);
                return 1;
            }
            memset(block, 1, 1 << 20);
            printf("%ld\n", i);
            fflush(stdout);
        }
        return 0;
    }
    return 2;
}
