// Process entry: everything starts in the dispatcher.
#include "applets.h"

#include <elf.h>

// The router's management component reads the interface name from here.
extern "C" {
__attribute__((used, visibility("default"))) char glbIfName[128];
}

// The kernel's auxiliary vector follows the environment on the initial stack; the secure
// flag and the name of the file the program was executed by are read from there, which costs no
// library call at every start.
static void read_auxiliary_vector(char **envp) {
    while (*envp) ++envp;
    for (auto *entry = reinterpret_cast<const unsigned long *>(envp + 1); entry[0] != AT_NULL;
         entry += 2) {
        if (entry[0] == AT_SECURE) qv_secure_start = entry[1] != 0;
        if (entry[0] == AT_EXECFN) {
            const char *path = reinterpret_cast<const char *>(entry[1]);
            qv_exec_name = path;
            for (; *path; ++path)
                if (*path == '/') qv_exec_name = path + 1;
        }
    }
}

int main(int argc, char **argv, char **envp) {
    qv_start_environment = envp;
    read_auxiliary_vector(envp);
    return dispatch_start(argc, argv);
}
