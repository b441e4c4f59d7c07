/*
 * Builds and takes apart path names as text, and asks the system about directories and links.
 * Joining and simplifying share concat_path_file, and the strings returned by the joining,
 * simplifying, xgetcwd and xreadlink routines are heap memory the caller frees. Only
 * qv_get_last_path_component works inside the caller's own string.
 */
#include "paths.h"

#include "messages.h"
#include "text.h"
#include "xfuncs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

char *concat_path_file(const char *dir, const char *name) {
    if (!dir) dir = "";
    while (*name == '/') ++name;
    char *result;
    // last_char_is gives null for an empty dir, so "" and "etc" make "/etc".
    qv_xasprintf(&result, "%s%s%s", dir, last_char_is(dir, '/') ? "" : "/", name);
    return result;
}

char *concat_subpath_file(const char *dir, const char *name) {
    if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]))) return nullptr;
    return concat_path_file(dir, name);
}

// For "/usr/lib//" start ends on the 'l' and end on the 'b' of "lib"; the NUL goes after the 'b'.
// The path must be writable, and the result points into it.
char *qv_get_last_path_component(char *path) {
    char *start = nullptr, *end = nullptr;
    for (char *p = path; *p; ++p) {
        if (*p == '/') continue;
        if (p == path || p[-1] == '/') start = p;
        end = p;
    }
    if (start) {
        end[1] = '\0';
        return start;
    }
    if (*path) path[1] = '\0'; // only slashes
    return path;
}

// Works on the text alone, without looking at links: "/a/./b/../c" becomes "/a/c".
char *qv_simplify_path(const char *path) {
    char *s;
    if (*path == '/') {
        s = qv_xstrdup(path);
    } else {
        char *cwd = xgetcwd(nullptr);
        s = concat_path_file(cwd, path);
        free(cwd);
    }
    // Rewrite in place: out never runs ahead of in.
    char *out = s;
    const char *in = s;
    while (*in) {
        if (*in == '/') {
            if (out == s || out[-1] != '/') *out++ = '/';
            ++in;
            continue;
        }
        size_t len = strcspn(in, "/");
        if (len == 1 && in[0] == '.') {
        } else if (len == 2 && in[0] == '.' && in[1] == '.') {
            // Drop the slash before this component, then the last written component.
            if (out > s + 1) {
                // At the root out is s + 1 and nothing is dropped, so "/.." stays "/".
                --out;
                while (out > s + 1 && out[-1] != '/') --out;
            }
        } else {
            // Source and target lie in the same string and may overlap.
            memmove(out, in, len);
            out += len;
        }
        in += len;
    }
    if (out > s + 1 && out[-1] == '/') --out;
    if (out == s) *out++ = '/';
    *out = '\0';
    return s;
}

bool is_directory(const char *path, bool follow_links, struct stat *record) {
    struct stat local;
    if (!record) record = &local;
    int rc = follow_links ? stat(path, record) : lstat(path, record);
    return rc == 0 && S_ISDIR(record->st_mode);
}

char *xgetcwd(char *) {
    size_t size = 4098;
    char *buf = static_cast<char *>(xmalloc(size));
    while (!getcwd(buf, size)) {
        // ERANGE only means the buffer is too small; other errors end the loop.
        if (errno != ERANGE) {
            qv_perror_msg("getcwd()");
            free(buf);
            return nullptr;
        }
        size += 32;
        buf = static_cast<char *>(xrealloc(buf, size));
    }
    return buf;
}

char *xreadlink(const char *path) {
    size_t size = 0;
    char *buf = nullptr;
    ssize_t n;
    do {
        size += 80;
        buf = static_cast<char *>(xrealloc(buf, size));
        // readlink cuts a long target silently and adds no NUL, so a full buffer counts as too
        // small. A 79-byte target fits the first 80 bytes; an 80-byte one takes another round.
        n = readlink(path, buf, size);
        if (n < 0) {
            qv_perror_msg("%s", path);
            free(buf);
            return nullptr;
        }
    } while (size_t(n) >= size);
    buf[n] = '\0';
    return buf;
}
