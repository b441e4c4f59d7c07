/*
 * Steps through a packed word table by each entry's size byte, ignoring case, and shows usage when
 * no word matches.
 */
#include "linkword.h"

#include "lib/messages.h"

#include <strings.h>

const unsigned char *table_lookup(const char *table, int value_count, const char *word) {
    const auto *entry = reinterpret_cast<const unsigned char *>(table);
    while (unsigned size = entry[value_count]) {
        if (strcasecmp(reinterpret_cast<const char *>(entry + value_count + 1), word) == 0)
            return entry;
        entry += size;
    }
    qv_show_usage();
}
