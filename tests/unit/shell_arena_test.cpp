// The shell's cell arena and variable records, without the rest of the shell: the few
// shell routines the arena calls are stood in for here.
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

static std::string reported;

// Stand-ins for the parts of the shell the arena reports through.
int interactive = 1;
ExecState execution{};
ParseState parse{};
static InputFrame frames[2];
InputFrame *const input_stack = frames + 1;
ShellEnv env = {nullptr, frames + 1, frames, nullptr, SHELL_FD_BASE, nullptr};
int input_getc() { return 0; }
void shell_error(const char *s) { reported += s; }
void shell_fail() { abort(); }
void shell_leave() { abort(); }
void ifs_changed() {}

static char *as_bytes(void *p) { return static_cast<char *>(p); }

TEST(ShellArena, CellsTakeWholeUnitsWithTheirHeader) {
    arena_init();
    current_area = 1;
    char *a = as_bytes(getcell(1));
    char *b = as_bytes(getcell(9));
    char *c = as_bytes(getcell(1));
    EXPECT_EQ(b - a, 16);  // one byte: two 8-byte units
    EXPECT_EQ(c - b, 24);  // nine bytes: three units
}

TEST(ShellArena, FirstGrowthTakes256Units) {
    arena_init();
    current_area = 1;
    char *first = as_bytes(getcell(1));
    char *rest = as_bytes(getcell(253 * 8));  // exactly the 254 units left of the growth
    EXPECT_EQ(rest - first, 16);
    char *next = as_bytes(getcell(1));        // needs a new growth
    EXPECT_EQ(next - first, 2048);
}

TEST(ShellArena, BreakMayNotReachTheEnd) {
    arena_init();
    current_area = 1;
    EXPECT_EQ(getcell(89984), nullptr);  // would move the break exactly to the end
    EXPECT_NE(getcell(89976), nullptr);
}

TEST(ShellArena, ReleasedAreaIsReused) {
    arena_init();
    current_area = 2;
    void *p = getcell(40);
    current_area = 1;
    area_release(2);
    arena_compact();
    EXPECT_EQ(getcell(40), p);
    EXPECT_EQ(cell_get_area(p), 1);
    cell_set_area(p, 0);
    area_release(1);
    arena_compact();
    EXPECT_NE(getcell(40), p);  // area 0 is permanent
}

static bool is_released(void *p) { return cell_get_area(p) == CELL_FREE; }

// Releases walk only where the released areas were stamped; these are the layouts where
// a walk that starts or stops too early would leave a cell behind.
TEST(ShellArena, ReleaseFindsCellsWhereverTheyLie) {
    arena_init();
    current_area = 1;
    void *outer = getcell(8);
    current_area = 2;
    void *low = getcell(8);
    current_area = 3;
    void *mid = getcell(8);
    current_area = 2;
    void *high = getcell(8);
    cell_set_area(getcell(8), 1);  // saved for the outer command
    current_area = 1;
    void *reused = getcell(8);
    current_area = 3;
    cell_set_area(reused, 4);  // re-stamped deeper than where it was made
    area_release(3);
    EXPECT_TRUE(is_released(mid));
    EXPECT_TRUE(is_released(reused));
    EXPECT_FALSE(is_released(low));
    area_release(2);
    EXPECT_TRUE(is_released(low));
    EXPECT_TRUE(is_released(high));
    EXPECT_FALSE(is_released(outer));
    EXPECT_EQ(cell_get_area(outer), 1);
}

TEST(ShellArena, ReleaseAfterMergesAndReuse) {
    arena_init();
    current_area = 2;
    void *a = getcell(8), *b = getcell(8), *c = getcell(8), *d = getcell(8);
    cell_free(a);
    cell_free(b);  // a and b merge when the next search passes them
    current_area = 2;
    void *big = getcell(24);
    EXPECT_EQ(big, a);
    area_release(2);
    EXPECT_TRUE(is_released(big));
    EXPECT_TRUE(is_released(c));
    EXPECT_TRUE(is_released(d));
    // The released cells merge and serve a request of their combined size.
    current_area = 1;
    arena_compact();
    EXPECT_EQ(getcell(56), a);
}

TEST(ShellArena, DeepAreasShareBookkeepingButReleaseApart) {
    arena_init();
    current_area = 35;
    void *p35 = getcell(8);
    current_area = 40;
    void *p40 = getcell(8);
    current_area = 50;
    void *p50 = getcell(8);
    current_area = 40;
    area_release(41);
    EXPECT_TRUE(is_released(p50));
    EXPECT_FALSE(is_released(p40));
    area_release(40);
    EXPECT_TRUE(is_released(p40));
    EXPECT_FALSE(is_released(p35));
    current_area = 35;
    area_release(33);
    EXPECT_TRUE(is_released(p35));
}

TEST(ShellArena, AbandonedDeepCellsAreReusedAndStillReleased) {
    arena_init();
    current_area = 5;
    void *lost = getcell(1);  // left behind as a jump out of a deep command would
    getcell(253 * 8);         // the rest of the first growth
    current_area = 2;
    void *fresh = getcell(16);  // the search wraps round and merges the abandoned cells
    EXPECT_EQ(fresh, lost);
    void *after = getcell(8);
    area_release(2);
    EXPECT_TRUE(is_released(fresh));
    EXPECT_TRUE(is_released(after));
}

// A release starts a new generation of the area; a cell released long ago must not come
// back to life when the generation number comes round again.
TEST(ShellArena, ReleasedCellsStayFreeWhenGenerationsComeRound) {
    arena_init();
    current_area = 1;
    void *live = getcell(8);
    current_area = 2;
    void *old = getcell(8);
    void *probe = getcell(8);
    area_release(2);
    for (int i = 0; i < 32767; ++i) {  // the generation of area 2 is back at 0
        cell_set_area(probe, 2);
        area_release(2);
    }
    current_area = 2;
    EXPECT_EQ(cell_get_area(old), CELL_FREE);
    EXPECT_EQ(cell_get_area(probe), CELL_FREE);
    EXPECT_EQ(cell_get_area(live), 1);
    EXPECT_NE(getcell(8), live);
}

TEST(ShellArena, WordBlocksGrowAndBecomeVectors) {
    arena_init();
    current_area = 1;
    WordBlock *b = nullptr;
    static char words[40][4];
    for (int i = 0; i < 40; ++i) {
        snprintf(words[i], sizeof words[i], "%d", i);
        b = word_add(words[i], b);
    }
    EXPECT_EQ(b->count, 40);
    EXPECT_EQ(b->capacity, 64);
    char **v = word_vector(b);
    EXPECT_STREQ(v[39], "39");
    EXPECT_EQ(word_vector(nullptr), nullptr);
}

TEST(ShellVariables, PositionalLookups) {
    arena_init();
    current_area = 1;
    static char zero[] = "sh", one[] = "a", two[] = "b", three[] = "c";
    static char *params[] = {zero, one, two, three, nullptr};
    vars.positional_params = params;
    vars.positional_count = 3;
    EXPECT_STREQ(var_lookup("2")->value, "b");
    EXPECT_EQ(var_lookup("12")->value, empty_string);
    vars.positional_count = 0;
    EXPECT_EQ(var_lookup("1000")->value, empty_string);
}

TEST(ShellVariables, SetAssignAndReadOnly) {
    arena_init();
    current_area = 1;
    ShellVar *v = var_lookup("NAME=ignored");
    EXPECT_EQ(v->value, empty_string);
    var_set(v, "one");
    EXPECT_STREQ(v->text, "NAME=one");
    static char word[] = "NAME=two";
    EXPECT_EQ(var_assign(word, 1), 1);
    EXPECT_STREQ(var_lookup("NAME")->value, "two");
    static char not_assignment[] = "1X=3";
    EXPECT_EQ(var_assign(not_assignment, 1), 0);
    v->status |= VAR_READONLY;
    reported.clear();
    var_set(v, "three");
    EXPECT_EQ(reported, " is read-only");
    EXPECT_STREQ(v->value, "two");
}
