/*
 * Checks the option parser on two levels. The first tests run whole command lines through
 * qv_getopt_ulflags and look at the bit mask, the stored arguments and the exits; rules reach it
 * through the global qv_opt_complementaly, set before a call and cleared after it. The later tests
 * give the same words to qv_getopt_long and to the C library's parser and compare a text trace of
 * each. Both levels keep their position in globals, so every command line starts by setting it to
 * 0.
 */
#include "lib/getopt.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
// Runs the parser on a command line the way an applet would.
struct CommandLine {
    // Owns the characters argv points into. A copy's argv would still point into the original, so
    // pass it by reference or build it in place.
    std::vector<std::string> words;
    std::vector<char *> argv;
    explicit CommandLine(std::initializer_list<const char *> list) {
        for (const char *w : list) words.emplace_back(w);
        // A second loop, because words may move its strings as it grows; pointers are taken only
        // once it is complete.
        for (auto &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        qv_optind = 0; // full reset of getopt's state between calls
    }
    // Leaves out the closing null pointer, as main's argc does.
    int argc() const { return int(argv.size()) - 1; }
};

// Passes no destinations for arguments, so it suits options without one, or command lines that end
// in the usage exit before an argument is stored.
uint32_t parse(std::initializer_list<const char *> words, const char *optstring,
               const char *rules) {
    CommandLine cl(words);
    qv_opt_complementaly = rules;
    uint32_t r = qv_getopt_ulflags(cl.argc(), cl.argv.data(), optstring);
    qv_opt_complementaly = nullptr;
    return r;
}
} // namespace

// Bit n stands for the nth letter of the option string, counted from 0. In "pdRfiar" the a is at
// 5, giving 32; in "lwcL" the l is at 0 and L at 3, giving 1 + 8 = 9, whatever order they were
// typed in.
TEST(GetoptRules, BitsFollowLetterOrder) {
    EXPECT_EQ(parse({"cp", "-a", "x", "y"}, "pdRfiar", nullptr), 32u);
    EXPECT_EQ(parse({"wc", "-L", "-l"}, "lwcL", nullptr), 9u);
    EXPECT_EQ(parse({"x"}, "lwcL", nullptr), 0u);
}

// "f-i" makes -f clear the bit of i, and "i-f" the reverse. In "fiRr" f is 1 and i is 2, so -fi
// sets 1, then clears it and leaves 2. R and r are in no rule and keep their bits.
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
    for (auto &c : cases) EXPECT_EQ(parse(c.words, "fiRr", "f-i:i-f"), c.expected);
}

// "d~ds" reports a conflict if d or s was already seen when -d arrives. Naming d in its own mask
// is what catches a repeated -d, while a single -d must pass.
TEST(GetoptRules, ConflictMaskSetsBit31) {
    const char *d = nullptr, *s = nullptr, *r = nullptr, *iso = nullptr;
    auto run = [&](std::initializer_list<const char *> words) {
        CommandLine cl(words);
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
    run({"date", "-I"});
    // An optional argument that is absent overwrites the "minutes" of the run before with null.
    EXPECT_EQ(iso, nullptr);
}

TEST(GetoptRules, SetMaskAndLists) {
    llist_t *list = nullptr;
    CommandLine cl({"x", "-a", "one", "-a", "two", "-b"});
    // "a*" gathers the arguments of every -a in a list instead of keeping the last one; "bc" makes
    // -b set c's bit too.
    qv_opt_complementaly = "a*:bc";
    uint32_t v = qv_getopt_ulflags(cl.argc(), cl.argv.data(), "a:bc", &list);
    qv_opt_complementaly = nullptr;
    EXPECT_EQ(v, 1u | 2u | 4u); // -b also sets c's bit
    ASSERT_NE(list, nullptr);
    // New entries go in at the head, so the list reads backwards: two, then one.
    EXPECT_STREQ(list->data, "two");
    ASSERT_NE(list->link, nullptr);
    EXPECT_STREQ(list->link->data, "one");
}

// z is not in the option string, so its rule must not clear a; q is not either, so -a adds no bit
// beyond its own 1.
TEST(GetoptRules, UnknownOwnerOrLetterHasNoEffect) {
    EXPECT_EQ(parse({"x", "-a"}, "ab", "z-a:aq"), 1u);
}

TEST(GetoptRules, LongOptions) {
    const char *mode = nullptr;
    static const struct option longs[] = {
        {"mode", required_argument, nullptr, 'm'}, {"parents", no_argument, nullptr, 'p'}, {}};
    CommandLine cl({"mkdir", "--mode=700", "--parents", "d"});
    qv_applet_long_options = longs;
    uint32_t v = qv_getopt_ulflags(cl.argc(), cl.argv.data(), "m:p", &mode);
    // A long option counts as the letter in its table entry: m is bit 0 and p bit 1 of "m:p", so 1
    // + 2.
    EXPECT_EQ(v, 3u);
    EXPECT_STREQ(mode, "700");
    EXPECT_STREQ(cl.argv[qv_optind], "d");
}

// EXPECT_EXIT runs the parser in a child process, so its exit does not end the test program. The
// cases are an unknown letter, a long option no table declares, and a missing argument.
TEST(GetoptRulesDeathTest, UndeclaredOptionShowsUsage) {
    EXPECT_EXIT(parse({"cat", "-z"}, "u", nullptr), testing::ExitedWithCode(1), "usage shown");
    EXPECT_EXIT(parse({"cat", "--help"}, "u", nullptr), testing::ExitedWithCode(1), "usage shown");
    EXPECT_EXIT(parse({"date", "-d"}, "d:", nullptr), testing::ExitedWithCode(1), "usage shown");
}

namespace {
// What a parser returns for one command line: each result with its argument and the
// position after it, the messages, and argv's order at the end.
std::string trace(bool ours, std::initializer_list<const char *> words, const char *optstring,
                  const struct option *longs) {
    std::vector<std::string> store(words.begin(), words.end());
    std::vector<char *> argv;
    for (auto &w : store) argv.push_back(w.data());
    argv.push_back(nullptr);
    int argc = int(argv.size()) - 1;
    // For the C library 0, unlike 1, also discards what it remembers of the last argv and reads
    // POSIXLY_CORRECT anew.
    qv_optind = optind = 0;
    std::string out;
    testing::internal::CaptureStderr();
    for (;;) {
        // Stays -1 unless a long option matched, so the trace tells --mode from -m.
        int index = -1;
        int c = ours ? qv_getopt_long(argc, argv.data(), optstring, longs, &index)
                     : longs ? getopt_long(argc, argv.data(), optstring, longs, &index)
                             : getopt(argc, argv.data(), optstring);
        const char *arg = ours ? qv_optarg : optarg;
        out += std::to_string(c) + "/" + (arg ? arg : "-") + "/" + std::to_string(index) + "@" +
               std::to_string(ours ? qv_optind : optind) + " ";
        // Only after the result is written, so that the final position, where the operands begin,
        // is compared too.
        if (c == -1) break;
        if (c == '?' || c == ':') out += "opt=" + std::to_string(ours ? qv_optopt : optopt) + " ";
    }
    out += "| " + testing::internal::GetCapturedStderr() + "|";
    // Shows how operands were moved: the C library turns ls a b -la -- -x c into ls -la -- a b -x
    // c and stops at position 3.
    for (int i = 0; i < argc; ++i) out += std::string(" ") + argv[i];
    return out;
}
} // namespace

// Applets keep the C library's rules: the same results, messages and operand order.
TEST(OptionParser, SameAsTheCLibrary) {
    // parents and perms share a beginning on purpose: --p is ambiguous, while --par and --pe each
    // pick one.
    static const struct option longs[] = {{"mode", required_argument, nullptr, 'm'},
                                          {"parents", no_argument, nullptr, 'p'},
                                          {"perms", optional_argument, nullptr, 'P'},
                                          {"verbose", no_argument, nullptr, 'v'},
                                          {}};
    // A table with only its end marker still selects getopt_long, where a null one selects getopt.
    static const struct option none[] = {{}};
    // The cases include the prefixes + (stop at the first operand), - (return operands as results)
    // and : (report a missing argument without a message), and optional arguments, which count
    // only when attached: -C64 has one, -C 8 leaves 8 as an operand.
    struct Case {
        std::initializer_list<const char *> words;
        const char *optstring;
        const struct option *longs;
    } cases[] = {
        {{"ls", "-l", "a", "-a", "b", "-R"}, "laR", nullptr},
        {{"ls", "a", "b", "-la", "--", "-x", "c"}, "la", nullptr},
        {{"ls", "--", "-l"}, "l", nullptr},
        {{"ls", "a", "--"}, "l", nullptr},
        {{"ls", "-", "-l", "-"}, "l", nullptr},
        {{"ls", "-lz", "-q"}, "l", nullptr},
        {{"ls", "--long"}, "l", nullptr},
        {{"x", "a", "-l", "b"}, "+l", nullptr},
        {{"x", "a", "-l", "b"}, "-l", nullptr},
        {{"dmesg", "-n"}, "cn:s:", nullptr},
        {{"dmesg", "-n"}, ":cn:", nullptr},
        {{"dmesg", "-cn5", "-s", "4096", "x"}, "cn:s:", nullptr},
        {{"dmesg", "x", "-s", "4096", "y", "-n", "1"}, "cn:s:", nullptr},
        {{"syslogd", "-C", "-C64", "-C", "8"}, "C::n", nullptr},
        {{"x", "-:", "-;"}, "a:;", nullptr},
        {{"x", "-\xe9"}, "a", nullptr},
        {{"mkdir", "--mode=700", "d", "--parents", "--mode", "1"}, "m:p", longs},
        {{"mkdir", "--mo", "1", "--par", "--v"}, "m:pv", longs},
        {{"mkdir", "--p", "d"}, "m:p", longs},
        {{"mkdir", "--pe=1", "--perms", "--perms=x"}, "", longs},
        {{"mkdir", "--parents=1", "--mode", "--bogus", "--bogus=1", "--"}, "m:p", longs},
        {{"mkdir", "--mode"}, ":m:", longs},
        {{"cat", "--help", "-u"}, "u", none},
    };
    for (auto &c : cases) {
        std::string glibc = trace(false, c.words, c.optstring, c.longs);
        EXPECT_EQ(trace(true, c.words, c.optstring, c.longs), glibc) << *c.words.begin();
    }
}

TEST(OptionParser, PosixlyCorrectStopsAtTheFirstOperand) {
    // Set before either trace, since each parser may read it only when it starts on a new command
    // line.
    setenv("POSIXLY_CORRECT", "1", 1);
    std::string ours = trace(true, {"ls", "a", "-l"}, "l", nullptr);
    std::string glibc = trace(false, {"ls", "a", "-l"}, "l", nullptr);
    unsetenv("POSIXLY_CORRECT");
    EXPECT_EQ(ours, glibc);
    // Agreement alone would also hold if both ignored the variable. The first result has to be the
    // end, -1, where reordering would have given 108, the code of l.
    EXPECT_EQ(ours.substr(0, 7), "-1/-/-1");
}
