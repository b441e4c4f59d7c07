// The component's logging: lines go to the system log as "function:line: text".
#include "hub/hub.h"

#include <cstdarg>
#include <cstdio>

#include "lib/messages.h"
#include "lib/syslog.h"

namespace {

// A larger number is less urgent: with 5 here, level 5 is logged and level 6 is dropped.
int current_level = 5;

struct EntityName {
    uint32_t entity;
    char name[7];
};
constexpr EntityName entity_names[] = {
    {HUB_ENTITY_CTLD, "ctld"}, {HUB_ENTITY_WARDEN, "warden"}, {HUB_ENTITY_TFTPD, "tftpd"},
    {HUB_ENTITY_TFTP, "tftp"}, {HUB_ENTITY_PING, "ping"},
};

} // namespace

void hubLog_init(uint32_t entity) {
    const char *ident = qv_applet_name;
    for (const EntityName &e : entity_names)
        if (e.entity == entity) ident = e.name;
    // Connected at once: a caller that chroots later still reaches the log daemon.
    qv_openlog(ident, LOG_NDELAY, LOG_DAEMON);
}

void hubLog_setLevel(int level) {
    current_level = level;
}

void log_log(int level, const char *function, int line, const char *fmt, ...) {
    if (level > current_level) return;
    char text[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    // vsnprintf has cut the text to 1023 bytes if it was longer. The mask passes on the priority
    // bits alone.
    qv_syslog(level & LOG_PRIMASK, "%s:%d: %s", function, line, text);
}
