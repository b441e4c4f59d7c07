#include "getopt.h"

#include "messages.h"
#include "xfuncs.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int qv_optind = 1;
char *qv_optarg;
int qv_optopt = '?';
int qv_opterr = 1;

namespace {
// The parser's own state, as the C library keeps it: the rest of a cluster of letters,
// and the run of operands already stepped over, which is moved behind the options.
struct ParserState {
    char *next_char;
    int first_operand;
    int last_operand;
    // '+' or POSIXLY_CORRECT: the first operand ends the options; '-': each operand is
    // returned in its place as the argument of option 1.
    enum { PERMUTE, IN_ORDER, OPERANDS_RETURNED } order;
    bool initialized;
} parser;

bool is_operand(char *const *argv, int at) {
    return argv[at][0] != '-' || argv[at][1] == '\0';
}

// Moves the operands stepped over behind the options parsed since.
void move_operands_back(char **argv) {
    std::rotate(argv + parser.first_operand, argv + parser.last_operand, argv + qv_optind);
    parser.first_operand += qv_optind - parser.last_operand;
    parser.last_operand = qv_optind;
}

int long_option(int argc, char **argv, const char *optstring, const struct option *longopts,
                int *longind, bool report) {
    char *name = parser.next_char;
    char *name_end = name;
    while (*name_end && *name_end != '=') ++name_end;
    size_t length = size_t(name_end - name);
    const struct option *found = nullptr;
    int count = 0, index = -1;
    for (const struct option *p = longopts; p->name; ++p, ++count)
        if (!found && !strncmp(p->name, name, length) && strlen(p->name) == length) {
            found = p;
            index = count;
        }
    if (!found) {
        // An abbreviation names one option, or several that all mean the same.
        bool ambiguous = false;
        for (int i = 0; i < count; ++i) {
            const struct option *p = &longopts[i];
            if (strncmp(p->name, name, length)) continue;
            if (!found) {
                found = p;
                index = i;
            } else if (p->has_arg != found->has_arg || p->flag != found->flag ||
                       p->val != found->val) {
                ambiguous = true;
            }
        }
        if (ambiguous) {
            if (report) {
                fprintf(stderr, "%s: option '--%s' is ambiguous; possibilities:", argv[0], name);
                for (int i = 0; i < count; ++i) {
                    const struct option *p = &longopts[i];
                    if (strncmp(p->name, name, length)) continue;
                    if (p == found || p->has_arg != found->has_arg || p->flag != found->flag ||
                        p->val != found->val)
                        fprintf(stderr, " '--%s'", p->name);
                }
                fputc('\n', stderr);
            }
            parser.next_char += strlen(parser.next_char);
            ++qv_optind;
            qv_optopt = 0;
            return '?';
        }
    }
    if (!found) {
        if (report) fprintf(stderr, "%s: unrecognized option '--%s'\n", argv[0], name);
        parser.next_char = nullptr;
        ++qv_optind;
        qv_optopt = 0;
        return '?';
    }
    ++qv_optind;
    parser.next_char = nullptr;
    if (*name_end) {
        if (!found->has_arg) {
            if (report)
                fprintf(stderr, "%s: option '--%s' doesn't allow an argument\n", argv[0],
                        found->name);
            qv_optopt = found->val;
            return '?';
        }
        qv_optarg = name_end + 1;
    } else if (found->has_arg == required_argument) {
        if (qv_optind >= argc) {
            if (report)
                fprintf(stderr, "%s: option '--%s' requires an argument\n", argv[0],
                        found->name);
            qv_optopt = found->val;
            return optstring[0] == ':' ? ':' : '?';
        }
        qv_optarg = argv[qv_optind++];
    }
    if (longind) *longind = index;
    if (found->flag) {
        *found->flag = found->val;
        return 0;
    }
    return found->val;
}
} // namespace

// The GNU rules: operands may stand among the options and end up behind them, unless the
// letters start with '+' or POSIXLY_CORRECT is set; "--" ends the options.
int qv_getopt_long(int argc, char **argv, const char *optstring, const struct option *longopts,
                   int *longind) {
    if (argc < 1) return -1;
    qv_optarg = nullptr;
    if (qv_optind == 0 || !parser.initialized) {
        if (qv_optind == 0) qv_optind = 1;
        parser.first_operand = parser.last_operand = qv_optind;
        parser.next_char = nullptr;
        parser.order = *optstring == '-'                   ? ParserState::OPERANDS_RETURNED
                       : *optstring == '+' || getenv("POSIXLY_CORRECT") ? ParserState::IN_ORDER
                                                                         : ParserState::PERMUTE;
        parser.initialized = true;
    }
    if (*optstring == '+' || *optstring == '-') ++optstring;
    bool report = qv_opterr && *optstring != ':';

    if (!parser.next_char || !*parser.next_char) {
        if (parser.last_operand > qv_optind) parser.last_operand = qv_optind;
        if (parser.first_operand > qv_optind) parser.first_operand = qv_optind;
        if (parser.order == ParserState::PERMUTE) {
            if (parser.first_operand != parser.last_operand && parser.last_operand != qv_optind)
                move_operands_back(argv);
            else if (parser.last_operand != qv_optind)
                parser.first_operand = qv_optind;
            while (qv_optind < argc && is_operand(argv, qv_optind)) ++qv_optind;
            parser.last_operand = qv_optind;
        }
        if (qv_optind != argc && !strcmp(argv[qv_optind], "--")) {
            ++qv_optind;
            if (parser.first_operand != parser.last_operand && parser.last_operand != qv_optind)
                move_operands_back(argv);
            else if (parser.first_operand == parser.last_operand)
                parser.first_operand = qv_optind;
            parser.last_operand = argc;
            qv_optind = argc;
        }
        if (qv_optind == argc) {
            if (parser.first_operand != parser.last_operand) qv_optind = parser.first_operand;
            return -1;
        }
        if (is_operand(argv, qv_optind)) {
            if (parser.order == ParserState::IN_ORDER) return -1;
            qv_optarg = argv[qv_optind++];
            return 1;
        }
        if (longopts && argv[qv_optind][1] == '-') {
            parser.next_char = argv[qv_optind] + 2;
            return long_option(argc, argv, optstring, longopts, longind, report);
        }
        parser.next_char = argv[qv_optind] + 1;
    }

    char c = *parser.next_char++;
    const char *letter = strchr(optstring, c);
    if (!*parser.next_char) ++qv_optind;
    if (!letter || c == ':' || c == ';') {
        if (report) fprintf(stderr, "%s: invalid option -- '%c'\n", argv[0], c);
        qv_optopt = c;
        return '?';
    }
    if (letter[1] == ':') {
        if (*parser.next_char) {
            qv_optarg = parser.next_char;
            ++qv_optind;
        } else if (letter[2] != ':') {
            if (qv_optind == argc) {
                if (report)
                    fprintf(stderr, "%s: option requires an argument -- '%c'\n", argv[0], c);
                qv_optopt = c;
                c = *optstring == ':' ? ':' : '?';
            } else {
                qv_optarg = argv[qv_optind++];
            }
        }
        parser.next_char = nullptr;
    }
    return c; // a plain char, as the C library returns it
}

int qv_getopt(int argc, char **argv, const char *optstring) {
    return qv_getopt_long(argc, argv, optstring, nullptr, nullptr);
}

const char *qv_opt_complementaly;
static const struct option no_long_options[] = {{nullptr, 0, nullptr, 0}};
const struct option *qv_applet_long_options = no_long_options;

// Prepends, so repeated options end up in reverse: "-x a -x b" lists b, then a. The text itself is
// not copied.
llist_t *llist_add_to(llist_t *list, char *text) {
    auto *node = static_cast<llist_t *>(xmalloc(sizeof(llist_t)));
    node->data = text;
    node->link = list;
    return node;
}

namespace {
struct OptionEntry {
    char letter;
    unsigned char list_flag;
    uint32_t set_mask;
    uint32_t clear_mask;
    uint32_t conflict_mask;
    void **slot;
};

OptionEntry *find_entry(OptionEntry *table, int count, int letter) {
    for (int i = 0; i < count; ++i)
        if (table[i].letter == letter) return &table[i];
    return nullptr;
}

// A rule names an owner letter, then letters whose bits join its set, clear or conflict mask; '-'
// or '~' holds for the letters after it. With f as 1 and i as 2, "f-i:i-f" lets the later option
// win: "-f -i" gives 1, then 2. A rule with an unknown owner is passed over.
void apply_rules(OptionEntry *table, int count, const char *rules) {
    while (*rules) {
        OptionEntry *owner = find_entry(table, count, static_cast<unsigned char>(*rules));
        if (*rules != ':') ++rules;
        enum { SET, CLEAR, CONFLICT } target = SET;
        for (; *rules && *rules != ':'; ++rules) {
            if (!owner) continue;
            if (*rules == '-')
                target = CLEAR;
            else if (*rules == '~')
                target = CONFLICT;
            else if (*rules == '*')
                owner->list_flag = 1;
            else if (OptionEntry *other =
                         find_entry(table, count, static_cast<unsigned char>(*rules))) {
                // This mask may already have been widened by an earlier rule, so the order of
                // rules counts.
                uint32_t bits = other->set_mask;
                if (target == SET)
                    owner->set_mask |= bits;
                else if (target == CLEAR)
                    owner->clear_mask |= bits;
                else
                    owner->conflict_mask |= bits;
            }
        }
        if (*rules == ':') ++rules;
    }
}
} // namespace

uint32_t qv_getopt_ulflags(int argc, char **argv, const char *optstring, ...) {
    OptionEntry table[32];
    int count = 0;
    va_list args;
    va_start(args, optstring);
    const char *s = optstring;
    if (*s == '+' || *s == '-') ++s;
    for (; *s && count < 32; ++s) {
        if (*s == ':') continue;
        OptionEntry &e = table[count];
        e = {*s, 0, uint32_t(1) << count, 0, 0, nullptr};
        ++count;
        if (s[1] == ':') {
            e.slot = va_arg(args, void **);
            while (s[1] == ':') ++s;
        }
    }
    va_end(args);

    if (qv_opt_complementaly) apply_rules(table, count, qv_opt_complementaly);

    uint32_t result = 0;
    int c;
    while ((c = qv_getopt_long(argc, argv, optstring, qv_applet_long_options, nullptr)) > 0) {
        OptionEntry *e = find_entry(table, count, c);
        if (!e || c == '?' || c == ':') qv_show_usage();
        if (result & e->conflict_mask) result |= QV_OPT_CONFLICT;
        if (e->list_flag) {
            auto **list = reinterpret_cast<llist_t **>(e->slot);
            if (list) *list = llist_add_to(*list, qv_optarg);
        } else if (e->slot) {
            *reinterpret_cast<char **>(e->slot) = qv_optarg;
        }
        result &= ~e->clear_mask;
        result |= e->set_mask;
    }
    return result;
}
