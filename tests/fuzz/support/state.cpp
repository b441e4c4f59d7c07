// The writable globals of the code under test: cmake/fuzz.cmake compiles it with
// state_section.h and links with state.ld, which gathers them into one block. A copy taken
// before the first input is written back after each.
#include "runner.h"

#include <cstdlib>

// The bounds of the code's writable globals (state.ld).
extern "C" char __qv_fuzz_state_start[], __qv_fuzz_state_end[];

namespace runner {
namespace {
constexpr size_t STATE_BLOCK = 64; // state.ld aligns the globals' block to it

void *state_copy;
size_t state_size;

// The globals hold the sanitizer's red zones: copied unchecked, in blocks the compiler
// copies inline, never through the library's memcpy, which the sanitizer checks. Only
// blocks that differ are written: after a fork every page written costs a fault.
__attribute__((no_sanitize("address", "undefined"))) void copy_state(void *to, const void *from,
                                                                     size_t size) {
    auto *t = static_cast<uint64_t *>(to);
    auto *f = static_cast<const uint64_t *>(from);
    constexpr size_t words = STATE_BLOCK / sizeof(uint64_t);
    for (size_t at = 0; at < size / sizeof(uint64_t); at += words) {
        uint64_t differ = 0;
        for (size_t i = 0; i < words; ++i) differ |= t[at + i] ^ f[at + i];
        if (differ) __builtin_memcpy_inline(t + at, f + at, STATE_BLOCK);
    }
}
} // namespace

bool setup_state() {
    state_size = size_t(__qv_fuzz_state_end - __qv_fuzz_state_start);
    if (state_size % STATE_BLOCK) return false;
    state_copy = malloc(state_size + 1);
    return state_copy != nullptr;
}

void save_state() {
    copy_state(state_copy, __qv_fuzz_state_start, state_size);
}

void restore_state() {
    copy_state(__qv_fuzz_state_start, state_copy, state_size);
}
} // namespace runner
