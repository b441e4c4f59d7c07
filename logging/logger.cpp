// logger: sends its arguments, or each line of standard input, to the system log.
#include "core/applets.h"

#include "lib/getopt.h"
#include "lib/messages.h"
#include "lib/owners.h"
#include "lib/syslog.h"
#include "lib/text.h"
#include "lib/xfuncs.h"
#include "logging/lognames.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace {

int decode_name(const char *word, const LogName *table) {
    if (isdigit(static_cast<unsigned char>(word[0]))) return atoi(word);
    for (; table->name[0]; ++table)
        if (strcasecmp(word, table->name) == 0) return table->value;
    return -1;
}

// "mail.err" gives 16 | 3 = 19, and so does "16.3", as a numeric facility is written already
// shifted. Without a dot the facility is user: "err" gives 8 | 3 = 11. The dot is cut out only for
// the lookup and put back, so a later error message can show the whole text.
int decode_priority(char *text) {
    int facility = LOG_USER;
    const char *level_word = text;
    char *dot = strchr(text, '.');
    if (dot) {
        *dot = '\0';
        facility = decode_name(text, facilitynames);
        if (facility < 0) qv_error_msg_and_die("unknown facility name: %s", text);
        *dot = '.';
        level_word = dot + 1;
    }
    int level = decode_name(level_word, prioritynames);
    if (level < 0) qv_error_msg_and_die("unknown priority name: %s", text);
    return (facility & LOG_FACMASK) | (level & LOG_PRIMASK);
}

} // namespace

int logger_main(int argc, char **argv) {
    static char tag[128];
    my_getpwuid(tag, geteuid(), sizeof tag);
    int options = 0;
    int priority = LOG_USER | LOG_NOTICE;
    int c;
    while ((c = qv_getopt(argc, argv, "p:st:")) > 0) {
        switch (c) {
        case 'p': priority = decode_priority(qv_optarg); break;
        case 's': options |= LOG_PERROR; break;
        case 't': safe_strncpy(tag, qv_optarg, sizeof tag); break;
        default: qv_show_usage();
        }
    }

    // The default facility is the message's own; kern (0) cannot be a default, so it
    // leaves the client's user facility in place.
    qv_openlog(tag, options, priority & LOG_FACMASK);
    if (qv_optind < argc) {
        size_t length = 0;
        for (int i = qv_optind; i < argc; ++i) length += strlen(argv[i]) + 1;
        char *message = static_cast<char *>(xmalloc(length));
        char *end = message;
        for (int i = qv_optind; i < argc; ++i) {
            if (i > qv_optind) *end++ = ' ';
            end = stpcpy(end, argv[i]);
        }
        qv_syslog(priority, "%s", message);
    } else {
        char line[1024];
        int length = 0;
        for (;;) {
            int ch = getchar();
            if (ch == EOF || ch == '\n' || length == sizeof line - 1) {
                line[length] = '\0';
                if (length > 0) qv_syslog(priority, "%s", line);
                length = 0;
                if (ch == EOF) break;
                if (ch == '\n') continue;
            }
            line[length++] = char(ch);
        }
    }
    qv_closelog();
    return 0;
}
