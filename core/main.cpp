// Process entry: everything starts in the dispatcher.
#include "applets.h"

// The router's management component reads the interface name from here.
extern "C" {
__attribute__((used, visibility("default"))) char glbIfName[128];
}

int main(int argc, char **argv) {
    return dispatch_start(argc, argv);
}
