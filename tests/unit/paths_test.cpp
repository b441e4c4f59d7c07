#include "lib/filetree.h"
#include "lib/owners.h"
#include "lib/paths.h"
#include "lib/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

TEST(Paths, SimplifyPath) {
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"/a/./b/../c/", "/a/c"}, {"//x//y", "/x/y"},     {"/..", "/"},           {"/", "/"},
        {"/a/..", "/"},           {"/.a/...", "/.a/..."}, {"/a/b/../../..", "/"}, {"/a/.", "/a"}};
    for (auto &c : cases) {
        char *s = qv_simplify_path(c.in);
        EXPECT_STREQ(s, c.out) << c.in;
        free(s);
    }
}

TEST(Paths, SimplifyRelativeUsesWorkingDirectory) {
    char *old = getcwd(nullptr, 0);
    // Relative input resolves against the working directory, so a known one fixes the result:
    // "a/../../b" goes through /usr/a, /usr and / and ends at /b.
    ASSERT_EQ(chdir("/usr"), 0);
    char *s = qv_simplify_path("a/../../b");
    EXPECT_STREQ(s, "/b");
    free(s);
    s = qv_simplify_path("lib");
    EXPECT_STREQ(s, "/usr/lib");
    free(s);
    ASSERT_EQ(chdir(old), 0);
    free(old);
}

TEST(Paths, ConcatPathFile) {
    struct {
        const char *dir, *name, *out;
    } cases[] = {{"/", "etc", "/etc"},
                 {"a/", "/b", "a/b"},
                 {"a", "b", "a/b"},
                 {nullptr, "x", "/x"},
                 {"", "x", "/x"}};
    for (auto &c : cases) {
        char *s = concat_path_file(c.dir, c.name);
        EXPECT_STREQ(s, c.out);
        free(s);
    }
    // Only the exact names "." and ".." give null; "..." below is an ordinary name.
    EXPECT_EQ(concat_subpath_file("d", "."), nullptr);
    EXPECT_EQ(concat_subpath_file("d", ".."), nullptr);
    char *s = concat_subpath_file("d", "...");
    EXPECT_STREQ(s, "d/...");
    free(s);
}

TEST(Paths, LastPathComponent) {
    struct {
        const char *in, *result, *rewritten;
    } cases[] = {{"a/b/", "b", "a/b"}, {"/usr//lib//", "lib", "/usr//lib"},
                 {"///", "/", "/"},    {"file", "file", "file"},
                 {"", "", ""},         {"/", "/", "/"}};
    for (auto &c : cases) {
        // The helper cuts trailing slashes in the caller's buffer, so it needs a writable copy.
        std::string buf = c.in;
        EXPECT_STREQ(qv_get_last_path_component(buf.data()), c.result) << c.in;
        EXPECT_STREQ(buf.c_str(), c.rewritten) << c.in;
    }
}

TEST(Text, SafeStrncpyAndLastChar) {
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_STREQ(safe_strncpy(buf, "abcdef", sizeof buf), "abc");
    EXPECT_STREQ(safe_strncpy(buf, "a", sizeof buf), "a");
    const char *t = "abc/";
    EXPECT_EQ(last_char_is(t, '/'), t + 3);
    const char *slash = "/";
    // The pointer is kept in a variable because two equal literals need not share an address.
    EXPECT_EQ(last_char_is(slash, '/'), slash);
    EXPECT_EQ(last_char_is("a/b", '/'), nullptr);
    EXPECT_EQ(last_char_is("", '/'), nullptr);
    EXPECT_EQ(last_char_is(nullptr, '/'), nullptr);
}

TEST(Text, EscapeSequences) {
    // An octal value must fit a byte: "777" would be 511, so only "77" is used, giving 63, which
    // is '?'. An unknown sequence yields the backslash and consumes nothing.
    struct {
        const char *in;
        char value;
        int used;
    } cases[] = {{"101", 'A', 3}, {"x41", 'A', 3}, {"x4", 4, 2},   {"777", '?', 2}, {"xg", '\\', 0},
                 {"q", '\\', 0},  {"", '\\', 0},   {"t", '\t', 1}, {"\\", '\\', 1}, {"0", 0, 1}};
    for (auto &c : cases) {
        const char *p = c.in;
        EXPECT_EQ(qv_process_escape_sequence(&p), c.value) << c.in;
        EXPECT_EQ(p - c.in, c.used) << c.in;
    }
}

namespace {
// Feeds text to standard input and asks once.
int confirm(const char *text) {
    FILE *f = tmpfile();
    fputs(text, f);
    rewind(f);
    FILE *saved = stdin;
    stdin = f;
    int answer = qv_ask_confirmation();
    int next = fgetc(stdin);
    stdin = saved;
    fclose(f);
    // Packs the answer and the first unread character into one number, so a check also shows how
    // much input was consumed.
    return answer * 1000 + next;
}
} // namespace

TEST(Confirmation, FirstNonBlankDecides) {
    EXPECT_EQ(confirm("  yes\n"), 1000 + EOF);
    EXPECT_EQ(confirm("Y\nnext"), 1000 + 'n'); // reads exactly one line
    EXPECT_EQ(confirm("ny\n"), EOF);
    EXPECT_EQ(confirm("\n"), EOF);
    EXPECT_EQ(confirm(""), EOF);
    EXPECT_EQ(confirm("\ty"), 1000 + EOF);
}

TEST(Owners, NamesAndNumbers) {
    char buf[16];
    EXPECT_STREQ(my_getpwuid(buf, 0, sizeof buf), "root");
    EXPECT_STREQ(my_getgrgid(buf, 0, sizeof buf), "root");
    // An unknown id returns null but still leaves its decimal digits in the buffer.
    EXPECT_EQ(my_getpwuid(buf, 54321, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "54321");
    EXPECT_EQ(my_getpwuid(buf, 54321, 0), nullptr);
    EXPECT_EXIT(my_getpwuid(buf, 54321, -1), testing::ExitedWithCode(1), "unknown uid 54321");
}

TEST(Text, NthOfPackedList) {
    static constexpr char list[] = "first\0\0third\0";
    EXPECT_STREQ(qv_nth_text(list, sizeof list, 0), "first");
    EXPECT_STREQ(qv_nth_text(list, sizeof list, 1), "");
    EXPECT_STREQ(qv_nth_text(list, sizeof list, 2), "third");
    EXPECT_EQ(qv_nth_text(list, sizeof list, 3), nullptr);
    EXPECT_EQ(qv_nth_text(list, sizeof list, 4000000000u), nullptr);
    static constexpr char empty[] = "";
    EXPECT_EQ(qv_nth_text(empty, sizeof empty, 0), nullptr);
}
