/*
 * Runs directory creation, copying, removal and tree walking against real files under /tmp. A test
 * builds a Scratch first, which makes a fresh directory and sets the applet name to "t"; it then
 * creates its fixtures, calls the library and compares results, file modes and captured stderr.
 * The expected messages rely on that prefix, so the Scratch must exist before any call that
 * reports. Each stderr capture has to be fetched before the next one starts.
 */
#include "lib/filetree.h"
#include "lib/messages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {
// A scratch directory that the test works in and removes afterwards.
struct Scratch {
    std::string dir;
    Scratch() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/qvtreeXXXXXX";
        dir = mkdtemp(tmpl);
        qv_applet_name = "t";
    }
    ~Scratch() {
        remove_file(dir.c_str(), FILEUTILS_RECUR | FILEUTILS_FORCE);
        qv_applet_name = "quiver";
    }
    std::string path(const char *name) const { return dir + "/" + name; }
    // The mode counts only when the file is created, and the umask still filters it; an existing
    // file keeps its mode. A failed ASSERT returns from this helper only, so the test itself goes
    // on.
    void write(const char *name, const char *text, mode_t mode = 0644) const {
        int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text, strlen(text)), ssize_t(strlen(text)));
        close(fd);
    }
    mode_t mode(const char *name) const {
        struct stat st;
        // 0xffff lies above 07777, so a missing file can never compare equal to a real mode.
        return stat(path(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffff;
    }
};
} // namespace

TEST(MakeDirectory, ParentsAndModes) {
    Scratch s;
    std::string deep = s.path("a//b/c");
    // Mode 0 belongs to the last component only. Applied to "a" or "a/b" as well, it would stop an
    // ordinary user from creating the next level.
    EXPECT_EQ(qv_make_directory(deep.data(), 0, FILEUTILS_MAKE_PARENTS), 0);
    EXPECT_EQ(s.mode("a/b/c"), 0u);
    EXPECT_EQ(s.mode("a") & 0300, 0300u); // parents stay usable for their owner
    // A mode other than the 0755 passed next, so that an unwanted change would show.
    chmod(s.path("a/b/c").c_str(), 0700);
    // An existing directory with parents: no error, its mode left alone.
    EXPECT_EQ(qv_make_directory(deep.data(), 0755, FILEUTILS_MAKE_PARENTS), 0);
    EXPECT_EQ(s.mode("a/b/c"), 0700u);
    EXPECT_STREQ(deep.c_str(), s.path("a//b/c").c_str()); // the caller's string is restored
}

TEST(MakeDirectory, Failures) {
    Scratch s;
    s.write("f", "x");
    std::string under_file = s.path("f/sub");
    CaptureStderr();
    // "f" is a regular file, so the walk stops there and the error names "f" rather than the full
    // path.
    EXPECT_EQ(qv_make_directory(under_file.data(), -1, FILEUTILS_MAKE_PARENTS), -1);
    std::string existing = s.dir;
    // Without FILEUTILS_MAKE_PARENTS an existing directory is an error, unlike in the test above.
    EXPECT_EQ(qv_make_directory(existing.data(), -1, 0), -1);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("t: Cannot create directory `" + s.path("f") + "': File exists"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Cannot create directory `" + s.dir + "': File exists"), std::string::npos);
    EXPECT_STREQ(under_file.c_str(), s.path("f/sub").c_str());
}

TEST(CopyFile, SameFileAndDirectories) {
    Scratch s;
    s.write("f", "data");
    // A hard link shares the inode under another name, so comparing paths would not reveal that
    // both are one file.
    ASSERT_EQ(link(s.path("f").c_str(), s.path("hard").c_str()), 0);
    mkdir(s.path("d").c_str(), 0755);
    CaptureStderr();
    EXPECT_EQ(copy_file(s.path("f").c_str(), s.path("hard").c_str(), 0), -1);
    EXPECT_EQ(copy_file(s.path("d").c_str(), s.path("e").c_str(), 0), -1);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("are the same file"), std::string::npos);
    EXPECT_NE(err.find(s.path("d") + ": omitting directory"), std::string::npos);
    EXPECT_EQ(access(s.path("e").c_str(), F_OK), -1);
}

// Root opens read-only files for writing anyway, so the copy runs as an ordinary user.
TEST(CopyFileDeathTest, ReadOnlyDestinationNeedsForce) {
    Scratch s;
    s.write("src", "new");
    s.write("dst", "old", 0444);
    // mkdtemp creates the directory with mode 0700. The unprivileged child must be able to enter
    // it and replace entries in it.
    chmod(s.dir.c_str(), 0777);
    // Gives the file to the user the child becomes when the test runs as root. For an ordinary
    // user the call fails and the file already has the right owner.
    chown(s.path("dst").c_str(), 65534, 65534);
    // The block runs in a child process, so the dropped ids do not hinder the cleanup here. The
    // group goes first, since setgid would be refused once setuid has given up root. Status 3
    // means the ids could not be dropped, 4 that a copy gave the wrong result.
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) exit(3);
            int plain = copy_file(s.path("src").c_str(), s.path("dst").c_str(), 0);
            int forced = copy_file(s.path("src").c_str(), s.path("dst").c_str(), FILEUTILS_FORCE);
            exit(plain == -1 && forced == 0 ? 0 : 4);
        },
        testing::ExitedWithCode(0), "t: unable to open `.*dst': Permission denied");
    FILE *f = fopen(s.path("dst").c_str(), "r");
    char buf[8] = {};
    ASSERT_TRUE(f && fgets(buf, sizeof buf, f));
    fclose(f);
    EXPECT_STREQ(buf, "new");
}

TEST(RemoveFile, MissingAndDirectories) {
    Scratch s;
    CaptureStderr();
    EXPECT_EQ(remove_file(s.path("missing").c_str(), FILEUTILS_FORCE), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    mkdir(s.path("d").c_str(), 0755);
    s.write("d/x", "1");
    CaptureStderr();
    EXPECT_EQ(remove_file(s.path("missing").c_str(), 0), -1);
    // The refusal must leave the directory in place, as the recursive removal below still needs
    // it.
    EXPECT_EQ(remove_file(s.path("d").c_str(), 0), -1);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("cannot remove `" + s.path("missing") + "'"), std::string::npos);
    EXPECT_NE(err.find(s.path("d") + ": is a directory"), std::string::npos);
    EXPECT_EQ(remove_file(s.path("d").c_str(), FILEUTILS_RECUR), 0);
    EXPECT_EQ(access(s.path("d").c_str(), F_OK), -1);
}

namespace {
// Returning 1 reports success and lets the walk continue.
int count_files(const char *, struct stat *, void *data) {
    ++*static_cast<int *>(data);
    return 1;
}
// Returning 2 keeps the walk out of the directory without making the overall result a failure.
int skip_dirs(const char *, struct stat *, void *) {
    return 2;
}
} // namespace

TEST(RecursiveAction, VisitsAndSkips) {
    Scratch s;
    mkdir(s.path("d").c_str(), 0755);
    mkdir(s.path("d/e").c_str(), 0755);
    s.write("d/1", "");
    s.write("d/e/2", "");
    // The target is relative to the link's own directory, so it resolves to d/e, a directory.
    symlink("e", s.path("d/link").c_str());
    int files = 0;
    EXPECT_EQ(recursive_action(s.path("d").c_str(), 1, 0, 0, count_files, nullptr, &files), 1);
    // The three are d/1, d/e/2 and d/link.
    EXPECT_EQ(files, 3); // the link counts as a file when links are not followed
    files = 0;
    EXPECT_EQ(recursive_action(s.path("d").c_str(), 1, 0, 0, count_files, skip_dirs, &files), 1);
    // The skip already applies to the starting directory, so nothing below it is counted.
    EXPECT_EQ(files, 0);
}
