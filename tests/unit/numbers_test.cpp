/*
 * Checks conversion of text to bounded numbers, with and without unit suffixes. The qv_ functions
 * return the value or end the process with the usage text, so their failures run as death tests.
 * The safe_ functions return 0 or 1 and store the value through a pointer.
 */
#include "lib/numbers.h"

#include <gtest/gtest.h>

namespace {
// The entry with a null suffix ends the table.
constexpr SuffixMult SLEEP_SUFFIXES[] = {
    {"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}, {nullptr, 0}};
uint32_t sleep_arg(const char *text) {
    return qv_xgetularg_bnd_sfx(text, 10, 0, 4294967295u, SLEEP_SUFFIXES);
}
} // namespace

TEST(Numbers, SleepSuffixes) {
    struct {
        const char *text;
        uint32_t value;
    } cases[] = {
        {"10", 10},         {"2m", 120}, {"1d", 86400}, {"3h", 10800}, {"4294967295s", 4294967295u},
        {"71583m", 4294980}};
    for (auto &c : cases) EXPECT_EQ(sleep_arg(c.text), c.value) << c.text;
}

// Suffixes must match in full, so "1ms" fails. 71583000m is 4294980000 seconds, just past the
// 32-bit limit; unchecked, it would wrap to 12704.
TEST(NumbersDeathTest, SleepSuffixErrors) {
    for (const char *bad :
         {"1x", "m", " 1", "-1", "71583000m", "", "4294967296", "1ms", "99999999999"})
        EXPECT_EXIT(sleep_arg(bad), testing::ExitedWithCode(1), "usage shown") << bad;
}

TEST(Numbers, Bounds) {
    // Both bounds are inclusive, so a range of 5 to 5 accepts 5.
    EXPECT_EQ(qv_xgetularg10_bnd("5", 5, 5), 5u);
    EXPECT_EQ(qv_xgetularg_bnd("ff", 16, 0, 255), 255u);
    EXPECT_EQ(qv_xgetularg10("4294967295"), 4294967295u);
    EXPECT_EQ(qv_xgetlarg("-5", 10, -10, 10), -5);
    // The magnitude 2147483648 does not fit a positive 32-bit integer, though the negative value
    // is valid.
    EXPECT_EQ(qv_xgetlarg("-2147483648", 10, INT32_MIN, INT32_MAX), INT32_MIN);
}

TEST(NumbersDeathTest, BoundErrors) {
    EXPECT_EXIT(qv_xgetularg10_bnd("6", 0, 5), testing::ExitedWithCode(1), "usage shown");
    EXPECT_EXIT(qv_xgetlarg("5x", 10, -10, 10), testing::ExitedWithCode(1), "usage shown");
    EXPECT_EXIT(qv_xgetlarg(" 5", 10, -10, 10), testing::ExitedWithCode(1), "usage shown");
    EXPECT_EXIT(qv_xgetlarg("-11", 10, -10, 10), testing::ExitedWithCode(1), "usage shown");
    EXPECT_EXIT(qv_xgetlarg("2147483648", 10, INT32_MIN, INT32_MAX), testing::ExitedWithCode(1),
                "usage shown");
}

TEST(Numbers, SafeStrtol) {
    long v = 0;
    // The base follows the prefix: 0x means hexadecimal and a leading 0 octal, so "010" is 8.
    EXPECT_EQ(safe_strtol("0x10", &v), 0);
    EXPECT_EQ(v, 16);
    EXPECT_EQ(safe_strtol("010", &v), 0);
    EXPECT_EQ(v, 8);
    EXPECT_EQ(safe_strtol("", &v), 1);
    // Trailing text is an error, yet the number before it is still stored, so callers must look at
    // the result first.
    EXPECT_EQ(safe_strtol("12abc", &v), 1);
    EXPECT_EQ(v, 12);
    int i = 0;
    EXPECT_EQ(safe_strtoi("-7", &i), 0);
    EXPECT_EQ(i, -7);
    // Too large for an int even where a long can hold it, so the narrower range needs its own
    // check.
    EXPECT_EQ(safe_strtoi("99999999999", &i), 1);
}
