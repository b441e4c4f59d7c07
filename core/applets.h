// The applet table: one record per applet built, sorted by name, generated from the lines of
// applets.def chosen at build time (built_applets.def, written by the build).
#pragma once

// Names are held in the record and entries reached through a switch (applets.cpp), so the
// table holds no pointer: a position-independent start has nothing of it to relocate.
struct Applet {
    char name[9];
    // Install class in the high four bits, privilege class in the low four.
    unsigned char classes;
};

#define APPLET(name, entry, install, privilege, usage) +1
constexpr int NUM_APPLETS = 0
#include "built_applets.def"
    ;
#undef APPLET
extern const Applet applets[NUM_APPLETS + 1];
extern const char applet_usage_texts[];
extern const char *qv_msg_full_version;
extern const Applet *current_applet;

const Applet *find_applet_by_name(const char *name);
// Calls the applet's entry function and returns what it returns.
int run_applet_entry(const Applet &applet, int argc, char **argv);
// Runs the applet that argv[0] names and returns its status; the process entry and quiver's
// re-dispatch call it.
int dispatch_start(int argc, char **argv);
void dispatch_reset();
// The environment the process started with, main's third argument: the shell reads its
// variables from here. Naming the C library's environ instead would cost every start a
// symbol lookup.
extern char **qv_start_environment;
// Whether the kernel marked this start secure (set-ID bits, file capabilities, or a caller
// whose ids differ); main reads it. Only then are the executable's set-ID bits looked at.
extern bool qv_secure_start;
// The last component of the path the program was executed by, which the kernel made the
// process's short name. Where the applet's name differs (the shell starts applets through
// /proc/self/exe: "exe"; `quiver APPLET`), the dispatcher names the process after the
// applet, so that killall, top and the kernel's messages know it by that name.
extern const char *qv_exec_name;
// The effective ids the executable's set-user-ID and set-group-ID bits gave are the
// privilege; an applet of privilege class 1 runs with it set aside: raise_privilege takes
// it back for the call that needs it, and drop_privilege gives it up for good. Ids the
// caller had stay as they were. Both do nothing when the bits gave nothing; should the
// raise fail, the call that needed it fails on its own.
bool raise_privilege();
void drop_privilege();

#define APPLET(name, entry, install, privilege, usage) int entry(int argc, char **argv);
#include "built_applets.def"
#undef APPLET
