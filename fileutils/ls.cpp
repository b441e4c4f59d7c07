// ls: lists files and directory contents in columns, one per line or in the long format.
#include "core/applets.h"

#include "lib/getopt.h"
#include "lib/messages.h"
#include "lib/modes.h"
#include "lib/owners.h"
#include "lib/paths.h"
#include "lib/xfuncs.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The display-flag word. Every option only sets and clears bits of it.
enum : uint32_t {
    LIST_INO = 0x1,
    LIST_BLOCKS = 0x2,
    LIST_MODEBITS = 0x4,
    LIST_NLINKS = 0x8,
    LIST_ID_NAME = 0x10,
    LIST_ID_NUMERIC = 0x20,
    LIST_SIZE = 0x80,
    LIST_DATE_TIME = 0x200,
    LIST_FULLTIME = 0x400,
    LIST_FILENAME = 0x800,
    LIST_SYMLINK = 0x1000,
    LIST_FILETYPE = 0x2000,
    LIST_EXEC = 0x4000,
    DISP_DIRNAME = 0x8000,
    DISP_HIDDEN = 0x10000,
    DISP_DOT = 0x20000,
    DISP_NOLIST = 0x40000,
    DISP_RECURSIVE = 0x80000,
    DISP_ROWS = 0x100000,
    // A two-bit field, not two flags: STYLE_SINGLE has the bits of both STYLE_COLUMNS and
    // STYLE_LONG, so a style must be compared through the mask.
    STYLE_MASK = 0x600000,
    STYLE_COLUMNS = 0x200000,
    STYLE_LONG = 0x400000,
    STYLE_SINGLE = 0x600000,
    TIME_CHANGE = 0x800000,
    TIME_ACCESS = 0x1000000,
    TIME_MASK = TIME_CHANGE | TIME_ACCESS,
    FOLLOW_LINKS = 0x2000000,
    SORT_REVERSE = 0x8000000,
    // A three-bit field holding one sort key. SORT_NAME is 0, so sorting by name is what remains
    // when no option sets a key.
    SORT_MASK = 0x70000000,
    SORT_NAME = 0,
    SORT_SIZE = 0x10000000,
    SORT_ATIME = 0x20000000,
    SORT_CTIME = 0x30000000,
    SORT_MTIME = 0x40000000,
    SORT_VERSION = 0x50000000,
    SORT_EXT = 0x60000000,
    // x clears everything from the executable mark up to itself.
    ROWS_CLEARS = 0x1fc000,
};

constexpr char LS_OPTIONS[] = "Cadil1gnsxAkcetuSXrvFpLR";
// The bits of each letter of LS_OPTIONS, applied in this order.
constexpr uint32_t OPTION_BITS[] = {
    STYLE_COLUMNS | LIST_FILENAME, // C
    DISP_HIDDEN | DISP_DOT,        // a
    DISP_NOLIST,                   // d
    LIST_INO,                      // i
    STYLE_LONG | LIST_MODEBITS | LIST_NLINKS | LIST_ID_NAME | LIST_SIZE | LIST_DATE_TIME |
        LIST_FILENAME | LIST_SYMLINK, // l
    STYLE_SINGLE | LIST_FILENAME,     // 1
    0,                                // g
    LIST_ID_NUMERIC,                  // n
    LIST_BLOCKS,                      // s
    DISP_ROWS,                        // x
    DISP_HIDDEN,                      // A
    0,                                // k
    SORT_CTIME | TIME_CHANGE,         // c
    LIST_FULLTIME,                    // e
    SORT_MTIME,                       // t
    SORT_ATIME | TIME_ACCESS,         // u
    SORT_SIZE,                        // S
    SORT_EXT,                         // X
    SORT_REVERSE,                     // r
    SORT_VERSION,                     // v
    LIST_FILETYPE | LIST_EXEC,        // F
    LIST_FILETYPE,                    // p
    FOLLOW_LINKS,                     // L
    DISP_RECURSIVE,                   // R
};
// Letter i of LS_OPTIONS takes entry i of OPTION_BITS, so both need the same length; the -1 leaves
// out the string's terminating null.
static_assert(sizeof OPTION_BITS / sizeof OPTION_BITS[0] == sizeof LS_OPTIONS - 1);

constexpr int TERMINAL_WIDTH = 80;
// 182.5 days in seconds. print_entry uses this and NEAR_FUTURE (15 minutes) to choose between
// showing the year and the time of day.
constexpr time_t HALF_YEAR = 15768000;
constexpr time_t NEAR_FUTURE = 900;

// Indexed by the file type field of the mode (bits 12-15).
constexpr char TYPE_INDICATORS[16] = {0, '|', 0, 0, '/', 0, 0, 0, 0, 0, '@', 0, '=', 0, 0, 0};
constexpr unsigned char TYPE_ATTRIBUTES[16] = {0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 1};
constexpr unsigned char TYPE_COLOURS[16] = {0, 35, 35, 35, 34, 0, 35, 35,
                                            0, 0,  36, 0,  35, 0, 0,  32};

// An entry owns full_path but not name, which points either into full_path or at a command-line
// argument. Freeing full_path can therefore end the life of name too.
struct Entry {
    const char *name; // what is shown
    char *full_path;  // what is examined
    struct stat st;
    Entry *next;
};

// Set up in ls_main before the first entry is made, because make_entry, the sort and the printing
// all read it.
uint32_t flags;
bool colours;
time_t now;
// The exit status. A failure sets it to 1 and the listing goes on with what is left.
int status;

// A directory with mode 040755 (0x41ed) gives 4, the index of '/' in TYPE_INDICATORS.
unsigned type_of(mode_t mode) {
    return (mode >> 12) & 0xf;
}
bool is_executable_file(mode_t mode) {
    return S_ISREG(mode) && (mode & 0111);
}

// Returns 0 when there is no mark to print. Executables are handled before the table lookup
// because the file type alone cannot tell them from other regular files.
char indicator_of(mode_t mode) {
    if (is_executable_file(mode)) return (flags & LIST_EXEC) ? '*' : 0;
    return TYPE_INDICATORS[type_of(mode)];
}

// Leaves the colour switched on; the caller writes the reset sequence after the text.
void start_colour(mode_t mode) {
    unsigned t = type_of(mode);
    int attribute = TYPE_ATTRIBUTES[t], colour = TYPE_COLOURS[t];
    if (is_executable_file(mode)) attribute = 1, colour = 32;
    printf("\33[%d;%dm", attribute, colour);
}

// Owner and group names, remembered once looked up: a long listing of a big directory
// asks for the same few ids over and over, and each lookup may read the whole database.
struct IdName {
    long id;
    char name[16];
};
constexpr int ID_CACHE_SIZE = 32;
struct IdCache {
    IdName slots[ID_CACHE_SIZE];
    int used, next_victim;
};
// Kept apart because a user and a group may have the same number but different names.
IdCache user_names, group_names;

// The first 32 distinct ids fill the slots in order; after that the oldest slot is overwritten in
// turn, so the 33rd id replaces slot 0 and the 34th slot 1. The returned pointer lies in the cache
// and may change its text at a later miss, so use it at once.
const char *cached_name(IdCache &cache, long id, bool user) {
    for (int i = 0; i < cache.used; ++i)
        if (cache.slots[i].id == id) return cache.slots[i].name;
    int slot = cache.used < ID_CACHE_SIZE ? cache.used++ : cache.next_victim++ % ID_CACHE_SIZE;
    IdName &e = cache.slots[slot];
    e.id = id;
    // An id without a name shows as its number.
    if (user)
        my_getpwuid(e.name, uid_t(id), sizeof e.name);
    else
        my_getgrgid(e.name, gid_t(id), sizeof e.name);
    return e.name;
}

// Takes over full_path only on success; on failure it reports, sets status and returns null, and
// the path still belongs to the caller. Without -L a link is examined itself, so a link to a
// directory counts as a plain entry.
Entry *make_entry(const char *name, char *full_path) {
    struct stat st;
    if (((flags & FOLLOW_LINKS) ? stat(full_path, &st) : lstat(full_path, &st)) < 0) {
        qv_perror_msg("%s", full_path);
        status = 1;
        return nullptr;
    }
    auto *e = static_cast<Entry *>(xmalloc(sizeof(Entry)));
    e->name = name;
    e->full_path = full_path;
    e->st = st;
    e->next = nullptr;
    return e;
}

// Frees the entries but not the array, which stays with the caller.
void free_entries(Entry **entries, int count) {
    for (int i = 0; i < count; ++i) {
        free(entries[i]->full_path);
        free(entries[i]);
    }
}

// Sorting picks its field separately in compare; apply_options keeps the two in step for -c and
// -u.
time_t chosen_time(const struct stat &st) {
    if (flags & TIME_ACCESS) return st.st_atime;
    if (flags & TIME_CHANGE) return st.st_ctime;
    return st.st_mtime;
}

// Compares instead of subtracting, since a 64-bit difference may not fit an int: a difference of
// 2^32 could be cut to 0 and look equal.
template <typename T>
int sign_of_difference(T later, T earlier) {
    return later > earlier ? 1 : later < earlier ? -1 : 0;
}

// Positive when a (earlier in the array) must come after b.
int compare(const Entry *a, const Entry *b) {
    int diff = 0;
    switch (flags & SORT_MASK) {
    // Passing b first puts large sizes and recent times at the front: with a of 10 bytes and b of
    // 500 the result is 1, so a moves behind b.
    case SORT_SIZE: diff = sign_of_difference(b->st.st_size, a->st.st_size); break;
    case SORT_ATIME: diff = sign_of_difference(b->st.st_atime, a->st.st_atime); break;
    case SORT_CTIME: diff = sign_of_difference(b->st.st_ctime, a->st.st_ctime); break;
    case SORT_MTIME: diff = sign_of_difference(b->st.st_mtime, a->st.st_mtime); break;
    default: break;
    }
    // Equal keys fall back to the name in byte order, which puts upper-case ASCII letters before
    // lower-case ones. The reversal comes afterwards, so it turns these ties round as well.
    if (diff == 0) diff = strcmp(a->name, b->name);
    return (flags & SORT_REVERSE) ? -diff : diff;
}

// Shell sort with gaps n/2, n/4, ..., 1.
void sort_entries(Entry **entries, int count) {
    // Ten entries are sorted with gaps 5, 2 and 1. With fewer than two the first gap is 0 and
    // nothing is done. Only pointers move, not the entries.
    for (int gap = count / 2; gap > 0; gap /= 2)
        for (int i = gap; i < count; ++i)
            for (int j = i - gap; j >= 0 && compare(entries[j], entries[j + gap]) > 0; j -= gap) {
                Entry *t = entries[j];
                entries[j] = entries[j + gap];
                entries[j + gap] = t;
            }
}

// Prints one entry's fields; returns the number of visible columns written.
int print_entry(const Entry *e) {
    const struct stat &st = e->st;
    int width = 0;
    // Inode numbers and block counts can pass 32 bits even where long has 32.
    if (flags & LIST_INO) width += printf("%7llu ", static_cast<unsigned long long>(st.st_ino));
    if (flags & LIST_BLOCKS) width += printf("%4lld ", static_cast<long long>(st.st_blocks / 2));
    if (flags & LIST_MODEBITS) width += printf("%-10s ", qv_mode_string(st.st_mode));
    if (flags & LIST_NLINKS) width += printf("%4ld ", long(st.st_nlink));
    if (flags & LIST_ID_NAME) {
        width += printf("%-8.8s ", cached_name(user_names, long(st.st_uid), true));
        width += printf("%-8.8s", cached_name(group_names, long(st.st_gid), false));
    }
    if (flags & LIST_ID_NUMERIC) width += printf("%-8d %-8d", int(st.st_uid), int(st.st_gid));
    if (flags & LIST_SIZE) {
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            width += printf("%4d, %3d ", int(qv_major(st.st_rdev)), int(qv_minor(st.st_rdev)));
        else
            width += printf("%9lld ", static_cast<long long>(st.st_size));
    }
    if (flags & (LIST_DATE_TIME | LIST_FULLTIME)) {
        time_t t = chosen_time(st);
        char text[32];
        if (!ctime_r(&t, text)) memset(text, '?', 24), text[24] = '\0';
        if (flags & LIST_FULLTIME) {
            width += printf("%24.24s ", text);
        } else {
            width += printf("%6.6s ", text + 4);
            if (now - t >= HALF_YEAR || t - now >= NEAR_FUTURE)
                width += printf(" %4.4s ", text + 20);
            else
                width += printf("%5.5s ", text + 11);
        }
    }
    mode_t indicator_mode = st.st_mode;
    if (flags & LIST_FILENAME) {
        struct stat own;
        bool coloured = colours && lstat(e->full_path, &own) == 0;
        if (coloured) start_colour(own.st_mode);
        fputs(e->name, stdout);
        if (colours) fputs("\33[0m", stdout);
        width += int(strlen(e->name));
    }
    if ((flags & LIST_SYMLINK) && S_ISLNK(st.st_mode)) {
        if (char *target = xreadlink(e->full_path)) {
            struct stat pointed;
            bool reachable = stat(e->full_path, &pointed) == 0;
            fputs(" -> ", stdout);
            if (colours) start_colour(reachable ? pointed.st_mode : st.st_mode);
            fputs(target, stdout);
            if (colours) fputs("\33[0m", stdout);
            width += 4 + int(strlen(target));
            if (reachable) indicator_mode = pointed.st_mode;
            free(target);
        }
    }
    if (flags & LIST_FILETYPE) {
        if (char c = indicator_of(indicator_mode)) {
            putchar(c);
            ++width;
        }
    }
    return width;
}

void show_entries(Entry **entries, int count) {
    int columns = 1, column_width = 0;
    if ((flags & STYLE_MASK) == STYLE_COLUMNS) {
        size_t longest = 0;
        for (int i = 0; i < count; ++i) {
            size_t len = strlen(entries[i]->name);
            if (len > longest) longest = len;
        }
        // The two extra columns leave room for a type mark and a space. The 8 and 5 added below
        // are the widths of the inode and block fields in print_entry and must follow their
        // formats.
        column_width = int(longest) + 2;
        if (flags & LIST_INO) column_width += 8;
        if (flags & LIST_BLOCKS) column_width += 5;
        // With a longest name of 14 the column width is 16 and five columns fit. A name of 80
        // gives 80 / 82 = 0, which the next line raises to 1 before rows is divided by it.
        columns = TERMINAL_WIDTH / column_width;
        if (columns < 2) columns = 1;
    }
    // Rounds up: 7 entries in 3 columns need 3 rows. Going down the columns, row 0 shows entries
    // 0, 3 and 6, and row 1 shows 1 and 4, index 7 being past the end. With DISP_ROWS row 0 shows
    // 0, 1 and 2.
    int rows = (count + columns - 1) / columns;
    for (int row = 0; row < rows; ++row) {
        int position = 0;
        for (int column = 0; column < columns; ++column) {
            int i = (flags & DISP_ROWS) ? row * columns + column : column * rows + row;
            if (i >= count) continue;
            if (column > 0) {
                // Up to the column's start, and never less than one space.
                int start = column * column_width;
                do putchar(' ');
                while (++position < start);
            }
            position += print_entry(entries[i]);
        }
        putchar('\n');
    }
}

// The list (newest first) as an array that the caller frees.
Entry **to_array(Entry *list, int count) {
    auto **array = static_cast<Entry **>(xmalloc(sizeof(Entry *) * size_t(count ? count : 1)));
    // Filling from the back undoes the newest-first order, so the array has the order in which
    // entries were added.
    for (int i = count; i-- > 0; list = list->next) array[i] = list;
    return array;
}

// Together with files_shown this puts a blank line before each directory header except one that
// opens the output.
bool first_header = true;
bool files_shown;

void list_directories(Entry **dirs, int count);

// Lists one directory and, with -R, those below it. The caller keeps dir and frees it; entries
// made here are freed here or handed to list_directories.
void list_directory(Entry *dir) {
    if (flags & (DISP_RECURSIVE | DISP_DIRNAME)) {
        if (!first_header || files_shown) putchar('\n');
        first_header = false;
        printf("%s:\n", dir->full_path);
    }
    DIR *d = opendir(dir->full_path);
    if (!d) {
        qv_perror_msg("%s", dir->full_path);
        status = 1;
        return;
    }
    Entry *list = nullptr;
    int count = 0;
    while (dirent *de = readdir(d)) {
        const char *n = de->d_name;
        // -A sets only DISP_HIDDEN, which shows dot files but leaves out . and .. themselves; -a
        // sets DISP_DOT as well.
        if (n[0] == '.') {
            if (!(flags & DISP_HIDDEN)) continue;
            bool dot_or_dotdot = !n[1] || (n[1] == '.' && !n[2]);
            if (dot_or_dotdot && !(flags & DISP_DOT)) continue;
        }
        char *path = concat_path_file(dir->full_path, n);
        // The shown name is the tail of path, so the two share one allocation.
        const char *slash = strrchr(path, '/');
        if (Entry *e = make_entry(slash ? slash + 1 : path, path)) {
            e->next = list;
            list = e;
            ++count;
        } else {
            free(path);
        }
    }
    // Closed before any recursion, so a deep tree does not hold one open descriptor per level.
    closedir(d);
    if (!count) return;
    Entry **entries = to_array(list, count);
    sort_entries(entries, count);
    show_entries(entries, count);
    if (flags & DISP_RECURSIVE) {
        int subdirs = 0;
        // Subdirectories are packed to the front of the same array; subdirs never exceeds i, so no
        // unread slot is overwritten. Leaving out . and .. stops the recursion from re-entering
        // this directory or climbing to its parent.
        for (int i = 0; i < count; ++i) {
            const char *n = entries[i]->name;
            bool dot_or_dotdot = n[0] == '.' && (!n[1] || (n[1] == '.' && !n[2]));
            if (S_ISDIR(entries[i]->st.st_mode) && !dot_or_dotdot)
                entries[subdirs++] = entries[i];
            else {
                free(entries[i]->full_path);
                free(entries[i]);
            }
        }
        // Already in order: the subdirectories keep the order of the listing.
        list_directories(entries, subdirs);
    } else {
        free_entries(entries, count);
    }
    free(entries);
}

// Takes over the entries and frees each one after listing it; the array itself stays with the
// caller.
void list_directories(Entry **dirs, int count) {
    for (int i = 0; i < count; ++i) {
        list_directory(dirs[i]);
        free(dirs[i]->full_path);
        free(dirs[i]);
        dirs[i] = nullptr;
    }
}

// Options act in table order, not in the order typed: -1C and -C1 both end as one per line,
// because 1 follows C in the table.
void apply_options(uint32_t given) {
    for (unsigned i = 0; i < sizeof OPTION_BITS / sizeof OPTION_BITS[0]; ++i) {
        if (!(given & (1u << i))) continue;
        uint32_t bits = OPTION_BITS[i];
        // Fields of several bits are emptied before a new value goes in; otherwise C followed by l
        // would combine to 0x600000, which is STYLE_SINGLE.
        if (bits & STYLE_MASK) flags &= ~STYLE_MASK;
        if (bits & SORT_MASK) flags &= ~SORT_MASK;
        if (bits & DISP_ROWS) flags &= ~ROWS_CLEARS;
        if (bits & TIME_MASK) flags &= ~TIME_MASK;
        flags |= bits;
    }
    if (flags & DISP_NOLIST) flags &= ~DISP_RECURSIVE;
    // Runs after the loop so that -c and -u decide the sort key even when another sort letter is
    // given: -cS sorts by change time.
    if (flags & TIME_CHANGE) flags = (flags & ~SORT_MASK) | SORT_CTIME;
    if (flags & TIME_ACCESS) flags = (flags & ~SORT_MASK) | SORT_ATIME;
    if ((flags & STYLE_MASK) != STYLE_LONG)
        flags &= ~(LIST_FULLTIME | LIST_ID_NUMERIC | LIST_ID_NAME);
    else if (flags & LIST_ID_NUMERIC)
        flags &= ~LIST_ID_NAME;
    if (!(flags & STYLE_MASK)) flags |= isatty(STDOUT_FILENO) ? STYLE_COLUMNS : STYLE_SINGLE;
}
} // namespace

int ls_main(int argc, char **argv) {
    flags = LIST_FILENAME | LIST_EXEC;
    colours = isatty(STDOUT_FILENO);
    apply_options(qv_getopt_ulflags(argc, argv, LS_OPTIONS));
    now = time(nullptr);

    argv += qv_optind;
    static char dot[] = ".";
    static char *only_dot[] = {dot, nullptr};
    int operands = argc - qv_optind;
    if (!operands)
        argv = only_dot;
    else if (operands > 1)
        flags |= DISP_DIRNAME;

    Entry *list = nullptr;
    int count = 0;
    for (; *argv; ++argv) {
        if (Entry *e = make_entry(*argv, qv_xstrdup(*argv))) {
            e->next = list;
            list = e;
            ++count;
        }
    }
    Entry **entries = to_array(list, count);
    if (flags & DISP_NOLIST) {
        sort_entries(entries, count);
        if (count) show_entries(entries, count);
        return status;
    }
    // Plain entries first, as one group; then each directory.
    Entry **dirs = static_cast<Entry **>(xmalloc(sizeof(Entry *) * size_t(count ? count : 1)));
    int files = 0, dir_count = 0;
    for (int i = 0; i < count; ++i) {
        if (S_ISDIR(entries[i]->st.st_mode))
            dirs[dir_count++] = entries[i];
        else
            entries[files++] = entries[i];
    }
    if (files) {
        sort_entries(entries, files);
        show_entries(entries, files);
        files_shown = true;
    }
    sort_entries(dirs, dir_count);
    list_directories(dirs, dir_count);
    return status;
}
