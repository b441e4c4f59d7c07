/*
 * Looks up a user or group id and passes the name, or null if there is none, to my_getug, whose
 * size argument selects the outcome.
 */
#include "owners.h"

#include "messages.h"
#include "text.h"

#include <cstdio>
#include <grp.h>
#include <pwd.h>

char *my_getug(char *buffer, char *name, long id, int size, char type_letter) {
    if (size > 0) {
        if (name) return safe_strncpy(buffer, name, size_t(size));
        snprintf(buffer, size_t(size), "%ld", id);
        return nullptr;
    }
    if (size < 0 && !name) qv_error_msg_and_die("unknown %cid %ld", type_letter, id);
    return name;
}

char *my_getpwuid(char *buffer, uid_t uid, int size) {
    passwd *pw = getpwuid(uid);
    // With size 0 or less the result points into getpwuid's static storage, which a later lookup
    // may overwrite.
    return my_getug(buffer, pw ? pw->pw_name : nullptr, long(uid), size, 'u');
}

char *my_getgrgid(char *buffer, gid_t gid, int size) {
    group *gr = getgrgid(gid);
    return my_getug(buffer, gr ? gr->gr_name : nullptr, long(gid), size, 'g');
}
