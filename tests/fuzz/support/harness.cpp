#include "harness.h"

#include "lib/messages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The process entry's export for the management component, which the harness replaces.
extern "C" char glbIfName[128];
char glbIfName[128];

jmp_buf qv_fuzz_usage_return;
volatile bool qv_fuzz_usage_armed;

void qv_show_usage() {
    if (qv_fuzz_usage_armed) {
        qv_fuzz_usage_armed = false;
        longjmp(qv_fuzz_usage_return, 1);
    }
    // As the dispatcher's: an applet run in-process returns through its exit trap.
    fprintf(stderr, "usage of %s\n", qv_applet_name);
    qv_exit(1);
}

// The heap block is exactly size + 1 bytes, so a sanitizer can catch a read past the terminator.
// NULs inside the data are kept, and the caller frees the result.
char *qv_fuzz_string(const uint8_t *data, size_t size) {
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';
    return text;
}
