// The shell's cell arena (one fixed block, cells stamped with an area number), word
// blocks and the variable list that lives in area 0.
#include "shell/shell.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// A header in front of every cell. The link is a byte offset from the block, so the
// header is 8 bytes on every target, as the arena's unit is.
struct CellHeader {
    uint32_t next;
    int32_t area;
};

int current_area;
static char *arena_block;
static char *arena_end;
static char *arena_break;
static CellHeader *bottom_cell, *top_cell, *search_cell;

// A header's area word holds the area number in its low 16 bits and above them the
// generation the area had when the cell was stamped. Releasing an area starts a new
// generation of it and of every deeper one, so that all their cells turn free at once,
// without a walk; a stale generation reads as CELL_FREE. Area 0 and CELL_FREE itself
// never change generation.
// Area numbers stay far below CELL_FREE: their depth is bounded by the command nodes the
// arena can hold and the input stack's depth.
constexpr int GENERATIONS = 0x8000;
static uint16_t area_generation[CELL_FREE + 1];
// The highest area stamped since the releases that cover it, and the highest ever (how
// much of the table a new arena has to clear).
static int highest_stamp, deepest_stamp;

[[gnu::always_inline]] static inline int area_of(const CellHeader *h) { return h->area & 0xffff; }
[[gnu::always_inline]] static inline bool is_stale(const CellHeader *h) {
    return unsigned(h->area) >> 16 != area_generation[area_of(h)];
}
static inline int32_t stamp_of(int area) { return int32_t(area | area_generation[area] << 16); }

[[gnu::always_inline]] static inline void stamp(CellHeader *h, int area) {
    h->area = stamp_of(area);
    if (area > highest_stamp && area != CELL_FREE) {
        highest_stamp = area;
        if (area > deepest_stamp) deepest_stamp = area;
    }
}

static inline CellHeader *next_of(CellHeader *h) { return (CellHeader *)(arena_block + h->next); }
static inline uint32_t offset_of(CellHeader *h) { return uint32_t((char *)h - arena_block); }
static inline CellHeader *header_of(void *p) { return (CellHeader *)p - 1; }

[[noreturn]] static void arena_abort(const char *text) {
    (void)!write(1, text, strlen(text));
    abort();
}

void arena_init() {
    arena_block = (char *)malloc(ARENA_SIZE);
    if (!arena_block) {
        (void)!write(2, "sh: out of memory\n", 18);
        exit(1);
    }
    arena_end = arena_block + ARENA_SIZE;
    bottom_cell = (CellHeader *)(((uintptr_t)arena_block + 3) & ~uintptr_t(3));
    bottom_cell->area = 0;
    bottom_cell->next = offset_of(bottom_cell);
    top_cell = search_cell = bottom_cell;
    arena_break = (char *)(bottom_cell + 1);
    memset(area_generation, 0, sizeof area_generation[0] * size_t(deepest_stamp + 1));
    highest_stamp = deepest_stamp = 0;
}

[[gnu::always_inline]] static inline bool is_free(const CellHeader *h) { return area_of(h) > current_area || is_stale(h); }

void *getcell(size_t n) {
    if (n == 0) arena_abort("getcell(0)\n");
    if (n > ARENA_SIZE) return nullptr;
    size_t units = (n + 7) / 8 + 1;
    CellHeader *start = search_cell, *p = start;
    for (;;) {
        if (is_free(p)) {
            CellHeader *q = next_of(p);
            while (q != start && q != bottom_cell && is_free(q)) {
                p->next = q->next;
                q = next_of(p);
            }
            if (q > p && size_t((char *)q - (char *)p) >= units * 8) goto use;
        }
        p = next_of(p);
        if (p == start) break;
    }
    {
        size_t g = units > 256 ? units : 256;
        if (!(arena_break + g * 8 < arena_end)) return nullptr;
        char *old_break = arena_break;
        arena_break += g * 8;
        CellHeader *old_top = top_cell;
        if ((char *)old_top != old_break - 8) arena_abort("not contig\n");
        CellHeader *new_top = (CellHeader *)((char *)old_top + g * 8);
        new_top->area = 0;
        new_top->next = offset_of(bottom_cell);
        old_top->next = offset_of(new_top);
        old_top->area = CELL_FREE;
        top_cell = new_top;
        p = old_top;
    }
use:
    search_cell = (CellHeader *)((char *)p + units * 8);
    if (search_cell < next_of(p)) {
        if ((char *)next_of(p) - (char *)search_cell < 8) arena_abort("OOM\n");
        search_cell->area = CELL_FREE;
        search_cell->next = p->next;
        p->next = offset_of(search_cell);
    }
    stamp(p, current_area);
    return p + 1;
}

void cell_free(void *p) {
    if (!p) return;
    CellHeader *h = header_of(p);
    h->area = CELL_FREE;
    if (h < search_cell) search_cell = h;
}

// Before a generation number comes round again, every cell still carrying an old one is
// marked free for good, so that none of them can look alive in the new round.
static void sweep_stale() {
    for (CellHeader *h = bottom_cell; h != top_cell; h = next_of(h))
        if (is_stale(h)) h->area = CELL_FREE;
}

void area_release(int n) {
    if (n < 1) n = 1;  // area 0 is permanent
    if (n > highest_stamp) return;
    for (int k = n; k <= highest_stamp; ++k) {
        if (area_generation[k] == GENERATIONS - 1) sweep_stale();
        area_generation[k] = uint16_t((area_generation[k] + 1) & (GENERATIONS - 1));
    }
    highest_stamp = n - 1;
}

void arena_compact() {
    for (CellHeader *h = bottom_cell; h != top_cell; h = next_of(h)) {
        if (!is_free(h)) continue;
        CellHeader *q = next_of(h);
        while (q != top_cell && is_free(q)) {
            h->next = q->next;
            q = next_of(h);
        }
        search_cell = h;
    }
}

void cell_set_area(void *p, int n) { stamp(header_of(p), n); }
int cell_get_area(void *p) {
    CellHeader *h = header_of(p);
    return is_stale(h) ? CELL_FREE : area_of(h);
}

// Allocation on behalf of the parser reports "command line too complicated"; any other
// caller gets "out of string space".
void *string_space(size_t n) {
    if (parse.depth > 0) return node_alloc(n);
    void *p = getcell(n);
    if (!p) shell_error("out of string space");
    return p;
}

char *string_save_n(const char *s, size_t length, int area) {
    char *p = (char *)string_space(length + 1);
    if (!p) return empty_string;
    memcpy(p, s, length);
    p[length] = 0;
    if (area != current_area) cell_set_area(p, area);
    return p;
}

char *string_save(const char *s, int area) { return string_save_n(s, strlen(s), area); }

void *node_alloc(size_t n) {
    void *p = getcell(n);
    if (!p) {
        (void)!write(2, "command line too complicated\n", 29);
        // The error policy holds here too: a non-interactive shell ends, an interactive
        // one drops the rest of the line.
        if (!interactive) {
            execution.exit_status = -1;
            shell_leave();
        }
        if (env.top == input_stack && parse.lookahead_token != '\n') {
            int c;
            while ((c = input_getc()) != 0 && c != '\n') {}
        }
        shell_fail();
    }
    return p;
}

WordBlock *word_add(char *word, WordBlock *block) {
    if (!block || block->count >= block->capacity) {
        int capacity = block ? block->capacity * 2 : 16;
        if (capacity > 16000) {
            shell_error("out of string space");
            return block;
        }
        WordBlock *grown = (WordBlock *)string_space(sizeof(WordBlock) + sizeof(char *) * (capacity - 1));
        if (!grown) return block;
        grown->capacity = short(capacity);
        grown->count = 0;
        if (block) {
            memcpy(grown->words, block->words, sizeof(char *) * block->count);
            grown->count = block->count;
            // A first block the caller keeps outside the arena is not the arena's to free.
            if ((char *)block >= arena_block && (char *)block < arena_end) cell_free(block);
        }
        block = grown;
    }
    block->words[block->count++] = word;
    return block;
}

char **word_vector(WordBlock *block) {
    if (!block || block->count == 0) return nullptr;
    char **v = (char **)string_space(sizeof(char *) * block->count);
    if (!v) return nullptr;
    memcpy(v, block->words, sizeof(char *) * block->count);
    cell_free(block);
    return v;
}

// ---- variables

char empty_string[1];
ShellVars vars{};
static ShellVar param_var;
static ShellVar dummy_var = {empty_string, empty_string, nullptr, 0};
// Exported texts change rarely and children start often: the plain environment vector
// is kept (in area 0) until a variable's text or export mark changes.
static unsigned var_generation = 1;
static unsigned environment_generation;
static char **environment_cache;

static size_t name_length(const char *text) {
    const char *e = strchr(text, '=');
    return e ? size_t(e - text) : strlen(text);
}

static bool same_name(const char *a, const char *b) {
    while (*a && *a != '=' && *a == *b) ++a, ++b;
    return (*a == 0 || *a == '=') && (*b == 0 || *b == '=');
}

bool is_name(const char *w) {
    if (!is_name_start((unsigned char)*w)) return false;
    for (++w; *w; ++w)
        if (!is_name_char((unsigned char)*w)) return false;
    return true;
}

bool is_assignment(const char *w) {
    if (!is_name_start((unsigned char)*w)) return false;
    for (++w; *w && *w != '='; ++w)
        if (!is_name_char((unsigned char)*w)) return false;
    return *w == '=';
}

// A variable's value without making an entry for it: nullptr when it has none.
const char *var_peek(const char *name) {
    for (ShellVar *v = vars.list; v; v = v->next)
        if (v->text[0] == name[0] && same_name(v->text, name)) return v->value;
    return nullptr;
}

ShellVar *var_lookup(const char *name) {
    if (is_digit((unsigned char)*name)) {
        int n = 0;
        for (const char *p = name; is_digit((unsigned char)*p) && n < 1000; ++p) n = n * 10 + (*p - '0');
        param_var.text = (char *)name;
        param_var.value = n <= vars.positional_count ? vars.positional_params[n] : empty_string;
        param_var.status = VAR_READONLY;
        return &param_var;
    }
    for (ShellVar *v = vars.list; v; v = v->next)
        if (v->text[0] == name[0] && same_name(v->text, name)) return v;
    size_t n = name_length(name);
    ShellVar *v = (ShellVar *)getcell(sizeof(ShellVar));
    char *text = v ? (char *)getcell(n + 2) : nullptr;
    if (!text) {
        cell_free(v);
        return &dummy_var;
    }
    cell_set_area(v, 0);
    cell_set_area(text, 0);
    memcpy(text, name, n);
    text[n] = '=';
    text[n + 1] = 0;
    v->text = text;
    v->value = empty_string;
    v->status = VAR_OWNS_TEXT;
    v->next = vars.list;
    vars.list = v;
    return v;
}

// The idle limit of the shell's input is read from the process environment.
static void sync_environment(ShellVar *v) {
    if (v == vars.ifs) ifs_changed();
    if (v->text[0] == 'T' && same_name(v->text, "TMOUT")) setenv("TMOUT", v->value, 1);
}

void var_set(ShellVar *v, const char *value) {
    if (v->status & VAR_READONLY) {
        (void)!write(2, v->text, name_length(v->text));
        shell_error(" is read-only");
        return;
    }
    if (v == &dummy_var) return;
    size_t n = name_length(v->text), m = strlen(value);
    // A text the shell built keeps its cell when the new one takes just as many units:
    // nothing but the variable points into it, and it holds no more than a new cell would.
    if ((v->status & VAR_OWNS_TEXT) && v->text[n] == '=' && cell_get_area(v->text) == 0) {
        size_t room = size_t((char *)next_of(header_of(v->text)) - v->text);
        if (room >= n + m + 2 && room < n + m + 2 + 8) {
            memmove(v->text + n + 1, value, m + 1);
            v->value = v->text + n + 1;
            sync_environment(v);
            return;
        }
    }
    char *text = (char *)getcell(n + m + 2);
    if (!text) {
        shell_error("out of string space");
        return;
    }
    cell_set_area(text, 0);
    memcpy(text, v->text, n);
    text[n] = '=';
    memcpy(text + n + 1, value, m + 1);
    if (v->status & VAR_OWNS_TEXT) cell_free(v->text);
    v->text = text;
    v->value = text + n + 1;
    v->status |= VAR_OWNS_TEXT;
    ++var_generation;
    sync_environment(v);
}

ShellVar *var_assign_record(char *word, int copy) {
    if (!is_assignment(word)) return nullptr;
    ShellVar *v = var_lookup(word);
    char *value = strchr(word, '=') + 1;
    if (copy) {
        var_set(v, value);
        return v;
    }
    if (v->status & VAR_READONLY || v == &dummy_var) return v;
    if (v->status & VAR_OWNS_TEXT) cell_free(v->text);
    v->text = word;
    v->value = value;
    v->status &= ~VAR_OWNS_TEXT;
    ++var_generation;
    sync_environment(v);
    return v;
}

int var_assign(char *word, int copy) { return var_assign_record(word, copy) != nullptr; }


void var_mark(ShellVar *v, int bits, bool on) {
    if (on) v->status |= (unsigned char)bits;
    else v->status &= (unsigned char)~bits;
    ++var_generation;
}

char **var_environment(int all, WordBlock *extra) {
    bool cached = !all && !extra;
    if (cached && environment_cache && environment_generation == var_generation)
        return environment_cache;
    size_t n = extra ? size_t(extra->count) : 0;
    for (ShellVar *v = vars.list; v; v = v->next)
        if (all || (v->status & VAR_EXPORT)) ++n;
    char **vector = (char **)string_space(sizeof(char *) * (n + 1));
    if (!vector) return nullptr;
    size_t i = 0;
    if (extra) {
        for (; i < size_t(extra->count); ++i) vector[i] = extra->words[i];
        cell_free(extra);
    }
    for (ShellVar *v = vars.list; v; v = v->next)
        if (all || (v->status & VAR_EXPORT)) vector[i++] = v->text;
    vector[i] = nullptr;
    if (cached) {
        cell_set_area(vector, 0);
        cell_free(environment_cache);
        environment_cache = vector;
        environment_generation = var_generation;
    }
    return vector;
}

void set_number_value(ShellVar *v, long value) {
    char text[24];
    char *p = text + sizeof text;
    *--p = 0;
    uint32_t u = uint32_t(value);
    do *--p = char('0' + u % 10);
    while (u /= 10);
    var_set(v, p);
}

void set_number_var(const char *name, long value) { set_number_value(var_lookup(name), value); }
