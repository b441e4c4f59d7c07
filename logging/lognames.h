// Names of syslog levels and facilities, shared by syslogd (labels) and logger (-p).
#pragma once

struct LogName {
    char name[9];
    int value;
};

// Levels, value 0-7 ("none" is 16); searched in this order, the first match wins.
extern const LogName prioritynames[];
// Facilities, value already shifted left by 3.
extern const LogName facilitynames[];
