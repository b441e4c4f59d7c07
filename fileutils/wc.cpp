// wc: counts lines, words, bytes and the longest line of each operand.
#include "core/applets.h"

#include "lib/getopt.h"
#include "lib/hot.h"
#include "lib/messages.h"
#include "lib/xfuncs.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {
// Counter order is fixed; option bits from "lwcL" select them in the same order.
enum { WC_LINES, WC_WORDS, WC_BYTES, WC_LENGTH, WC_COUNT };
// 64 bits: inputs over 4 GiB must not wrap.
using Counts = uint64_t[WC_COUNT];

// What each byte does to the counters.
enum ByteClass : unsigned char {
    OTHER,    // counted as a byte only
    GRAPHIC,  // 33-126: part of a word, one column
    SPACE,    // ends a word, one column
    TAB,      // ends a word, next multiple of 8
    NEWLINE,  // ends a word and a line
    VTAB,     // ends a word, longest-line check without reset
    LINE_END, // form feed, carriage return: ends a word, check and reset
};

constexpr auto BYTE_CLASSES = [] {
    struct Table {
        unsigned char at[256];
    } t{};
    for (int c = 33; c <= 126; ++c) t.at[c] = GRAPHIC;
    t.at[' '] = SPACE;
    t.at['\t'] = TAB;
    t.at['\n'] = NEWLINE;
    t.at['\v'] = VTAB;
    t.at['\f'] = LINE_END;
    t.at['\r'] = LINE_END;
    return t;
}();

// State carried from one block to the next.
struct Scanner {
    uint64_t lines = 0, words = 0, longest = 0, length = 0;
    bool in_word = false;

    QV_HOT void scan(const unsigned char *p, size_t n) {
        uint64_t l = lines, w = words, max = longest, len = length;
        bool word = in_word;
        for (const unsigned char *end = p + n; p < end; ++p) {
            switch (BYTE_CLASSES.at[*p]) {
            case OTHER: break;
            case GRAPHIC:
                w += !word;
                word = true;
                ++len;
                break;
            case SPACE:
                word = false;
                ++len;
                break;
            case TAB:
                word = false;
                len = (len | 7) + 1;
                break;
            case NEWLINE: ++l; [[fallthrough]];
            case LINE_END:
                word = false;
                if (len > max) max = len;
                len = 0;
                break;
            case VTAB:
                word = false;
                if (len > max) max = len;
                break;
            }
        }
        lines = l, words = w, longest = max, length = len, in_word = word;
    }
};

#if defined(__SSE2__)
// Where the machine has 16-byte vector compares: four vectors per step, each lane
// counting its newlines down from zero for up to 255 steps before the lanes are summed.
uint64_t count_newlines(const unsigned char *p, size_t n) {
    typedef unsigned char Bytes __attribute__((vector_size(16)));
    const Bytes nl = {'\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n',
                      '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n'};
    constexpr size_t STEP = 4 * sizeof(Bytes);
    uint64_t lines = 0;
    while (n >= STEP) {
        Bytes a = {}, b = {}, c = {}, d = {};
        for (int round = 0; round < 255 && n >= STEP; ++round) {
            Bytes v[4];
            memcpy(v, p, STEP);
            // A match is all ones, that is -1.
            a -= reinterpret_cast<Bytes>(v[0] == nl);
            b -= reinterpret_cast<Bytes>(v[1] == nl);
            c -= reinterpret_cast<Bytes>(v[2] == nl);
            d -= reinterpret_cast<Bytes>(v[3] == nl);
            p += STEP;
            n -= STEP;
        }
        for (size_t i = 0; i < sizeof(Bytes); ++i) lines += unsigned(a[i]) + b[i] + c[i] + d[i];
    }
    for (; n; --n) lines += *p++ == '\n';
    return lines;
}
#else
// Counts newlines a machine word at a time: a byte of w ^ NEWLINES is zero exactly where
// w holds a newline, and the zero test below marks such bytes with their high bit.
QV_HOT uint64_t count_newlines(const unsigned char *p, size_t n) {
    constexpr size_t ONES = SIZE_MAX / 255, LOW7 = ONES * 0x7f, NEWLINES = ONES * '\n';
    constexpr size_t PAIRS = SIZE_MAX / 65535; // 0x0001 in every 16-bit lane
    uint64_t lines = 0;
    for (; n && reinterpret_cast<uintptr_t>(p) % sizeof(size_t); --n) lines += *p++ == '\n';
    while (n >= sizeof(size_t)) {
        // Up to 255 words per round, so no byte lane of the sum overflows.
        size_t lanes = 0;
        for (int round = 0; round < 255 && n >= sizeof(size_t); ++round) {
            size_t w;
            // The builtin, not the C library's fortified inline, which is MIPS16e code.
            __builtin_memcpy(&w, p, sizeof w);
            size_t x = w ^ NEWLINES;
            lanes += (~(((x & LOW7) + LOW7) | x | LOW7)) >> 7;
            p += sizeof w;
            n -= sizeof w;
        }
        size_t pairs = (lanes & (PAIRS * 0xff)) + ((lanes >> 8) & (PAIRS * 0xff));
        lines += (pairs * PAIRS) >> (8 * sizeof(size_t) - 16);
    }
    for (; n; --n) lines += *p++ == '\n';
    return lines;
}
#endif

// Lines and words only (the usual case), without branches on the data: bit 0 of a
// byte's flags marks a word character, bit 1 a separator; other bytes keep the state.
constexpr auto WORD_FLAGS = [] {
    struct Table {
        unsigned char at[256];
    } t{};
    for (int c = 0; c < 256; ++c) {
        if (BYTE_CLASSES.at[c] == GRAPHIC)
            t.at[c] = 1;
        else if (BYTE_CLASSES.at[c] != OTHER)
            t.at[c] = 2;
    }
    return t;
}();

QV_HOT void count_lines_words(const unsigned char *p, size_t n, Scanner &s) {
    uint64_t lines = s.lines, words = s.words;
    unsigned word = s.in_word;
    for (const unsigned char *end = p + n; p < end; ++p) {
        unsigned f = WORD_FLAGS.at[*p];
        words += f & ~word & 1;
        word = (f & 1) | (word & ((f >> 1) ^ 1));
        lines += *p == '\n';
    }
    s.lines = lines, s.words = words, s.in_word = word;
}

// Reads the stream to its end. False after a read error (the counts so far stay).
bool count_stream(FILE *f, uint32_t selected, Counts counts) {
    static unsigned char buf[65536];
    Scanner s;
    // Each pass looks at no more than the selected counters need.
    bool full = selected & (1u << WC_LENGTH);
    bool words = selected & (1u << WC_WORDS);
    uint64_t bytes = 0, lines = 0;
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        bytes += n;
        if (full)
            s.scan(buf, n);
        else if (words)
            count_lines_words(buf, n, s);
        else if (selected & (1u << WC_LINES))
            lines += count_newlines(buf, n);
    }
    bool ok = !ferror(f);
    if (s.length > s.longest) s.longest = s.length; // the end of the file ends the last line
    counts[WC_LINES] = (full || words) ? s.lines : lines;
    counts[WC_WORDS] = s.words;
    counts[WC_BYTES] = bytes;
    counts[WC_LENGTH] = s.longest;
    return ok;
}

void print_counts(uint32_t selected, const Counts counts, const char *name) {
    const char *format = "%7llu";
    for (int i = 0; i < WC_COUNT; ++i) {
        if (!(selected & (1u << i))) continue;
        printf(format, static_cast<unsigned long long>(counts[i]));
        format = " %7llu";
    }
    if (name == qv_msg_standard_input)
        putchar('\n');
    else
        printf(" %s\n", name);
}
} // namespace

int wc_main(int argc, char **argv) {
    uint32_t selected = qv_getopt_ulflags(argc, argv, "lwcL");
    if (!selected) selected = (1u << WC_LINES) | (1u << WC_WORDS) | (1u << WC_BYTES);
    argv += qv_optind;
    static char *only_stdin[] = {const_cast<char *>(qv_msg_standard_input), nullptr};
    int operands = argc - qv_optind;
    if (!operands) argv = only_stdin;

    int status = 0;
    Counts totals = {};
    for (; *argv; ++argv) {
        FILE *f = qv_wfopen_input(*argv);
        if (!f) {
            status = 1;
            continue;
        }
        Counts counts;
        if (!count_stream(f, selected, counts)) {
            qv_perror_msg("%s", *argv);
            status = 1;
        }
        qv_fclose_nonstdin(f);
        print_counts(selected, counts, *argv);
        for (int i = 0; i < WC_LENGTH; ++i) totals[i] += counts[i];
        if (counts[WC_LENGTH] > totals[WC_LENGTH]) totals[WC_LENGTH] = counts[WC_LENGTH];
    }
    if (operands >= 2) print_counts(selected, totals, "total");
    qv_fflush_stdout_and_exit(status);
}
