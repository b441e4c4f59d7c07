// Copying, removing and walking file trees; creating directories; yes/no prompts.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// Flag bits of copy_file and remove_file.
enum : int {
    FILEUTILS_PRESERVE = 1,
    FILEUTILS_DEREFERENCE = 2,
    FILEUTILS_RECUR = 4,
    FILEUTILS_FORCE = 8,
    FILEUTILS_INTERACTIVE = 16,
};

int copy_file(const char *source, const char *dest, int flags);
int remove_file(const char *path, int flags);

// Callback result: 0 failure, 2 (directory, before descending) skip the subtree, else success.
using FileAction = int (*)(const char *path, struct stat *record, void *user_data);
int recursive_action(const char *path, int recurse, int follow_links, int depth_first,
                     FileAction file_action, FileAction dir_action, void *user_data);

// Flag of qv_make_directory: create parents; an existing directory is no error.
constexpr int FILEUTILS_MAKE_PARENTS = 4;
// mode -1: no mode given (0777 less the umask).
int qv_make_directory(char *path, long mode, int flags);

// Copies until end of input in 4096-byte blocks; to_fd < 0 only counts. Bytes or -1.
off_t qv_copyfd_eof(int from_fd, int to_fd);
// Reads one line from standard input: 1 when it starts (after blanks) with y or Y.
int qv_ask_confirmation();

// -1 error (reported), 0 missing, 1 exists, 3 directory.
int cp_mv_stat2(const char *path, struct stat *record,
                int (*stat_function)(const char *, struct stat *));
int cp_mv_stat(const char *path, struct stat *record);
// stat and lstat, for passing as stat_function.
int qv_stat(const char *path, struct stat *record);
int qv_lstat(const char *path, struct stat *record);
