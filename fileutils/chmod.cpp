// chmod: changes permission modes, with -R through whole trees.
#include "core/applets.h"

#include "lib/filetree.h"
#include "lib/messages.h"
#include "lib/modes.h"

#include <cstring>
#include <sys/stat.h>

namespace {
const char *mode_text;

// recursive_action examines without following links. A link named on the command line
// (the walk's own starting path) changes the object it points to, computed from that
// object's mode; a link met inside a tree is left alone, so a -R walk never changes
// anything outside the tree.
int change_mode(const char *path, struct stat *record, void *operand) {
    struct stat target;
    if (S_ISLNK(record->st_mode)) {
        if (path != operand) return 1;
        if (stat(path, &target) < 0) {
            qv_perror_msg("%s", path);
            return 0;
        }
        record = &target;
    }
    mode_t mode = record->st_mode;
    if (!qv_parse_mode(mode_text, &mode)) qv_error_msg_and_die("invalid mode: %s", mode_text);
    if (chmod(path, mode & 07777) < 0) {
        qv_perror_msg("%s", path);
        return 0;
    }
    return 1;
}

bool only_r_letters(const char *text) {
    for (; *text; ++text)
        if (*text != 'R') return false;
    return true;
}
} // namespace

int chmod_main(int argc, char **argv) {
    // Options and operands may mix, and a mode may start with '-' ("-w").
    bool recurse = false, scanning = true;
    int operands = 0;
    for (int i = 1; i < argc; ++i) {
        char *arg = argv[i];
        if (scanning && arg[0] == '-') {
            if (strcmp(arg, "--") == 0) {
                scanning = false;
                continue;
            }
            if (arg[1] == 'R') {
                if (!only_r_letters(arg + 1)) qv_show_usage();
                recurse = true;
                continue;
            }
            if (operands) qv_show_usage();
        }
        argv[++operands] = arg; // compacted in place: operands never outrun i
    }
    if (operands < 2) qv_show_usage();
    mode_text = argv[1];
    int status = 0;
    for (int i = 2; i <= operands; ++i)
        if (!recursive_action(argv[i], recurse, 0, 0, change_mode, change_mode, argv[i]))
            status = 1;
    return status;
}
