// The table and the packed usage texts, both expanded from the applets chosen for this build.
#include "applets.h"

#include <cstddef>

#define NO_HELP "\b"

#define APPLET(name, entry, install, privilege, usage) {name, (install) << 4 | (privilege)},
constexpr Applet applets[NUM_APPLETS + 1] = {
#include "built_applets.def"
    {"", 0},
};
#undef APPLET

// One case per line of the table, numbered by the counter in the same order: the compiler
// makes a table of offsets of it, which needs no relocation at start.
int run_applet_entry(const Applet &applet, int argc, char **argv) {
    constexpr int first = __COUNTER__ + 1;
#define APPLET(name, entry, install, privilege, usage)                                             \
    case __COUNTER__ - first: return entry(argc, argv);
    switch (&applet - applets) {
#include "built_applets.def"
    }
#undef APPLET
    return 127;
}

// Texts in table order, each ending in its NUL; the text of entry i follows the i-th NUL.
#define APPLET(name, entry, install, privilege, usage) usage "\0"
constexpr char applet_usage_texts[] =
#include "built_applets.def"
    ;
#undef APPLET

namespace {
constexpr int compare_names(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

constexpr bool table_is_sorted() {
    for (int i = 1; i < NUM_APPLETS; ++i)
        if (compare_names(applets[i - 1].name, applets[i].name) >= 0) return false;
    return applets[NUM_APPLETS].name[0] == '\0';
}

constexpr int count_usage_texts() {
    int n = 0;
    for (size_t i = 0; i + 1 < sizeof applet_usage_texts; ++i)
        if (applet_usage_texts[i] == '\0') ++n;
    return n;
}
} // namespace

static_assert(table_is_sorted(), "applets.def must list exactly the applets, sorted by strcmp");
static_assert(count_usage_texts() == NUM_APPLETS, "every applet needs exactly one usage text");
