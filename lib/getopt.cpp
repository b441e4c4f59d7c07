/*
 * Turns command-line options into a bit mask. qv_getopt_ulflags builds a table with an entry per
 * option letter, lets apply_rules adjust the entries from the global rule string, then runs
 * getopt_long and folds the masks of each option into the result. The rule string and the long
 * option table must be set before the call and stay set after it.
 */
#include "getopt.h"

#include "messages.h"
#include "xfuncs.h"

#include <cstdarg>
#include <cstring>

const char *qv_opt_complementaly;
static const struct option no_long_options[] = {{nullptr, 0, nullptr, 0}};
const struct option *qv_applet_long_options = no_long_options;

// Prepends, so repeated options end up in reverse: "-x a -x b" lists b, then a. The text itself is
// not copied.
llist_t *llist_add_to(llist_t *list, char *text) {
    auto *node = static_cast<llist_t *>(xmalloc(sizeof(llist_t)));
    node->data = text;
    node->link = list;
    return node;
}

namespace {
struct OptionEntry {
    char letter;
    unsigned char list_flag;
    uint32_t set_mask;
    uint32_t clear_mask;
    uint32_t conflict_mask;
    void **slot;
};

OptionEntry *find_entry(OptionEntry *table, int count, int letter) {
    for (int i = 0; i < count; ++i)
        if (table[i].letter == letter) return &table[i];
    return nullptr;
}

// A rule names an owner letter, then letters whose bits join its set, clear or conflict mask; '-'
// or '~' holds for the letters after it. With f as 1 and i as 2, "f-i:i-f" lets the later option
// win: "-f -i" gives 1, then 2. A rule with an unknown owner is passed over.
void apply_rules(OptionEntry *table, int count, const char *rules) {
    while (*rules) {
        OptionEntry *owner = find_entry(table, count, static_cast<unsigned char>(*rules));
        if (*rules != ':') ++rules;
        enum { SET, CLEAR, CONFLICT } target = SET;
        for (; *rules && *rules != ':'; ++rules) {
            if (!owner) continue;
            if (*rules == '-')
                target = CLEAR;
            else if (*rules == '~')
                target = CONFLICT;
            else if (*rules == '*')
                owner->list_flag = 1;
            else if (OptionEntry *other =
                         find_entry(table, count, static_cast<unsigned char>(*rules))) {
                // This mask may already have been widened by an earlier rule, so the order of
                // rules counts.
                uint32_t bits = other->set_mask;
                if (target == SET)
                    owner->set_mask |= bits;
                else if (target == CLEAR)
                    owner->clear_mask |= bits;
                else
                    owner->conflict_mask |= bits;
            }
        }
        if (*rules == ':') ++rules;
    }
}
} // namespace

uint32_t qv_getopt_ulflags(int argc, char **argv, const char *optstring, ...) {
    OptionEntry table[32];
    int count = 0;
    va_list args;
    va_start(args, optstring);
    const char *s = optstring;
    if (*s == '+' || *s == '-') ++s;
    for (; *s && count < 32; ++s) {
        if (*s == ':') continue;
        OptionEntry &e = table[count];
        e = {*s, 0, uint32_t(1) << count, 0, 0, nullptr};
        ++count;
        if (s[1] == ':') {
            e.slot = va_arg(args, void **);
            while (s[1] == ':') ++s;
        }
    }
    va_end(args);

    if (qv_opt_complementaly) apply_rules(table, count, qv_opt_complementaly);

    uint32_t result = 0;
    int c;
    while ((c = getopt_long(argc, argv, optstring, qv_applet_long_options, nullptr)) > 0) {
        OptionEntry *e = find_entry(table, count, c);
        if (!e || c == '?' || c == ':') qv_show_usage();
        // Tested before this option adds its own bits, so a letter that conflicts with itself is
        // flagged only when repeated.
        if (result & e->conflict_mask) result |= QV_OPT_CONFLICT;
        if (e->list_flag) {
            auto **list = reinterpret_cast<llist_t **>(e->slot);
            if (list) *list = llist_add_to(*list, optarg);
        } else if (e->slot) {
            *reinterpret_cast<char **>(e->slot) = optarg;
        }
        result &= ~e->clear_mask;
        result |= e->set_mask;
    }
    return result;
}
