// The dispatcher owns the usage texts; the library tests only need to see that usage ran.
#include "lib/messages.h"

#include <cstdio>
#include <cstdlib>

void qv_show_usage() {
    fputs("usage shown\n", stderr);
    exit(1);
}
