// The process scanner, process lookup by name and the signal-name table, shared by the
// process tools and init.
#pragma once

struct ProcRecord {
    int pid;
    char user[9];
    char state[4];
    unsigned long rss; // KiB
    int ppid;
    unsigned pcpu; // tenths of a percent; only top fills it in
    unsigned long stime;
    unsigned long utime;
    char *cmd; // heap copy of the command line or null; the caller frees it
    char short_cmd[16];
};

// The next process of the current scan, or null when the scan is complete (the next call
// starts a new one). The record is overwritten by the next call.
ProcRecord *procps_scan(bool with_cmdline);

// Heap array of the pids whose short name is name, ending with 0; {-1} when none.
long *find_pid_by_name(const char *name);

// Converts between signal names and numbers; see signals.cpp. Result in a static buffer.
const char *u_signal_names(const char *text, int *number, int start);

// Signal table walk for the listing: the name of signal number, searching from the
// second entry, or null.
const char *qv_signal_name_of(int number);

// Sends sig to the running init (or linuxrc); the kill result.
int kill_init(int sig);

// Copies a name for display: bytes below 0x20 become blanks.
void qv_blank_controls(char *text);
