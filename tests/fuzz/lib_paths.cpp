// The path routines: the input up to its first NUL is a path (and a directory), the rest a
// file name for concat_path_file.
#include "lib/paths.h"
#include "tests/fuzz/support/harness.h"

#include <cstdlib>
#include <cstring>

namespace {
bool is_simple(const char *path) {
    if (path[0] != '/') return false;
    if (path[1] == '\0') return true;
    for (const char *p = path + 1;;) {
        size_t len = strcspn(p, "/");
        if (len == 0) return false; // doubled or trailing slash
        if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.')) return false;
        p += len;
        if (*p == '\0') return true;
        ++p;
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, size));
    size_t first = nul ? size_t(nul - data) : size;
    char *path = qv_fuzz_string(data, first);
    char *name = nul ? qv_fuzz_string(nul + 1, size - first - 1) : nullptr;

    char *simple = qv_simplify_path(path);
    // Simplified: absolute, no "." or ".." components, no doubled or trailing slash.
    if (!is_simple(simple)) abort();
    free(simple);

    char *copy = qv_fuzz_string(data, first);
    char *last = qv_get_last_path_component(copy);
    if (last < copy || last > copy + first) abort();
    free(copy);

    if (name) {
        free(concat_path_file(path, name));
        free(concat_path_file(nullptr, name));
        free(concat_subpath_file(path, name));
    }
    free(path);
    free(name);
    return 0;
}
