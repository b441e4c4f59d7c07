// Entries of applets that are not part of this build yet. Each fails plainly, in the
// house form, rather than pretending to work. Remove a line when its applet lands.
#include "applets.h"

#include "lib/messages.h"

[[maybe_unused]] static int not_built() { // unused once every applet is built
    qv_error_msg("applet not built yet");
    return 1;
}

#define UNBUILT(entry)                                                                             \
    int entry(int, char **) {                                                                      \
        return not_built();                                                                        \
    }

