"""cp, rm, mkdir, ln and chmod through their links, beside coreutils where they agree."""
import os
import stat
import subprocess
from pathlib import Path

import pytest

from conftest import usage_text


def umask(value):
    """Context manager: the tests' own umask, inherited by the applet."""
    class Holder:
        def __enter__(self):
            self.old = os.umask(value)

        def __exit__(self, *exc):
            os.umask(self.old)
    return Holder()


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def entries(root, with_dirs_themselves=False):
    """(relative path, path, lstat record) of every object below root; with
    with_dirs_themselves, also each directory's own "." entry."""
    for dirpath, dirnames, filenames in os.walk(root):
        names = dirnames + filenames
        if with_dirs_themselves:
            names = [".", *names]
        for name in names:
            p = Path(dirpath) / name
            yield str(p.relative_to(root)), p, os.lstat(p)


def tree_of(root):
    """Every object below root: relative path -> (kind, mode, link target or content)."""
    out = {}
    for rel, p, st in entries(root):
        if stat.S_ISLNK(st.st_mode):
            out[rel] = ("link", os.readlink(p))
        elif stat.S_ISDIR(st.st_mode):
            out[rel] = ("dir", stat.S_IMODE(st.st_mode))
        else:
            out[rel] = ("file", stat.S_IMODE(st.st_mode), p.read_bytes())
    return out


@pytest.fixture
def work(tmp_path):
    """a (file), dir/ with f and sub/g, link -> a."""
    (tmp_path / "a").write_text("alpha\n")
    (tmp_path / "dir" / "sub").mkdir(parents=True)
    (tmp_path / "dir" / "f").write_text("f\n")
    (tmp_path / "dir" / "sub" / "g").write_text("g\n")
    os.symlink("a", tmp_path / "link")
    return tmp_path


# ---------------------------------------------------------------- cp

def test_cp_file_to_new_name(qv, work):
    os.chmod(work / "a", 0o640)
    with umask(0o022):
        r = qv("cp", "a", "b", cwd=work)
    assert (r.returncode, r.stderr) == (0, "")
    assert (work / "b").read_text() == "alpha\n" and mode_of(work / "b") == 0o640


def test_cp_into_directory(qv, work):
    assert qv("cp", "a", "dir", cwd=work).returncode == 0
    assert (work / "dir" / "a").read_text() == "alpha\n"


def test_cp_overwrites_existing(qv, work):
    (work / "b").write_text("old content that is longer\n")
    assert qv("cp", "a", "b", cwd=work).returncode == 0
    assert (work / "b").read_text() == "alpha\n"


def test_cp_recursive_new_and_existing_dest(qv, work):
    assert qv("cp", "-R", "dir", "new", cwd=work).returncode == 0
    assert tree_of(work / "new") == tree_of(work / "dir")
    assert qv("cp", "-r", "dir", "new", cwd=work).returncode == 0
    assert tree_of(work / "new" / "dir") == tree_of(work / "dir")


def test_cp_trailing_slash_of_source(qv, work):
    (work / "out").mkdir()
    assert qv("cp", "-R", "dir/", "out", cwd=work).returncode == 0
    assert tree_of(work / "out" / "dir") == tree_of(work / "dir")


def test_cp_directory_without_recursion(qv, work):
    r = qv("cp", "dir", "x", cwd=work)
    assert (r.returncode, r.stderr) == (1, "cp: dir: omitting directory\n")
    assert not (work / "x").exists()


def test_cp_links(qv, work):
    assert qv("cp", "-d", "link", "x", cwd=work).returncode == 0
    assert os.readlink(work / "x") == "a"
    assert qv("cp", "link", "y", cwd=work).returncode == 0
    assert not (work / "y").is_symlink() and (work / "y").read_text() == "alpha\n"


def test_cp_several_sources_to_missing_directory(qv, work):
    (work / "b").write_text("b\n")
    r = qv("cp", "a", "b", "c", cwd=work)
    assert r.returncode == 1
    assert r.stderr == ("cp: unable to open `c/a': No such file or directory\n"
                        "cp: unable to open `c/b': No such file or directory\n")


def test_cp_several_sources_go_on_after_failure(qv, work):
    (work / "out").mkdir()
    r = qv("cp", "missing", "a", "out", cwd=work)
    assert r.returncode == 1
    assert r.stderr == "cp: missing: No such file or directory\n"
    assert (work / "out" / "a").read_text() == "alpha\n"


@pytest.mark.parametrize("args,err", [
    (("a/x", "b"), "cp: unable to stat `a/x': Not a directory\n"),
    (("a", "a/x"), "cp: unable to stat `a/x': Not a directory\n"),
    (("a", "a"), "cp: `a' and `a' are the same file\n"),
    (("missing", "b"), "cp: missing: No such file or directory\n"),
])
def test_cp_failures(qv, work, args, err):
    r = qv("cp", *args, cwd=work)
    assert (r.returncode, r.stderr) == (1, err)
    assert not (work / "b").exists()


@pytest.mark.parametrize("args", [(), ("a",), ("-R", "a"), ("-z", "a", "b")])
def test_cp_usage(qv, work, args):
    r = qv("cp", *args, cwd=work)
    assert r.returncode == 1 and r.stderr.endswith(usage_text("cp"))


@pytest.mark.parametrize("answer,kept", [("n\n", True), ("y\n", False), ("  yes\n", False), ("", True),
                                         ("Y", False), ("x y\n", True)])
def test_cp_interactive(qv, work, answer, kept):
    (work / "b").write_text("keep me\n")
    r = qv("cp", "-i", "a", "b", cwd=work, input=answer)
    assert r.returncode == 0
    assert r.stderr.startswith("cp: overwrite `b'? ")
    assert (work / "b").read_text() == ("keep me\n" if kept else "alpha\n")


def test_cp_interactive_no_prompt_for_new_file(qv, work):
    r = qv("cp", "-i", "a", "b", cwd=work, input="")
    assert (r.returncode, r.stderr) == (0, "")
    assert (work / "b").read_text() == "alpha\n"


@pytest.mark.parametrize("args,dest", [
    (("-R", "dir", "dir/sub"), "dir/sub/dir"),
    (("-R", "dir", "dir/new"), "dir/new"),
    (("-R", "dir", "dir"), "dir/dir"),
    (("-R", "dir/", "dir/sub/"), "dir/sub/dir"),
    (("-a", "dir", "dir/sub/deeper"), "dir/sub/deeper"),
    (("-R", "dir", "alias/sub"), "alias/sub/dir"),
    (("-R", "dir", "alias/sub/new"), "alias/sub/new"),
])
def test_cp_refuses_directory_into_itself(qv, work, args, dest):
    os.symlink("dir", work / "alias")
    before = tree_of(work / "dir")
    r = qv("cp", *args, cwd=work, timeout=30)
    assert r.returncode == 1
    assert r.stderr == f"cp: cannot copy a directory, `dir', into itself, `{dest}'\n"
    assert tree_of(work / "dir") == before


def test_cp_into_itself_other_operands_still_copied(qv, work):
    r = qv("cp", "-R", "dir", "a", "dir/sub", cwd=work, timeout=30)
    assert r.returncode == 1
    assert r.stderr == "cp: cannot copy a directory, `dir', into itself, `dir/sub/dir'\n"
    assert (work / "dir" / "sub" / "a").read_text() == "alpha\n"
    assert not (work / "dir" / "sub" / "dir").exists()


def test_cp_to_sibling_with_common_prefix(qv, work):
    """dir2 and dir/.. are beside dir, not in it."""
    assert qv("cp", "-R", "dir", "dir2", cwd=work).returncode == 0
    assert tree_of(work / "dir2") == tree_of(work / "dir")
    r = qv("cp", "-R", "dir", "dir/../dir3", cwd=work)
    assert r.returncode == 0
    assert tree_of(work / "dir3") == tree_of(work / "dir")


@pytest.mark.root
def test_cp_archive_matches_coreutils(qv, tmp_path):
    """-a keeps modes, owners, times and links, as coreutils' cp -a does."""
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    (src / "exec").write_text("#!/bin/sh\n")
    (src / "sub" / "secret").write_text("s\n")
    os.symlink("exec", src / "ln")
    os.symlink("/nowhere", src / "dangling")
    os.chmod(src / "exec", 0o4750)
    os.chmod(src / "sub" / "secret", 0o600)
    os.chmod(src / "sub", 0o710)
    for p, owner in [(src / "exec", (1234, 5678)), (src / "sub" / "secret", (42, 43)),
                     (src / "sub", (7, 8))]:
        os.chown(p, *owner)
    os.lchown(src / "ln", 99, 98)
    os.chmod(src / "exec", 0o4750)  # chown clears set-id bits
    for i, p in enumerate([src / "exec", src / "sub" / "secret", src / "sub", src]):
        os.utime(p, (1000000000 + i, 1100000000 + i))

    r = qv("cp", "-a", src, tmp_path / "ours")
    assert (r.returncode, r.stderr) == (0, "")
    subprocess.run(["/bin/cp", "-a", src, tmp_path / "theirs"], check=True)

    def attributes(root):
        out = {}
        for rel, p, st in entries(root, with_dirs_themselves=True):
            item = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid)
            if stat.S_ISLNK(st.st_mode):
                item += (os.readlink(p),)
            else:
                item += (st.st_mtime_ns // 10**9,)
                if stat.S_ISREG(st.st_mode):
                    item += (p.read_bytes(),)
            out[rel] = item
        return out

    ours, theirs = attributes(tmp_path / "ours"), attributes(tmp_path / "theirs")
    assert ours == theirs
    assert ours["exec"][1] == 0o4750 and ours["exec"][2:4] == (1234, 5678)


def test_cp_preserve_times(qv, work):
    os.utime(work / "a", (1000000000, 1200000000))
    assert qv("cp", "-p", "a", "b", cwd=work).returncode == 0
    assert os.stat(work / "b").st_mtime == 1200000000
    assert qv("cp", "a", "c", cwd=work).returncode == 0
    assert os.stat(work / "c").st_mtime != 1200000000


# ---------------------------------------------------------------- rm

def test_rm_files(qv, work):
    r = qv("rm", "a", "link", cwd=work)
    assert (r.returncode, r.stderr) == (0, "")
    assert not os.path.lexists(work / "a") and not os.path.lexists(work / "link")


@pytest.mark.parametrize("args,status,err", [
    (("-f",), 0, ""),
    (("-f", "missing"), 0, ""),
    (("missing",), 1, "rm: cannot remove `missing': No such file or directory\n"),
    (("dir",), 1, "rm: dir: is a directory\n"),
    (("-r", ".."), 1, "rm: cannot remove `.' or `..'\n"),
    (("-r", "dir/."), 1, "rm: cannot remove `.' or `..'\n"),
    (("-r", "dir/..//"), 1, "rm: cannot remove `.' or `..'\n"),
    (("-r", "."), 1, "rm: cannot remove `.' or `..'\n"),
])
def test_rm_failures(qv, work, args, status, err):
    before = tree_of(work)
    r = qv("rm", *args, cwd=work)
    assert (r.returncode, r.stderr) == (status, err)
    assert tree_of(work) == before


@pytest.mark.parametrize("args", [(), ("-i",), ("-z", "a")])
def test_rm_usage(qv, work, args):
    r = qv("rm", *args, cwd=work)
    assert r.returncode == 1 and r.stderr.endswith(usage_text("rm"))
    assert (work / "a").exists()


def test_rm_goes_on_after_failure(qv, work):
    r = qv("rm", "missing", "a", cwd=work)
    assert r.returncode == 1 and not (work / "a").exists()


@pytest.mark.parametrize("operand", ["dir", "dir/", "dir//"])
def test_rm_recursive(qv, work, operand):
    r = qv("rm", "-r", operand, cwd=work)
    assert (r.returncode, r.stderr) == (0, "")
    assert not (work / "dir").exists()


def test_rm_recursive_leaves_link_targets(qv, work):
    os.symlink(work / "a", work / "dir" / "to_a")
    os.symlink(work / "dir" / "sub", work / "dir" / "to_sub")
    assert qv("rm", "-R", "dir", cwd=work).returncode == 0
    assert (work / "a").read_text() == "alpha\n" and not (work / "dir").exists()


@pytest.mark.parametrize("opts,answer,prompted,removed", [
    ("-i", "y\n", True, True),
    ("-i", "n\n", True, False),
    ("-fi", "n\n", True, False),   # the later of -f and -i wins
    ("-if", "", False, True),
])
def test_rm_interactive(qv, work, opts, answer, prompted, removed):
    r = qv("rm", opts, "a", cwd=work, input=answer)
    assert r.returncode == 0
    assert r.stderr == ("rm: remove `a'? " if prompted else "")
    assert (work / "a").exists() != removed


def test_rm_interactive_tree(qv, work):
    # descend dir? y; f? y; sub? n; remove dir? y (fails: not empty)
    r = qv("rm", "-ri", "dir", cwd=work, input="y\ny\nn\ny\n")
    prompts = r.stderr
    assert prompts.startswith("rm: descend into directory `dir'? ")
    assert "rm: remove `dir/f'? " in prompts
    assert "rm: descend into directory `dir/sub'? " in prompts
    assert "rm: remove directory `dir'? " in prompts
    assert r.returncode == 1
    assert not (work / "dir" / "f").exists() and (work / "dir" / "sub" / "g").exists()


# ---------------------------------------------------------------- mkdir

@pytest.mark.parametrize("args,mask", [
    (("-p", "a/b/c"), 0o022),
    (("-p", "a/b/c"), 0o077),
    (("-p", "-m", "700", "a/b/c"), 0o022),
    (("-p", "-m", "u=rwx,g=rx", "x/y"), 0o000),
    (("-m", "1777", "t"), 0o022),
    (("d",), 0o027),
    (("-m", "700", "d"), 0o077),
    (("-m", "700", "d"), 0o000),
    (("-p", "a//b/", "a/b/c/"), 0o022),
])
def test_mkdir_matches_coreutils(qv, tmp_path, args, mask):
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    ours.mkdir()
    theirs.mkdir()
    with umask(mask):
        r = qv("mkdir", *args, cwd=ours)
        ref = subprocess.run(["/bin/mkdir", *args], cwd=theirs, capture_output=True)
    assert (r.returncode, r.stderr) == (ref.returncode, "")
    assert tree_of(ours) == tree_of(theirs)


def test_mkdir_parents_twice(qv, tmp_path):
    assert qv("mkdir", "-p", "a/b/c", cwd=tmp_path).returncode == 0
    r = qv("mkdir", "-p", "a/b/c", cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def test_mkdir_long_options(qv, tmp_path):
    with umask(0o022):
        r = qv("mkdir", "--parents", "--mode=u=rwx,go=", "x/y", cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, "")
    assert mode_of(tmp_path / "x" / "y") == 0o700 and mode_of(tmp_path / "x") == 0o755


@pytest.mark.parametrize("args,err", [
    (("a",), "mkdir: Cannot create directory `a': File exists\n"),
    (("missing/b",), "mkdir: Cannot create directory `missing/b': No such file or directory\n"),
    (("-p", "f/x"), "mkdir: Cannot create directory `f': File exists\n"),
    (("-m", "bad", "d"), "mkdir: invalid mode `bad'\n"),
    (("-m", "u+q", "d"), "mkdir: invalid mode `u+q'\n"),
])
def test_mkdir_failures(qv, tmp_path, args, err):
    (tmp_path / "a").mkdir()
    (tmp_path / "f").write_text("")
    r = qv("mkdir", *args, cwd=tmp_path)
    assert (r.returncode, r.stderr) == (1, err)
    assert not (tmp_path / "d").exists()


def test_mkdir_goes_on_after_failure(qv, tmp_path):
    r = qv("mkdir", "no/such", "ok", cwd=tmp_path)
    assert r.returncode == 1 and (tmp_path / "ok").is_dir()


@pytest.mark.parametrize("args", [(), ("-p",), ("-m",), ("-z", "d")])
def test_mkdir_usage(qv, tmp_path, args):
    r = qv("mkdir", *args, cwd=tmp_path)
    assert r.returncode == 1 and r.stderr.endswith(usage_text("mkdir"))


# ---------------------------------------------------------------- ln

def links_of(root):
    """Relative path -> link target or the inode number's group (hard links share it)."""
    inodes = {}
    out = {}
    for rel, p, st in entries(root):
        if stat.S_ISLNK(st.st_mode):
            out[rel] = ("link", os.readlink(p))
        else:
            out[rel] = ("obj", inodes.setdefault(st.st_ino, len(inodes)), st.st_nlink)
    return out


def ln_fixture(root):
    root.mkdir()
    (root / "a").write_text("a\n")
    (root / "b").write_text("b\n")
    (root / "c").write_text("c\n")
    (root / "d").mkdir()
    os.symlink("d", root / "to_d")
    (root / "exists").write_text("x\n")


@pytest.mark.parametrize("args", [
    ("a", "h"),
    ("-s", "a", "s"),
    ("-s", "a", "b", "c", "d"),
    ("a", "b", "d"),
    ("-s", "nosuch", "x"),
    ("-s", "a", "to_d"),
    ("-sf", "a", "to_d"),
    ("-sfn", "a", "to_d"),
    ("-sf", "a", "exists"),
    ("-f", "a", "exists"),
    ("-s", "dir/", "d"),
    ("-s", "/etc/passwd"),
    ("-s", "../x/y"),
    ("-s", "a", "d/"),
])
def test_ln_matches_coreutils(qv, tmp_path, args):
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    ln_fixture(ours)
    ln_fixture(theirs)
    r = qv("ln", *args, cwd=ours)
    ref = subprocess.run(["/bin/ln", *args], cwd=theirs, capture_output=True)
    assert (r.returncode, r.stderr) == (ref.returncode, "")
    assert links_of(ours) == links_of(theirs)


@pytest.mark.parametrize("args,err", [
    (("nosuch", "x"), "ln: nosuch: No such file or directory\n"),
    (("a", "exists"), "ln: exists: File exists\n"),
    (("-s", "a", "exists"), "ln: exists: File exists\n"),
    (("a", "nodir/x"), "ln: nodir/x: No such file or directory\n"),
])
def test_ln_failures(qv, tmp_path, args, err):
    ln_fixture(tmp_path / "w")
    before = links_of(tmp_path / "w")
    r = qv("ln", *args, cwd=tmp_path / "w")
    assert (r.returncode, r.stderr) == (1, err)
    assert links_of(tmp_path / "w") == before


def test_ln_goes_on_after_failure(qv, tmp_path):
    ln_fixture(tmp_path / "w")
    r = qv("ln", "nosuch", "a", "d", cwd=tmp_path / "w")
    assert (r.returncode, r.stderr) == (1, "ln: nosuch: No such file or directory\n")
    assert os.path.samefile(tmp_path / "w" / "a", tmp_path / "w" / "d" / "a")


@pytest.mark.parametrize("args", [(), ("-s",), ("-x", "a", "b")])
def test_ln_usage(qv, tmp_path, args):
    r = qv("ln", *args, cwd=tmp_path)
    assert r.returncode == 1 and r.stderr.endswith(usage_text("ln"))


# ---------------------------------------------------------------- chmod

# Modes where this chmod's language and coreutils' agree, tried on files of several modes.
SHARED_MODES = ["755", "0755", "7777", "0", "+x", "a+x", "g+w", "+w", "u=rwx,go=", "go=u", "u+s",
                "+t", "a+t", "u-rw+x", "+X", "a-X", "u+x,g-r", "ug=rw", "a=", "g=o", "o=g,u-w",
                "u+", "=r", "-w", "go-rwx", "u=s", "g+s", "a-s", "o-t", "uo+x", "u=rw,g=u"]
# (The sticky bit is left out: here it belongs to no class, see below.)
START_MODES = [0o644, 0o600, 0o755, 0o000, 0o4711, 0o2755]


@pytest.mark.parametrize("mode", SHARED_MODES)
def test_chmod_mode_language_matches_coreutils(qv, tmp_path, mode):
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    for root in (ours, theirs):
        root.mkdir()
        for m in START_MODES:
            (root / f"f{m:o}").write_text("")
            os.chmod(root / f"f{m:o}", m)
        (root / "dir").mkdir()
        os.chmod(root / "dir", 0o644)
    names = [f"f{m:o}" for m in START_MODES] + ["dir"]
    with umask(0o022):
        r = qv("chmod", "--", mode, *names, cwd=ours)
        ref = subprocess.run(["/bin/chmod", "--", mode, *names], cwd=theirs, capture_output=True)
    assert (r.returncode, r.stderr) == (ref.returncode, "")
    assert {n: oct(mode_of(ours / n)) for n in names} == {n: oct(mode_of(theirs / n)) for n in names}


@pytest.mark.parametrize("mode,start,expected", [
    ("o+t", 0o644, 0o644),    # the sticky bit lies outside the class bits of o
    ("o-t", 0o1777, 0o1777),
    ("o=", 0o1777, 0o1770),
    ("u=rwx,go=", 0o1777, 0o1700),
    ("a=", 0o1777, 0o0000),
    ("a-t", 0o1777, 0o0777),
    ("u+,", 0o644, 0o644),    # an empty clause changes nothing
    ("", 0o644, 0o644),
    ("+w", 0o444, 0o644),     # the umask keeps group and other write away
    ("+X", 0o644, 0o644),
])
def test_chmod_symbolic_details(qv, tmp_path, mode, start, expected):
    f = tmp_path / "f"
    f.write_text("")
    os.chmod(f, start)
    with umask(0o022):
        assert qv("chmod", mode, f).returncode == 0
    assert mode_of(f) == expected


def recursive_fixture(root):
    (root / "sub").mkdir(parents=True)
    (root / "f").write_text("")
    (root / "sub" / "g").write_text("")
    for p in (root / "f", root / "sub" / "g"):
        os.chmod(p, 0o600)


@pytest.mark.parametrize("args", [("-R", "755", "d"), ("755", "-R", "d"), ("755", "d", "-R"),
                                  ("-RR", "755", "d"), ("-R", "-R", "755", "d")])
def test_chmod_recursive(qv, tmp_path, args):
    recursive_fixture(tmp_path / "d")
    r = qv("chmod", *args, cwd=tmp_path)
    assert (r.returncode, r.stderr) == (0, "")
    assert mode_of(tmp_path / "d" / "f") == 0o755 and mode_of(tmp_path / "d" / "sub" / "g") == 0o755


def test_chmod_without_recursion_changes_directory_only(qv, tmp_path):
    recursive_fixture(tmp_path / "d")
    assert qv("chmod", "700", "d", cwd=tmp_path).returncode == 0
    assert mode_of(tmp_path / "d") == 0o700 and mode_of(tmp_path / "d" / "f") == 0o600


def test_chmod_mode_may_start_with_dash(qv, tmp_path):
    (tmp_path / "f").write_text("")
    os.chmod(tmp_path / "f", 0o666)
    with umask(0):
        assert qv("chmod", "-w", "f", cwd=tmp_path).returncode == 0
    assert mode_of(tmp_path / "f") == 0o444


@pytest.mark.parametrize("args", [("644", "f", "-w"), ("-Rx", "644", "f"), ("644",), (), ("-R", "644"),
                                  ("-w", "-x", "f")])
def test_chmod_usage(qv, tmp_path, args):
    (tmp_path / "f").write_text("")
    os.chmod(tmp_path / "f", 0o600)
    r = qv("chmod", *args, cwd=tmp_path)
    assert r.returncode == 1 and r.stderr == usage_text("chmod")
    assert mode_of(tmp_path / "f") == 0o600


@pytest.mark.parametrize("args,err", [
    (("888", "f"), "chmod: invalid mode: 888\n"),
    (("u+q", "f"), "chmod: invalid mode: u+q\n"),
    (("644", "missing", "f"), "chmod: missing: No such file or directory\n"),
])
def test_chmod_failures(qv, tmp_path, args, err):
    (tmp_path / "f").write_text("")
    os.chmod(tmp_path / "f", 0o600)
    r = qv("chmod", *args, cwd=tmp_path)
    assert (r.returncode, r.stderr) == (1, err)
    # A bad mode stops at once; a missing file does not stop the others.
    assert mode_of(tmp_path / "f") == (0o644 if "missing" in args else 0o600)


@pytest.fixture
def linked(tmp_path):
    """d/ holding links to a file outside it, to a directory outside it and to nothing."""
    outside = tmp_path / "outside"
    outside.write_text("secret\n")
    os.chmod(outside, 0o600)
    (tmp_path / "odir").mkdir()
    os.chmod(tmp_path / "odir", 0o700)
    d = tmp_path / "d"
    d.mkdir()
    (d / "own").write_text("")
    os.chmod(d / "own", 0o600)
    os.symlink(outside, d / "to_outside")
    os.symlink(tmp_path / "odir", d / "to_odir")
    os.symlink("nowhere", d / "dangling")
    os.symlink(outside, tmp_path / "top_link")
    os.symlink("nowhere", tmp_path / "top_dangling")
    return tmp_path


def test_chmod_recursive_leaves_links_alone(qv, linked):
    r = qv("chmod", "-R", "755", "d", cwd=linked)
    assert (r.returncode, r.stderr) == (0, "")
    assert mode_of(linked / "d" / "own") == 0o755
    assert mode_of(linked / "outside") == 0o600
    assert mode_of(linked / "odir") == 0o700


@pytest.mark.parametrize("mode,expected", [("u-x", 0o600), ("g+r", 0o640), ("755", 0o755), ("go=u", 0o666)])
def test_chmod_named_link_changes_target_from_its_own_mode(qv, linked, mode, expected):
    r = qv("chmod", mode, "top_link", cwd=linked)
    assert (r.returncode, r.stderr) == (0, "")
    assert mode_of(linked / "outside") == expected
    assert mode_of(linked / "top_link") == 0o777


@pytest.mark.parametrize("args", [("-R", "755", "d"), ("u-x", "top_link"), ("g+r", "top_link"),
                                  ("-R", "go=u", "top_link"), ("-R", "a-w", "d/to_odir")])
def test_chmod_links_match_coreutils(qv, tmp_path, args):
    results = []
    for name, cmd in (("ours", None), ("theirs", "/bin/chmod")):
        root = tmp_path / name
        root.mkdir()
        with umask(0o022):
            # the same fixture in each root
            outside = root / "outside"
            outside.write_text("")
            os.chmod(outside, 0o600)
            (root / "odir").mkdir()
            os.chmod(root / "odir", 0o700)
            (root / "d").mkdir()
            os.chmod(root / "d", 0o700)
            os.symlink("../outside", root / "d" / "to_outside")
            os.symlink("../odir", root / "d" / "to_odir")
            os.symlink("outside", root / "top_link")
            r = qv("chmod", *args, cwd=root) if cmd is None else subprocess.run(
                [cmd, *args], cwd=root, capture_output=True, text=True)
        results.append((r.returncode, r.stderr,
                        {p: oct(mode_of(root / p)) for p in ("outside", "odir", "d")}))
    assert results[0] == results[1]


def test_chmod_named_dangling_link(qv, linked):
    r = qv("chmod", "644", "top_dangling", "d/own", cwd=linked)
    assert r.returncode == 1
    assert r.stderr == "chmod: top_dangling: No such file or directory\n"
    assert mode_of(linked / "d" / "own") == 0o644


# ---------------------------------------------------------------- permission failures (as an unprivileged user)

from fileutils_support import NOBODY, nobody  # noqa: E402,F401  (the fixture)


@pytest.fixture
def guarded(nobody):
    """In the work directory: root's file, root's 0700 directory, a read-only directory with
    nobody's file in it, and nobody's own file."""
    w = nobody.work
    (w / "roots").write_text("r\n")
    (w / "secret").write_text("s\n")
    os.chmod(w / "secret", 0o600)
    (w / "locked").mkdir()
    (w / "locked" / "x").write_text("")
    os.chmod(w / "locked", 0o700)
    (w / "ro").mkdir()
    (w / "ro" / "f").write_text("")
    os.chown(w / "ro" / "f", NOBODY, NOBODY)
    os.chmod(w / "ro", 0o555)
    (w / "mine").write_text("m\n")
    os.chown(w / "mine", NOBODY, NOBODY)
    return nobody


@pytest.mark.root
@pytest.mark.reexec
@pytest.mark.parametrize("applet,args,err", [
    ("cat", ("secret", "mine"), "cat: secret: Permission denied\n"),
    ("cp", ("secret", "copy"), "cp: unable to open `secret': Permission denied\n"),
    ("cp", ("locked/x", "copy"), "cp: unable to stat `locked/x': Permission denied\n"),
    ("cp", ("mine", "ro"), "cp: unable to open `ro/mine': Permission denied\n"),
    ("rm", ("ro/f",), "rm: unable to remove `ro/f': Permission denied\n"),
    ("rm", ("-r", "locked"), "rm: unable to open `locked': Permission denied\n"),
    ("mkdir", ("ro/x",), "mkdir: Cannot create directory `ro/x': Permission denied\n"),
    ("mkdir", ("-p", "ro/x/y"), "mkdir: Cannot create directory `ro/x': Permission denied\n"),
    ("ln", ("mine", "ro/l"), "ln: ro/l: Permission denied\n"),
    ("ln", ("-s", "mine", "ro/l"), "ln: ro/l: Permission denied\n"),
    ("chmod", ("644", "roots", "mine"), "chmod: roots: Operation not permitted\n"),
    ("chmod", ("-R", "u+w", "ro"), "chmod: ro: Operation not permitted\nchmod: ro: Operation not permitted\n"),
])
def test_permission_failures(guarded, applet, args, err):
    r = guarded.run(applet, *args)
    assert (r.returncode, r.stderr) == (1, err)
    w = guarded.work
    assert os.path.exists(w / "ro" / "f") and not os.path.exists(w / "ro" / "x")
    assert not os.path.exists(w / "copy")
    assert stat.S_IMODE(os.stat(w / "roots").st_mode) == 0o644
    if applet == "cat":
        assert r.stdout == "m\n"
    if applet == "chmod" and "mine" in args:
        assert stat.S_IMODE(os.stat(w / "mine").st_mode) == 0o644


@pytest.mark.root
@pytest.mark.reexec
def test_chmod_recursive_stops_at_a_directory_it_cannot_change(guarded):
    # ro belongs to root: its mode cannot change, and the walk does not go into it.
    os.chmod(guarded.work / "ro" / "f", 0o600)
    os.chmod(guarded.work / "mine", 0o600)
    r = guarded.run("chmod", "-R", "a+r", "ro", "mine")
    assert r.returncode == 1
    assert mode_of(guarded.work / "ro" / "f") == 0o600
    assert mode_of(guarded.work / "mine") == 0o644


@pytest.mark.root
@pytest.mark.reexec
def test_rm_does_not_prompt_without_a_terminal(guarded):
    os.chmod(guarded.work / "mine", 0o444)
    r = guarded.run("rm", "mine", input="n\n")
    assert (r.returncode, r.stderr) == (0, "")
    assert not (guarded.work / "mine").exists()
