// Word tables of the link-layer tools, packed as bytes: each entry is its values (one byte
// each), a byte with the size of the whole entry, and the NUL-terminated word; a size
// byte of 0 ends the table.
#pragma once

#include <cstddef>

// The values of the entry whose word equals word in any case; an unknown word shows usage.
const unsigned char *table_lookup(const char *table, int value_count, const char *word);

// True when every size byte of the table matches its entry; checked at compile time.
template <size_t N>
constexpr bool packed_table_ok(const char (&table)[N], int value_count) {
    size_t at = 0;
    while (at + size_t(value_count) < N) {
        size_t size = (unsigned char)table[at + size_t(value_count)];
        if (size == 0) return at + size_t(value_count) + 1 == N; // the literal's NUL ends it
        size_t word = at + size_t(value_count) + 1, length = 0;
        while (word + length < N && table[word + length]) ++length;
        if (size != size_t(value_count) + 1 + length + 1) return false;
        at += size;
    }
    return false;
}
