// Process entry: everything starts in the dispatcher.
#include "applets.h"

#include <elf.h>

// The router's management component reads the interface name from here.
extern "C" {
__attribute__((used, visibility("default"))) char glbIfName[128];
}

// The kernel's auxiliary vector follows the environment on the initial stack; its secure
// flag is read from there, which costs no library call at every start.
static bool started_secure(char **envp) {
    while (*envp) ++envp;
    for (auto *entry = reinterpret_cast<const unsigned long *>(envp + 1); entry[0] != AT_NULL;
         entry += 2)
        if (entry[0] == AT_SECURE) return entry[1] != 0;
    return false;
}

int main(int argc, char **argv, char **envp) {
    qv_start_environment = envp;
    qv_secure_start = started_secure(envp);
    return dispatch_start(argc, argv);
}
