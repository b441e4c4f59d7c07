/*
 * Checks mode parsing in octal and symbolic form, and the ls-style rendering of a mode. The parser
 * updates a mode in place: symbolic text starts from the value passed in, octal text replaces it,
 * and a failed parse must leave it untouched. Symbolic results also depend on the umask, which a
 * guard object fixes for the duration of the test.
 */
#include "lib/modes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {
// Symbolic modes depend on the umask: every case runs under 022.
struct Umask022 {
    // The initialiser sets the new umask and keeps the previous one, which the destructor puts
    // back.
    mode_t old = umask(022);
    ~Umask022() { umask(old); }
};
} // namespace

TEST(ParseMode, Octal) {
    struct {
        const char *text;
        int ok;
        mode_t mode;
    } cases[] = {{"755", 1, 0755},   {"0755", 1, 0755}, {"7777", 1, 07777},
                 {"10000", 0, 0123}, {"78", 0, 0123},   {"0", 1, 0}};
    for (auto &c : cases) {
        // A start value that no valid case yields, so a refused text that still wrote something
        // would be noticed. "10000" exceeds 07777 and "78" has a digit that is not octal.
        mode_t m = 0123;
        EXPECT_EQ(qv_parse_mode(c.text, &m), c.ok) << c.text;
        EXPECT_EQ(m, c.mode) << c.text;
    }
}

TEST(ParseMode, Symbolic) {
    Umask022 mask;
    // Without a class letter the umask filters the change: "+w" under 022 reaches the owner only,
    // so 0644 stays. "g+w" names its class and gives 0664. Operators apply from left to right:
    // "u-rw+x" takes 0644 to 0044, then to 0144. "X" adds execute here for the directory but not
    // for the plain file.
    struct {
        const char *text;
        mode_t start;
        int ok;
        mode_t mode;
    } cases[] = {
        {"+x", 0644, 1, 0755},
        {"a+x", 0644, 1, 0755},
        {"g+w", 0644, 1, 0664},
        {"+w", 0644, 1, 0644},
        {"u=rwx,go=", 0644, 1, 0700},
        {"go=u", 0644, 1, 0666},
        {"u+s", 0644, 1, 04644},
        {"+t", 0644, 1, 01644},
        {"a+t", 0644, 1, 01644},
        {"o+t", 0644, 1, 0644},
        {"u-rw+x", 0644, 1, 0144},
        {"+X", S_IFREG | 0644, 1, S_IFREG | 0644},
        {"+X", S_IFDIR | 0644, 1, S_IFDIR | 0755},
        {"u+rq", 0644, 0, 0644},
        {"u+,", 0644, 1, 0644},
        {"", 0644, 1, 0644},
        {"u", 0644, 0, 0644},
        {"u*x", 0644, 0, 0644},
        {"ug+x,o-r", 0644, 1, 0750},
        {"=", 0644, 1, 0},
        {"a=r", 07777, 1, 0444},
        {"u+x-w", 0644, 1, 0544},
        {"u+xg", 0644, 0, 0644},
        {",,g+w,", 0644, 1, 0664},
    };
    for (auto &c : cases) {
        mode_t m = c.start;
        EXPECT_EQ(qv_parse_mode(c.text, &m), c.ok) << c.text;
        EXPECT_EQ(m, c.mode) << c.text << " got " << std::oct << m;
    }
}

TEST(ModeString, TypesAndSpecialBits) {
    // A special bit takes the place of the execute letter, in lower case if execute is set and in
    // upper case if not: 04755 gives "rws", 04644 gives "rwS". A file type that is not known shows
    // as "?".
    struct {
        mode_t mode;
        const char *text;
    } cases[] = {
        {S_IFDIR | 0755, "drwxr-xr-x"},  {S_IFREG | 04755, "-rwsr-xr-x"},
        {S_IFREG | 04644, "-rwSr--r--"}, {S_IFDIR | 01777, "drwxrwxrwt"},
        {S_IFDIR | 01776, "drwxrwxrwT"}, {S_IFREG | 02750, "-rwxr-s---"},
        {S_IFLNK | 0777, "lrwxrwxrwx"},  {S_IFIFO | 0600, "prw-------"},
        {S_IFCHR | 0620, "crw--w----"},  {S_IFBLK | 0660, "brw-rw----"},
        {S_IFSOCK | 0755, "srwxr-xr-x"}, {(3u << 12) | 0644, "?rw-r--r--"},
    };
    for (auto &c : cases) EXPECT_STREQ(qv_mode_string(c.mode), c.text);
}
