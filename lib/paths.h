// Path names: joining, simplifying, the last component, the working directory, links.
#pragma once

#include <sys/stat.h>

// "dir/name" with exactly one slash between them; a null dir counts as empty.
char *concat_path_file(const char *dir, const char *name);
// Null for "." and "..", else concat_path_file: keeps walks out of . and ..
char *concat_subpath_file(const char *dir, const char *name);
// Last component of path; cuts trailing slashes off path in place. "///" gives "/".
char *qv_get_last_path_component(char *path);
// Absolute path without ".", "..", repeated or trailing slashes (newly allocated).
char *qv_simplify_path(const char *path);
bool is_directory(const char *path, bool follow_links, struct stat *record);
// Newly allocated working directory, or null after a message. The argument is ignored.
char *xgetcwd(char *unused);
// Newly allocated link target, or null after a message.
char *xreadlink(const char *path);
