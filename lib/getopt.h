// Option letters to a bit mask, with a small rule language for how options combine.
#pragma once

#include <cstdint>
#include <getopt.h>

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
