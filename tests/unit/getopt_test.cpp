/*
 * Checks how command line options become a bit mask, and how the rule string changes that mask. A
 * CommandLine turns literals into a writable argv and resets getopt, the rules are put in a
 * global, and the parser returns the flags while storing option arguments through the pointers it
 * is given. Rules and long options are process-wide state, so they have to be set before the
 * parser is called.
 */
#include "lib/getopt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
// Runs the parser on a command line the way an applet would.
struct CommandLine {
    std::vector<std::string> words;
    std::vector<char *> argv;
    explicit CommandLine(std::initializer_list<const char *> list) {
        for (const char *w : list) words.emplace_back(w);
        // Pointers are taken only once all words are stored, because a growing vector moves its
        // strings and short ones keep their text inside the object. For the same reason a copied
        // CommandLine would still point into the original.
        for (auto &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        optind = 0; // full reset of getopt's state between calls
    }
    int argc() const { return int(argv.size()) - 1; }
};

// Clears the rules after the call, so that they do not leak into the next parse.
uint32_t parse(std::initializer_list<const char *> words, const char *optstring,
               const char *rules) {
    CommandLine cl(words);
    qv_opt_complementaly = rules;
    uint32_t r = qv_getopt_ulflags(cl.argc(), cl.argv.data(), optstring);
    qv_opt_complementaly = nullptr;
    return r;
}
} // namespace

TEST(GetoptRules, BitsFollowLetterOrder) {
    // The bit is the letter's position in the option string, counted from 0: "a" is fifth after
    // "p", giving 1 << 5 = 32. Below, "l" and "L" give 1 + 8 = 9.
    EXPECT_EQ(parse({"cp", "-a", "x", "y"}, "pdRfiar", nullptr), 32u);
    EXPECT_EQ(parse({"wc", "-L", "-l"}, "lwcL", nullptr), 9u);
    EXPECT_EQ(parse({"x"}, "lwcL", nullptr), 0u);
}

TEST(GetoptRules, ClearMaskMakesLaterOptionWin) {
    struct Case {
        std::initializer_list<const char *> words;
        uint32_t expected;
    } cases[] = {
        {{"rm", "-fi"}, 2u},
        {{"rm", "-if"}, 1u},
        {{"rm", "-f", "-r"}, 1u | 8u},
        {{"rm", "-i", "-R", "-f"}, 1u | 4u},
    };
    // "f-i" lets f clear the bit of i, and "i-f" the reverse. For "-fi", f sets 1, then i clears
    // it and sets 2, so the result is 2.
    for (auto &c : cases) EXPECT_EQ(parse(c.words, "fiRr", "f-i:i-f"), c.expected);
}

TEST(GetoptRules, ConflictMaskSetsBit31) {
    const char *d = nullptr, *s = nullptr, *r = nullptr, *iso = nullptr;
    auto run = [&](std::initializer_list<const char *> words) {
        CommandLine cl(words);
        // Each letter also lists itself, which makes a repeated -d a conflict as well as -d
        // together with -s.
        qv_opt_complementaly = "d~ds:s~ds";
        uint32_t v = qv_getopt_ulflags(cl.argc(), cl.argv.data(), "Rs:ud:r:I::", &s, &d, &r, &iso);
        qv_opt_complementaly = nullptr;
        return v;
    };
    EXPECT_TRUE(run({"date", "-d", "x", "-d", "y"}) & QV_OPT_CONFLICT);
    EXPECT_TRUE(run({"date", "-s", "x", "-d", "y"}) & QV_OPT_CONFLICT);
    uint32_t alone = run({"date", "-d", "x"});
    EXPECT_FALSE(alone & QV_OPT_CONFLICT);
    EXPECT_STREQ(d, "x");
    uint32_t with_iso = run({"date", "-Iminutes"});
    EXPECT_STREQ(iso, "minutes");
    EXPECT_EQ(with_iso, 32u);
    // An optional argument must be attached to its letter. Without one, null replaces the pointer
    // stored by the previous run.
    run({"date", "-I"});
    EXPECT_EQ(iso, nullptr);
}

TEST(GetoptRules, SetMaskAndLists) {
    llist_t *list = nullptr;
    CommandLine cl({"x", "-a", "one", "-a", "two", "-b"});
    qv_opt_complementaly = "a*:bc";
    uint32_t v = qv_getopt_ulflags(cl.argc(), cl.argv.data(), "a:bc", &list);
    qv_opt_complementaly = nullptr;
    EXPECT_EQ(v, 1u | 2u | 4u); // -b also sets c's bit
    ASSERT_NE(list, nullptr);
    // New entries go to the front of the list, so the last argument comes first.
    EXPECT_STREQ(list->data, "two");
    ASSERT_NE(list->link, nullptr);
    EXPECT_STREQ(list->link->data, "one");
}

TEST(GetoptRules, UnknownOwnerOrLetterHasNoEffect) {
    // "z" is not an option here and "q" has no bit, so both rules are passed over and -a keeps its
    // 1.
    EXPECT_EQ(parse({"x", "-a"}, "ab", "z-a:aq"), 1u);
}

TEST(GetoptRules, LongOptions) {
    const char *mode = nullptr;
    // The last field ties a long name to its letter, so --mode and --parents set the bits of m and
    // p, 1 + 2 = 3. The empty entry ends the table.
    static const struct option longs[] = {
        {"mode", required_argument, nullptr, 'm'}, {"parents", no_argument, nullptr, 'p'}, {}};
    CommandLine cl({"mkdir", "--mode=700", "--parents", "d"});
    qv_applet_long_options = longs;
    uint32_t v = qv_getopt_ulflags(cl.argc(), cl.argv.data(), "m:p", &mode);
    EXPECT_EQ(v, 3u);
    EXPECT_STREQ(mode, "700");
    // After parsing, optind stands at the first operand.
    EXPECT_STREQ(cl.argv[optind], "d");
}

TEST(GetoptRulesDeathTest, UndeclaredOptionShowsUsage) {
    // Three kinds of misuse end alike: an unknown letter, an unknown long name and a missing
    // argument.
    EXPECT_EXIT(parse({"cat", "-z"}, "u", nullptr), testing::ExitedWithCode(1), "usage shown");
    EXPECT_EXIT(parse({"cat", "--help"}, "u", nullptr), testing::ExitedWithCode(1), "usage shown");
    EXPECT_EXIT(parse({"date", "-d"}, "d:", nullptr), testing::ExitedWithCode(1), "usage shown");
}
