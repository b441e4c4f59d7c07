// pwd: prints the working directory.
#include "core/applets.h"

#include "lib/paths.h"
#include "lib/xfuncs.h"

#include <cstdio>

int pwd_main(int, char **) {
    char *cwd = xgetcwd(nullptr);
    if (!cwd) return 1;
    puts(cwd);
    qv_fflush_stdout_and_exit(0);
}
