// Option letters to a bit mask, with a small rule language for how options combine, over
// an option parser of our own with the C library's rules and messages. Its state is ours:
// the C library's optind and optarg would cost a symbol lookup at every start.
#pragma once

#include <cstdint>
#include <getopt.h> // struct option only

// The next element of argv to look at (0 starts a new parse), the argument of the option
// just returned, the letter of the last faulty option, and whether faults are reported.
extern int qv_optind;
extern char *qv_optarg;
extern int qv_optopt;
extern int qv_opterr;

// getopt and getopt_long: letters, then '?' for a fault (reported on standard error), -1
// at the end with qv_optind at the first operand.
int qv_getopt(int argc, char **argv, const char *optstring);
int qv_getopt_long(int argc, char **argv, const char *optstring, const struct option *longopts,
                   int *longind);

// Bit 31 of a qv_getopt_ulflags result: options were given that the rules forbid together.
constexpr uint32_t QV_OPT_CONFLICT = 0x80000000u;

// Rule string for the next call ("f-i:i-f", "d~ds:s~ds", ...); null for none.
extern const char *qv_opt_complementaly;
// Long options accepted by the next call (the getopt_long table); empty by default.
extern const struct option *qv_applet_long_options;

struct llist_t {
    char *data;
    llist_t *link;
};
llist_t *llist_add_to(llist_t *list, char *text);

// One result bit per option letter, in the order of the letters. After optstring comes
// one pointer per letter that takes an argument (char ** for plain options, llist_t **
// for options marked with '*' in the rules). Shows usage on any unknown option.
uint32_t qv_getopt_ulflags(int argc, char **argv, const char *optstring, ...);
