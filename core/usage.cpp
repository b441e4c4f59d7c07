// Usage texts: the applet's synopsis and description from the packed block.
#include "applets.h"

#include "lib/messages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void qv_show_usage() {
    const char *text = applet_usage_texts;
    for (const Applet *a = applets; a != current_applet; ++a) text += strlen(text) + 1;
    if (text[0] == '\b')
        fprintf(stderr, "%s\n\nNo help available.\n\n", qv_msg_full_version);
    else
        fprintf(stderr, "%s\n\nUsage: %s %s\n\n", qv_msg_full_version, current_applet->name, text);
    qv_exit(1);
}
