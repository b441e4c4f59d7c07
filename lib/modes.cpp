/*
 * Converts file modes from and to text. qv_parse_mode takes octal or symbolic text and works on a
 * copy of the caller's mode, which is stored only when the whole text is valid; qv_mode_string
 * produces the ten-character form of a long listing.
 */
#include "modes.h"

#include <cstring>
#include <sys/stat.h>

namespace {
struct LetterBits {
    char letter;
    mode_t bits;
};
// The classes include special bits, so that masking with them sorts out 's': "u+s" keeps 04000 of
// 06000 and "g+s" keeps 02000.
constexpr LetterBits CLASS_BITS[] = {{'a', 07777}, {'u', 04700}, {'g', 02070}, {'o', 00007}};
constexpr LetterBits PERMISSION_BITS[] = {
    {'r', 0444}, {'w', 0222}, {'x', 0111}, {'s', 06000}, {'t', 01000}};
constexpr LetterBits COPY_BITS[] = {{'u', 0700}, {'g', 0070}, {'o', 0007}};

const LetterBits *lookup(const LetterBits *table, size_t n, char letter) {
    for (size_t i = 0; i < n; ++i)
        if (table[i].letter == letter) return &table[i];
    return nullptr;
}
template <size_t N>
const LetterBits *lookup(const LetterBits (&table)[N], char letter) {
    return lookup(table, N, letter);
}

bool parse_octal(const char *text, mode_t *mode) {
    mode_t value = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '7') return false;
        value = value * 8 + mode_t(*p - '0');
        // Checked after each digit, so a long string is refused before the value can overflow.
        if (value > 07777) return false;
    }
    *mode = value;
    return true;
}

// Spreads any read, write or execute bit of one class to all three classes.
mode_t widen(mode_t bits) {
    mode_t out = 0;
    if (bits & 0444) out |= 0444;
    if (bits & 0222) out |= 0222;
    if (bits & 0111) out |= 0111;
    return out;
}
} // namespace

int qv_parse_mode(const char *text, mode_t *mode) {
    if (*text >= '0' && *text <= '7') return parse_octal(text, mode);

    // The umask can be read only by setting it, hence the second call to put it back.
    mode_t mask = umask(0);
    umask(mask);
    mode_t m = *mode;
    const char *p = text;
    while (*p) {
        if (*p == ',') {
            ++p;
            continue;
        }
        mode_t classes = 0;
        while (const LetterBits *c = lookup(CLASS_BITS, *p)) {
            classes |= c->bits;
            ++p;
        }
        if (!*p) return 0; // class letters with nothing after them
        // One or more actions: an operator, then a copy letter or permission letters.
        do {
            char op = *p++;
            if (op != '+' && op != '-' && op != '=') return 0;
            if (op == '=') m &= ~(classes ? classes : 07777);
            mode_t bits = 0;
            if (const LetterBits *copy = lookup(COPY_BITS, *p)) {
                // The copied bits are spread to all classes and cut down to the wanted ones below.
                // For "g=u" on 0640, '=' leaves 0600, widen gives 0666, the group mask keeps 0060
                // and the result is 0660.
                bits = widen(m & copy->bits);
                ++p;
            } else {
                for (;; ++p) {
                    if (*p == 'X') {
                        // Needs the file type bits in the caller's mode to recognise a directory.
                        if (m & (S_IFDIR | 0111)) bits |= 0111;
                    } else if (const LetterBits *perm = lookup(PERMISSION_BITS, *p)) {
                        bits |= perm->bits;
                    } else {
                        break;
                    }
                }
            }
            // Without class letters the umask limits the change: "+w" on 0444 under umask 022 adds
            // 0200 only, giving 0644.
            bits &= classes ? classes : ~mask;
            if (op == '-')
                m &= ~bits;
            else
                m |= bits;
        } while (*p == '+' || *p == '-' || *p == '=');
        if (*p && *p != ',') return 0;
    }
    *mode = m;
    return 1;
}

// Returns a static buffer that the next call overwrites, so a result must be used or copied before
// then.
const char *qv_mode_string(mode_t mode) {
    static constexpr char TYPE_CHARS[] = "?pc?d?b?-?l?s???";
    static char buf[11];
    buf[0] = TYPE_CHARS[(mode >> 12) & 0xf];
    static constexpr char RWX[] = "rwx";
    for (int i = 0; i < 9; ++i) buf[1 + i] = (mode & (0400 >> i)) ? RWX[i % 3] : '-';
    // A special bit takes the place of its class's execute letter, in lower case if execute is set
    // too: 04755 shows "rws" for the owner, 04644 shows "rwS".
    if (mode & S_ISUID) buf[3] = (mode & S_IXUSR) ? 's' : 'S';
    if (mode & S_ISGID) buf[6] = (mode & S_IXGRP) ? 's' : 'S';
    if (mode & S_ISVTX) buf[9] = (mode & S_IXOTH) ? 't' : 'T';
    buf[10] = '\0';
    return buf;
}
