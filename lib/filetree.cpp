#include "filetree.h"

#include "io.h"
#include "messages.h"
#include "paths.h"
#include "xfuncs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace {
// A directory stream that closes itself.
struct DirCloser {
    // May be null, after a failed opendir or when the stream was already closed by hand.
    DIR *dir;
    ~DirCloser() {
        if (dir) closedir(dir);
    }
};
// A heap string that frees itself (for the path of each directory entry).
struct FreeString {
    char *text;
    ~FreeString() { free(text); }
};

// Both copy helpers clear `attributes` when they stop before the copy is complete
// enough for its times, owner and mode to be preserved.
int copy_directory(const char *source, const char *dest, const struct stat &src, bool dest_exists,
                   const struct stat &dst, int flags, bool &attributes) {
    attributes = false;
    if (!(flags & FILEUTILS_RECUR)) {
        qv_error_msg("%s: omitting directory", source);
        return -1;
    }
    int status = 0;
    // With the umask at zero, mkdir applies exactly the mode it is given, so the old mask is taken
    // off by hand below. The umask belongs to the whole process, so each return before the
    // restoring call has to put it back first.
    mode_t saved_umask = umask(0);
    bool created = false;
    if (dest_exists) {
        if (!S_ISDIR(dst.st_mode)) {
            umask(saved_umask);
            qv_error_msg("`%s' is not a directory", dest);
            return -1;
        }
    } else {
        mode_t mode = (flags & FILEUTILS_PRESERVE) ? src.st_mode : src.st_mode & ~saved_umask;
        // S_IRWXU lets the owner fill the new directory even when the source denies writing: under
        // umask 022 a 0555 source starts as 0755 and is set back to 0555 by the chmod after the
        // loop.
        if (mkdir(dest, (mode & 07777) | S_IRWXU) < 0) {
            umask(saved_umask);
            qv_perror_msg("cannot create directory `%s'", dest);
            return -1;
        }
        created = true;
    }
    umask(saved_umask);
    // The directory exists from here on, so its attributes can be preserved even if reading the
    // source or copying an entry fails.
    attributes = true;

    DirCloser d{opendir(source)};
    if (!d.dir) {
        qv_perror_msg("unable to open directory `%s'", source);
        return -1;
    }
    while (dirent *entry = readdir(d.dir)) {
        FreeString from{concat_subpath_file(source, entry->d_name)};
        // An entry without a path is skipped and does not count as a failure.
        if (!from.text) continue;
        FreeString to{concat_path_file(dest, entry->d_name)};
        if (copy_file(from.text, to.text, flags) < 0) status = -1;
    }
    // Has to follow the loop, since the final mode may deny the write access that copying the
    // entries needed. A directory that was there before is left as it is.
    if (created && chmod(dest, src.st_mode & 07777 & ~saved_umask) < 0) {
        qv_perror_msg("unable to change permissions of `%s'", dest);
        status = -1;
    }
    return status;
}

int copy_regular(const char *source, const char *dest, const struct stat &src, bool dest_exists,
                 int flags, bool &attributes) {
    attributes = false;
    UniqueFd from(open(source, O_RDONLY));
    if (from.get() < 0) {
        qv_perror_msg("unable to open `%s'", source);
        return -1;
    }
    int to = -1;
    if (dest_exists) {
        if (flags & FILEUTILS_INTERACTIVE) {
            qv_error_msg("overwrite `%s'? ", dest);
            // Declining counts as success; attributes stays false, so the untouched file does not
            // receive the source's times, owner and mode.
            if (!qv_ask_confirmation()) return 0;
        }
        to = open(dest, O_WRONLY | O_TRUNC);
        if (to < 0) {
            if (!(flags & FILEUTILS_FORCE)) {
                qv_perror_msg("unable to open `%s'", dest);
                return -1;
            }
            // With FILEUTILS_FORCE a destination that cannot be opened for writing is removed, and
            // clearing dest_exists sends control to the creating branch below.
            if (unlink(dest) < 0) {
                qv_perror_msg("unable to remove `%s'", dest);
                return -1;
            }
            dest_exists = false;
        }
    }
    if (!dest_exists) {
        // O_EXCL refuses a name that has come into being since it was found absent or removed,
        // rather than writing into it.
        to = open(dest, O_WRONLY | O_CREAT | O_EXCL, src.st_mode & 07777);
        if (to < 0) {
            qv_perror_msg("unable to open `%s'", dest);
            return -1;
        }
    }
    // Both files are open; a later read, write or close error changes the status but no longer
    // holds back the attributes.
    attributes = true;
    int status = 0;
    if (qv_copyfd_eof(from.get(), to) < 0) status = -1;
    // close can deliver a delayed write error, so its result counts towards the status.
    if (close(to) < 0) {
        qv_perror_msg("unable to close `%s'", dest);
        status = -1;
    }
    if (close(from.release()) < 0) {
        qv_perror_msg("unable to close `%s'", source);
        status = -1;
    }
    return status;
}

// The order matters: chown can clear the set-user-ID and set-group-ID bits, so chmod comes after
// it. If the ownership could not be carried over, both bits are dropped, since they would grant
// the rights of a different owner: 04755 becomes 0755. Times are kept to the whole second.
// Failures are reported but do not change the result of copy_file.
void preserve_attributes(const char *dest, const struct stat &src) {
    timeval times[2] = {{src.st_atime, 0}, {src.st_mtime, 0}};
    if (utimes(dest, times) < 0) qv_perror_msg("unable to preserve times of `%s'", dest);
    mode_t mode = src.st_mode;
    if (chown(dest, src.st_uid, src.st_gid) < 0) {
        mode &= ~(S_ISUID | S_ISGID);
        qv_perror_msg("unable to preserve ownership of `%s'", dest);
    }
    if (chmod(dest, mode & 07777) < 0)
        qv_perror_msg("unable to preserve permissions of `%s'", dest);
}
} // namespace

// Without FILEUTILS_DEREFERENCE a symbolic link is copied as a link; with it, the file it points
// to is copied, at each level of a tree. Returns 0 also when the user declines to overwrite.
int copy_file(const char *source, const char *dest, int flags) {
    struct stat src, dst;
    int rc = (flags & FILEUTILS_DEREFERENCE) ? stat(source, &src) : lstat(source, &src);
    if (rc < 0) {
        qv_perror_msg("%s", source);
        return -1;
    }
    bool dest_exists = true;
    if (lstat(dest, &dst) < 0) {
        // Only ENOENT means that the name is free. After another error the state of the
        // destination is unknown, so nothing is attempted.
        if (errno != ENOENT) {
            qv_perror_msg("unable to stat `%s'", dest);
            return -1;
        }
        dest_exists = false;
    } else if (src.st_dev == dst.st_dev && src.st_ino == dst.st_ino) {
        // Equal device and inode numbers identify one file under two names, so hard links are
        // caught as well.
        qv_error_msg("`%s' and `%s' are the same file", source, dest);
        return -1;
    }

    int status;
    // Stays true for special files, which have no helper to clear it.
    bool attributes = true;
    if (S_ISDIR(src.st_mode)) {
        status = copy_directory(source, dest, src, dest_exists, dst, flags, attributes);
    } else if (S_ISREG(src.st_mode)) {
        status = copy_regular(source, dest, src, dest_exists, flags, attributes);
    } else if (S_ISLNK(src.st_mode) || S_ISFIFO(src.st_mode) || S_ISCHR(src.st_mode) ||
               S_ISBLK(src.st_mode) || S_ISSOCK(src.st_mode)) {
        // These types are created anew rather than overwritten, so an existing destination must go
        // first, which needs FILEUTILS_FORCE.
        if (dest_exists && (!(flags & FILEUTILS_FORCE) || unlink(dest) < 0)) {
            qv_perror_msg("unable to remove `%s'", dest);
            return -1;
        }
        if (S_ISFIFO(src.st_mode)) {
            if (mkfifo(dest, src.st_mode) < 0) {
                qv_perror_msg("cannot create fifo `%s'", dest);
                return -1;
            }
        } else if (!S_ISLNK(src.st_mode)) {
            if (mknod(dest, src.st_mode, src.st_rdev) < 0) {
                qv_perror_msg("unable to create `%s'", dest);
                return -1;
            }
        } else {
            char *target = xreadlink(source);
            if (!target || symlink(target, dest) < 0) {
                free(target);
                qv_perror_msg("cannot create symlink `%s'", dest);
                return -1;
            }
            free(target);
            // lchown acts on the link itself. Returning here keeps links away from
            // preserve_attributes, whose utimes, chown and chmod would follow the link and change
            // its target.
            if ((flags & FILEUTILS_PRESERVE) && lchown(dest, src.st_uid, src.st_gid) < 0)
                qv_perror_msg("unable to preserve ownership of `%s'", dest);
            return 0;
        }
        status = 0;
    } else {
        qv_error_msg("internal error: unrecognized file type");
        return -1;
    }
    if (attributes && (flags & FILEUTILS_PRESERVE)) preserve_attributes(dest, src);
    return status;
}

namespace {
// FILEUTILS_INTERACTIVE asks even when combined with FILEUTILS_FORCE. Otherwise the question is
// only for paths without write permission, and only when standard input is a terminal, so that
// scripts do not stop for an answer. access follows links and so judges the target, which is why
// check_link exempts them.
bool should_prompt(const char *path, int flags, bool check_link, const struct stat &st) {
    if (flags & FILEUTILS_INTERACTIVE) return true;
    return !(flags & FILEUTILS_FORCE) && access(path, W_OK) < 0 &&
           !(check_link && S_ISLNK(st.st_mode)) && isatty(0);
}

// fmt must take two strings, the applet name and then the path.
int ask(const char *fmt, const char *path) {
    fflush(stdout);
    fprintf(stderr, fmt, qv_applet_name, path);
    return qv_ask_confirmation();
}
} // namespace

// Because lstat is used, a symbolic link to a directory is unlinked and not descended into.
// Declining a prompt returns 0, just like a removal.
int remove_file(const char *path, int flags) {
    struct stat st;
    if (lstat(path, &st) < 0) {
        if (errno == ENOENT) {
            if (flags & FILEUTILS_FORCE) return 0;
            qv_perror_msg("cannot remove `%s'", path);
        } else {
            qv_perror_msg("unable to stat `%s'", path);
        }
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (should_prompt(path, flags, true, st) && !ask("%s: remove `%s'? ", path)) return 0;
        if (unlink(path) < 0) {
            qv_perror_msg("unable to remove `%s'", path);
            return -1;
        }
        return 0;
    }
    if (!(flags & FILEUTILS_RECUR)) {
        qv_error_msg("%s: is a directory", path);
        return -1;
    }
    if (should_prompt(path, flags, false, st) && !ask("%s: descend into directory `%s'? ", path))
        return 0;
    DIR *dir = opendir(path);
    if (!dir) {
        qv_perror_msg("unable to open `%s'", path);
        return -1;
    }
    int status = 0;
    while (dirent *entry = readdir(dir)) {
        FreeString sub{concat_subpath_file(path, entry->d_name)};
        if (!sub.text) continue;
        if (remove_file(sub.text, flags) < 0) status = -1;
    }
    if (closedir(dir) < 0) {
        qv_perror_msg("unable to close `%s'", path);
        return -1;
    }
    // A child the user chose to keep has returned 0, so status can be 0 while the directory is not
    // empty; rmdir then fails and the result becomes -1.
    if ((flags & FILEUTILS_INTERACTIVE) && !ask("%s: remove directory `%s'? ", path)) return status;
    if (rmdir(path) < 0) {
        qv_perror_msg("unable to remove `%s'", path);
        return -1;
    }
    return status;
}

// A null action counts as success. Without recurse a directory gets a single dir_action call and
// is not opened. follow_links chooses stat over lstat at each level, and so whether a link to a
// directory is entered.
int recursive_action(const char *path, int recurse, int follow_links, int depth_first,
                     FileAction file_action, FileAction dir_action, void *user_data) {
    struct stat st;
    if ((follow_links ? stat(path, &st) : lstat(path, &st)) < 0) {
        qv_perror_msg("%s", path);
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) return file_action ? file_action(path, &st, user_data) : 1;
    if (!recurse) return dir_action ? dir_action(path, &st, user_data) : 1;
    if (dir_action && !depth_first) {
        int rc = dir_action(path, &st, user_data);
        if (rc == 0) {
            qv_perror_msg("%s", path);
            return 0;
        }
        // 2 has this meaning only before descending; in depth-first order the entries are already
        // done and 2 is an ordinary success.
        if (rc == 2) return 1;
    }
    DirCloser d{opendir(path)};
    if (!d.dir) {
        qv_perror_msg("%s", path);
        return 0;
    }
    int status = 1;
    while (dirent *entry = readdir(d.dir)) {
        FreeString sub{concat_subpath_file(path, entry->d_name)};
        if (!sub.text) continue;
        if (!recursive_action(sub.text, 1, follow_links, depth_first, file_action, dir_action,
                              user_data))
            status = 0;
    }
    // Closed by hand so that the stream is not held open during dir_action; the null pointer keeps
    // the destructor from closing it again.
    closedir(d.dir);
    d.dir = nullptr;
    if (dir_action && depth_first && !dir_action(path, &st, user_data)) {
        qv_perror_msg("%s", path);
        return 0;
    }
    return status;
}

// path is cut short in place and put back step by step, so it must be writable memory, not a
// string literal.
int qv_make_directory(char *path, long mode, int flags) {
    mode_t mask = umask(0);
    mode_t final_mode;
    if (mode == -1) {
        umask(mask);
        // With umask 022 this gives 0755.
        final_mode = 0777 & ~mask;
    } else {
        // Parents get 0777 less this umask. Taking 0300 out of it guarantees the owner write and
        // search permission, without which the next level could not be made: a mask of 0777
        // becomes 0477. The last directory gets its exact mode from the chmod at the end.
        umask(mask & ~0300);
        final_mode = mode_t(mode);
    }
    char *s = path;
    for (;;) {
        char saved = 0;
        if (flags & FILEUTILS_MAKE_PARENTS) {
            // Cut after the next run of slashes, so "/a//b" makes "/", "/a//", "/a//b".
            while (*s && *s != '/') ++s;
            while (*s == '/') ++s;
            saved = *s;
            *s = '\0';
        }
        if (mkdir(path, 0777) < 0) {
            // Saved because the stat below may overwrite errno, and the message needs the error of
            // mkdir.
            int err = errno;
            struct stat st;
            if (!(err == EEXIST && (flags & FILEUTILS_MAKE_PARENTS) && stat(path, &st) == 0 &&
                  S_ISDIR(st.st_mode))) {
                // Name the prefix that failed (without the slashes it was cut after),
                // then give the caller its string back.
                umask(mask);
                int len = int(strlen(path));
                while (len > 1 && path[len - 1] == '/') --len;
                errno = err;
                qv_perror_msg("Cannot %s directory `%.*s'", "create", len, path);
                if (saved) *s = saved;
                return -1;
            }
            // The full path was already a directory, which is a success; its mode is left alone.
            if (!saved) {
                umask(mask);
                return 0;
            }
        } else if (!saved) {
            break;
        }
        if (saved)
            *s = saved;
        else
            break;
    }
    umask(mask);
    if (chmod(path, final_mode) < 0) {
        qv_perror_msg("Cannot %s directory `%s'", "set permissions of", path);
        return -1;
    }
    return 0;
}

off_t qv_copyfd_eof(int from_fd, int to_fd) {
    char buf[4096];
    off_t total = 0;
    for (;;) {
        ssize_t n = safe_read(from_fd, buf, sizeof buf);
        if (n == 0) return total;
        if (n < 0) {
            qv_perror_msg("Read error");
            return -1;
        }
        if (to_fd >= 0 && qv_full_write(to_fd, buf, size_t(n)) != n) {
            qv_perror_msg("%s", qv_msg_write_error);
            return -1;
        }
        total += n;
    }
}

int qv_ask_confirmation() {
    int c, first = 0;
    while ((c = getchar()) != EOF && c != '\n') {
        if (!first && c != ' ' && (c < '\t' || c > '\r')) first = c;
    }
    return first == 'y' || first == 'Y';
}

int cp_mv_stat2(const char *path, struct stat *record,
                int (*stat_function)(const char *, struct stat *)) {
    if (stat_function(path, record) < 0) {
        if (errno != ENOENT) {
            qv_perror_msg("unable to stat `%s'", path);
            return -1;
        }
        return 0;
    }
    return S_ISDIR(record->st_mode) ? 3 : 1;
}

// The C library's stat and lstat are passed through these: taking their own addresses would
// cost a symbol lookup at every start of a position-independent executable.
int qv_stat(const char *path, struct stat *record) {
    return stat(path, record);
}
int qv_lstat(const char *path, struct stat *record) {
    return lstat(path, record);
}

int cp_mv_stat(const char *path, struct stat *record) {
    return cp_mv_stat2(path, record, qv_stat);
}
