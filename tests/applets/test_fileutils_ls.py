"""ls through its link: option order, sorting, layouts, the long format, colours on a terminal."""
import grp
import os
import pty
import pwd
import stat
import subprocess
import time
import tty

import pytest

from conftest import require_applets, usage_text

UTC = {"TZ": "UTC0"}


def ls(qv, *args, cwd, env=UTC):
    r = qv("ls", *args, cwd=cwd, env=env)
    return r.returncode, r.stdout, r.stderr


def lines(*names):
    return "".join(n + "\n" for n in names)


@pytest.fixture
def tree(tmp_path):
    """Plain, hidden, executable files, a directory with contents, links."""
    for name, text in [("b.txt", "bb"), ("a.c", "a"), (".profile", ""), ("run", "#!")]:
        (tmp_path / name).write_text(text)
    os.chmod(tmp_path / "run", 0o755)
    (tmp_path / "dir" / "inner").mkdir(parents=True)
    (tmp_path / "dir" / "x").write_text("")
    (tmp_path / "dir" / "inner" / "y").write_text("")
    os.symlink("dir", tmp_path / "to_dir")
    os.symlink("nowhere", tmp_path / "dangling")
    return tmp_path


# ---------------------------------------------------------------- option order and selection

@pytest.mark.parametrize("args,expected", [
    ((), lines("a.c", "b.txt", "dangling", "dir", "run", "to_dir")),
    (("-a",), lines(".", "..", ".profile", "a.c", "b.txt", "dangling", "dir", "run", "to_dir")),
    (("-A",), lines(".profile", "a.c", "b.txt", "dangling", "dir", "run", "to_dir")),
    (("-1xa",), lines("a.c", "b.txt", "dangling", "dir", "run", "to_dir")),   # x clears what a set
    (("-1Ax",), lines(".profile", "a.c", "b.txt", "dangling", "dir", "run", "to_dir")),
    (("-1ax",), lines("a.c", "b.txt", "dangling", "dir", "run", "to_dir")),
    (("-r",), lines("to_dir", "run", "dir", "dangling", "b.txt", "a.c")),
    (("-p",), lines("a.c", "b.txt", "dangling@", "dir/", "run*", "to_dir@")),
    (("-F",), lines("a.c", "b.txt", "dangling@", "dir/", "run*", "to_dir@")),
    (("-1xp",), lines("a.c", "b.txt", "dangling@", "dir/", "run", "to_dir@")),
    (("-1xF",), lines("a.c", "b.txt", "dangling@", "dir/", "run*", "to_dir@")),
    (("-X",), lines("a.c", "b.txt", "dangling", "dir", "run", "to_dir")),    # plain name order
    (("-v",), lines("a.c", "b.txt", "dangling", "dir", "run", "to_dir")),
    (("-g", "-k"), lines("a.c", "b.txt", "dangling", "dir", "run", "to_dir")),
])
def test_ls_selection(qv, tree, args, expected):
    assert ls(qv, *args, cwd=tree) == (0, expected, "")


def test_ls_options_apply_in_table_order(qv, tree):
    # -1l: one per line wins over long (1 comes after l), so no owner fields.
    status, out, _ = ls(qv, "-1l", "a.c", cwd=tree)
    st = os.lstat(tree / "a.c")
    assert out == f"{stat.filemode(st.st_mode)} {st.st_nlink:4d} {st.st_size:9d} {stamp(st.st_mtime)} a.c\n"
    # -lC: long, whatever the order.
    assert ls(qv, "-lC", "a.c", cwd=tree)[1] == ls(qv, "-l", "a.c", cwd=tree)[1]
    assert ls(qv, "-Cl", "a.c", cwd=tree)[1] == ls(qv, "-l", "a.c", cwd=tree)[1]


def test_ls_directory_itself(qv, tree):
    assert ls(qv, "-d", "dir", cwd=tree) == (0, "dir\n", "")
    assert ls(qv, "-dR", "dir", cwd=tree) == (0, "dir\n", "")
    assert ls(qv, "-d", "dir", "a.c", cwd=tree) == (0, "a.c\ndir\n", "")
    assert ls(qv, "-d", cwd=tree) == (0, ".\n", "")


def test_ls_files_then_directories(qv, tree):
    assert ls(qv, "dir", "b.txt", "a.c", cwd=tree) == (0, "a.c\nb.txt\n\ndir:\ninner\nx\n", "")
    assert ls(qv, "dir", "dir/inner", cwd=tree) == (0, "dir:\ninner\nx\n\ndir/inner:\ny\n", "")


def test_ls_recursive(qv, tree):
    status, out, err = ls(qv, "-R", "dir", cwd=tree)
    assert (status, out, err) == (0, "dir:\ninner\nx\n\ndir/inner:\ny\n", "")


def test_ls_recursive_does_not_enter_links_unless_asked(qv, tree):
    (tree / "top").mkdir()
    os.symlink("../dir", tree / "top" / "link")
    assert ls(qv, "-R", "top", cwd=tree) == (0, "top:\nlink\n", "")
    assert ls(qv, "-RL", "top", cwd=tree) == (
        0, "top:\nlink\n\ntop/link:\ninner\nx\n\ntop/link/inner:\ny\n", "")


def test_ls_recursive_with_hidden_skips_dot_entries(qv, tree):
    status, out, _ = ls(qv, "-Ra", "dir", cwd=tree)
    assert out == "dir:\n.\n..\ninner\nx\n\ndir/inner:\n.\n..\ny\n"


def test_ls_operand_links(qv, tree):
    # Examined without following unless -L: a link to a directory is a plain entry.
    assert ls(qv, "to_dir", cwd=tree) == (0, "to_dir\n", "")
    assert ls(qv, "-L", "to_dir", cwd=tree) == (0, "inner\nx\n", "")


@pytest.mark.parametrize("args,err", [
    (("nosuch", "a.c"), "ls: nosuch: No such file or directory\n"),
    (("-L", "dangling", "a.c"), "ls: dangling: No such file or directory\n"),
])
def test_ls_unexaminable_operand(qv, tree, args, err):
    assert ls(qv, *args, cwd=tree) == (1, "a.c\n", err)


def test_ls_bad_option(qv, tree):
    status, out, err = ls(qv, "-z", cwd=tree)
    assert (status, out) == (1, "") and err.endswith(usage_text("ls"))


# ---------------------------------------------------------------- sorting

@pytest.fixture
def dated(tmp_path):
    """Files whose sizes, modification and access times differ in known ways."""
    files = {  # name: (size, atime, mtime)
        "small": (1, 3000, 1000),
        "large": (300, 1000, 3000),
        "mid": (20, 2000, 2000),
        "tie1": (20, 2000, 2000),
    }
    for name, (size, atime, mtime) in files.items():
        (tmp_path / name).write_bytes(b"x" * size)
        os.utime(tmp_path / name, (1e9 + atime, 1e9 + mtime))
    return tmp_path


@pytest.mark.parametrize("args,order", [
    (("-S",), ["large", "mid", "tie1", "small"]),
    (("-Sr",), ["small", "tie1", "mid", "large"]),        # ties reversed too
    (("-t",), ["large", "mid", "tie1", "small"]),
    (("-tr",), ["small", "tie1", "mid", "large"]),
    (("-u",), ["small", "mid", "tie1", "large"]),         # access time, no -t needed
    (("-tu",), ["small", "mid", "tie1", "large"]),
    (("-cu",), ["small", "mid", "tie1", "large"]),        # u comes after c
    (("-tS",), ["large", "mid", "tie1", "small"]),        # S comes after t
    (("-St",), ["large", "mid", "tie1", "small"]),
    (("-Sv",), ["large", "mid", "small", "tie1"]),        # v beats S, t and X
    (("-vS",), ["large", "mid", "small", "tie1"]),
    (("-tv",), ["large", "mid", "small", "tie1"]),
    (("-Xv",), ["large", "mid", "small", "tie1"]),
    (("-vX",), ["large", "mid", "small", "tie1"]),
    (("-Su",), ["small", "mid", "tie1", "large"]),        # -u always forces its time
])
def test_ls_sort(qv, dated, args, order):
    assert ls(qv, "-1", *args, cwd=dated) == (0, lines(*order), "")


def test_ls_sort_by_change_time(qv, tmp_path):
    for name in ["first", "second", "third"]:
        (tmp_path / name).write_text("")
    # The status-change time moves with chmod; give each a different second.
    for name in ["second", "third", "first"]:
        os.chmod(tmp_path / name, 0o600)
        time.sleep(1.05)
    assert ls(qv, "-1c", cwd=tmp_path) == (0, lines("first", "third", "second"), "")
    assert ls(qv, "-1cr", cwd=tmp_path) == (0, lines("second", "third", "first"), "")


def test_ls_many_entries_sorted(qv, tmp_path):
    names = [f"n{(i * 7919) % 1000:04d}" for i in range(1000)]
    for n in names:
        (tmp_path / n).write_text("")
    assert ls(qv, "-1", cwd=tmp_path) == (0, lines(*sorted(names)), "")
    assert ls(qv, "-1r", cwd=tmp_path) == (0, lines(*sorted(names, reverse=True)), "")


# ---------------------------------------------------------------- columns

def columns_expected(names, across, extra=0, width_total=80):
    width = max(map(len, names)) + extra + 2
    cols = width_total // width
    if cols < 2:
        cols = 1
    rows = -(-len(names) // cols)
    out = ""
    for r in range(rows):
        line = ""
        for c in range(cols):
            i = r * cols + c if across else c * rows + r
            if i >= len(names):
                continue
            if c:
                line += " " * (c * width - len(line))
            line += names[i]
        out += line + "\n"
    return out


@pytest.fixture
def thirty(tmp_path):
    names = [f"file{i:02d}.txt" for i in range(30)]   # 10 characters each
    for n in names:
        (tmp_path / n).write_text("")
    return tmp_path, names


def test_ls_columns_down(qv, thirty):
    d, names = thirty
    status, out, _ = ls(qv, "-C", cwd=d)
    assert out == columns_expected(names, across=False)
    rows = out.splitlines()
    assert len(rows) == 5 and rows[0].split() == names[0::5]       # 6 columns of width 12
    assert rows[0].index("file05.txt") == 12


def test_ls_columns_across(qv, thirty):
    d, names = thirty
    status, out, _ = ls(qv, "-Cx", cwd=d)
    assert out == columns_expected(names, across=True)
    assert out.splitlines()[0].split() == names[:6]
    assert ls(qv, "-xC", cwd=d)[1] == out       # x fills across whatever the order


def test_ls_columns_with_inodes_and_blocks(qv, thirty):
    d, names = thirty
    status, out, _ = ls(qv, "-Cis", cwd=d)
    rows = out.splitlines()
    # width 10 + 8 + 5 + 2 = 25: 3 columns, 10 rows
    assert len(rows) == 10
    first = rows[0]
    st = os.lstat(d / names[0])
    assert first.startswith(f"{st.st_ino:7d} {st.st_blocks // 2:4d} {names[0]}")
    assert first[25:].lstrip().startswith(str(os.lstat(d / names[10]).st_ino))


def test_ls_columns_single_column_for_long_names(qv, tmp_path):
    names = ["x" * 40, "y" * 39]
    for n in names:
        (tmp_path / n).write_text("")
    assert ls(qv, "-C", cwd=tmp_path)[1] == lines(*names)


def test_ls_column_indicator_and_few_names(qv, tree):
    # The width comes from the names alone (longest 8, plus 2), not from the indicators.
    status, out, _ = ls(qv, "-CF", cwd=tree)
    assert out == "a.c       b.txt     dangling@ dir/      run*      to_dir@\n"


# ---------------------------------------------------------------- long format

def stamp(t, now=None):
    """The short time form, worked out independently from the rule."""
    now = time.time() if now is None else now
    text = time.strftime("%a %b %e %H:%M:%S %Y", time.gmtime(t))
    if now - t >= 15768000 or t - now >= 900:
        return f"{text[4:10]}  {text[20:24]}"
    return f"{text[4:10]} {text[11:16]}"


def long_line(path, name, user=None, group=None, numeric=False, fulltime=False):
    st = os.lstat(path)
    if numeric:
        owner = f"{st.st_uid:<8d} {st.st_gid:<8d}"
    else:
        owner = f"{(user or name_of_uid(st.st_uid)):<8.8} {(group or name_of_gid(st.st_gid)):<8.8}"
    when = time.strftime("%a %b %e %H:%M:%S %Y", time.gmtime(st.st_mtime)) if fulltime else stamp(st.st_mtime)
    return f"{stat.filemode(st.st_mode):<10} {st.st_nlink:4d} {owner}{st.st_size:9d} {when} {name}"


def name_of_uid(uid):
    try:
        return pwd.getpwuid(uid).pw_name[:15]
    except KeyError:
        return str(uid)


def name_of_gid(gid):
    try:
        return grp.getgrgid(gid).gr_name[:15]
    except KeyError:
        return str(gid)


@pytest.mark.parametrize("offset,form", [
    (-600, "clock"),                  # ten minutes ago
    (-365 * 86400, "year"),           # a year ago
    (-15768000 + 120, "clock"),       # just under half a year
    (-15768000 - 120, "year"),
    (1200, "year"),                   # twenty minutes ahead
    (600, "clock"),                   # ten minutes ahead
])
def test_ls_long_time_rules(qv, tmp_path, offset, form):
    f = tmp_path / "f"
    f.write_text("")
    t = int(time.time()) + offset
    os.utime(f, (t, t))
    status, out, _ = ls(qv, "-l", "f", cwd=tmp_path)
    text = time.strftime("%a %b %e %H:%M:%S %Y", time.gmtime(t))
    expected = f"{text[4:10]}  {text[20:24]}" if form == "year" else f"{text[4:10]} {text[11:16]}"
    assert out == long_line(f, "f").replace(stamp(t), expected) + "\n"
    assert expected in out


def test_ls_long_full_time(qv, tmp_path):
    f = tmp_path / "f"
    f.write_text("12345")
    os.utime(f, (1e9, 1234567890))
    assert ls(qv, "-le", "f", cwd=tmp_path) == (0, long_line(f, "f", fulltime=True) + "\n", "")
    assert "Fri Feb 13 23:31:30 2009 f\n" in ls(qv, "-le", "f", cwd=tmp_path)[1]
    # Full time exists only in the long format.
    assert ls(qv, "-e", "f", cwd=tmp_path) == (0, "f\n", "")


def test_ls_long_chosen_time(qv, tmp_path):
    f = tmp_path / "f"
    f.write_text("")
    os.utime(f, (1111111111, 1234567890))
    assert "Mar 18  2005 f" in ls(qv, "-lu", "f", cwd=tmp_path)[1]
    assert "Feb 13  2009 f" in ls(qv, "-l", "f", cwd=tmp_path)[1]
    assert "Fri Mar 18 01:58:31 2005 f" in ls(qv, "-lue", "f", cwd=tmp_path)[1]


def test_ls_long_format_fields(qv, tree):
    status, out, err = ls(qv, "-l", cwd=tree)
    expected = [long_line(tree / n, n) + (" -> " + os.readlink(tree / n) if os.path.islink(tree / n) else "")
                for n in ["a.c", "b.txt", "dangling", "dir", "run", "to_dir"]]
    assert (status, out, err) == (0, lines(*expected), "")


def test_ls_long_links_and_indicators(qv, tree):
    os.symlink("run", tree / "to_run")
    out = ls(qv, "-lF", "to_dir", "dangling", "to_run", cwd=tree)[1].splitlines()
    assert out[0].endswith(" dangling -> nowhere@")
    assert out[1].endswith(" to_dir -> dir/")
    assert out[2].endswith(" to_run -> run*")


def test_ls_long_with_follow(qv, tree):
    out = ls(qv, "-lL", "to_dir", cwd=tree)[1]
    assert out == lines(long_line(tree / "dir" / "inner", "inner"), long_line(tree / "dir" / "x", "x"))
    out = ls(qv, "-ldL", "to_dir", cwd=tree)[1]
    assert out.startswith("drwx") and out.endswith(" to_dir\n")


def test_ls_long_numeric_ids(qv, tree):
    assert ls(qv, "-ln", "a.c", cwd=tree)[1] == long_line(tree / "a.c", "a.c", numeric=True) + "\n"
    # numeric ids, like the names, belong to the long format only
    assert ls(qv, "-n", "a.c", cwd=tree)[1] == "a.c\n"


def test_ls_long_inode_and_blocks(qv, tree):
    st = os.lstat(tree / "a.c")
    out = ls(qv, "-lis", "a.c", cwd=tree)[1]
    assert out == f"{st.st_ino:7d} {st.st_blocks // 2:4d} " + long_line(tree / "a.c", "a.c") + "\n"


def test_ls_long_character_device(qv, tmp_path):
    st = os.stat("/dev/null")
    out = ls(qv, "-l", "/dev/null", cwd=tmp_path)[1]
    assert f"{os.major(st.st_rdev):4d}, {os.minor(st.st_rdev):3d} " in out
    assert out.startswith("crw-rw-rw-") and out.endswith(" /dev/null\n")


@pytest.mark.root
def test_ls_long_many_owners(qv, tmp_path):
    """More owners than the name cache holds, interleaved: each line names its own."""
    ids = list(range(0, 80)) * 2
    for i, uid in enumerate(ids):
        f = tmp_path / f"f{i:03d}"
        f.write_text("")
        os.chown(f, uid, (uid * 7) % 80)
    out = ls(qv, "-l", cwd=tmp_path)[1].splitlines()
    assert out == [long_line(tmp_path / f"f{i:03d}", f"f{i:03d}") for i in range(len(ids))]


@pytest.mark.native_only("strace sees the emulator's system calls, not the applet's")
def test_ls_long_looks_each_owner_up_once(qv, bindir, tmp_path):
    require_applets("ls")
    d = tmp_path / "d"
    d.mkdir()
    for i in range(300):
        (d / f"f{i:03d}").write_text("")
    if os.geteuid() == 0:
        for i in range(0, 300, 3):
            os.chown(d / f"f{i:03d}", 1, 1)
    log = tmp_path / "trace"
    r = subprocess.run(["strace", "-f", "-e", "trace=open,openat", "-o", str(log), str(bindir / "ls"), "-l",
                        str(d)], capture_output=True, text=True, env=qv.env(UTC))
    assert r.returncode == 0 and len(r.stdout.splitlines()) == 300
    trace = log.read_text()
    assert trace.count('"/etc/passwd"') <= 2 and trace.count('"/etc/group"') <= 2


def test_ls_long_unknown_owner_as_number(qv, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root to give away a file")
    f = tmp_path / "f"
    f.write_text("")
    os.chown(f, 54321, 54322)
    assert ls(qv, "-l", "f", cwd=tmp_path)[1] == long_line(f, "f", "54321", "54322") + "\n"


# ---------------------------------------------------------------- terminal: colours and default layout

def ls_on_terminal(qv, *args, cwd):
    """Runs ls with a pseudo-terminal as standard output; returns what it wrote."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    try:
        p = qv.popen("ls", *args, cwd=cwd, env=UTC, stdin=subprocess.DEVNULL, stdout=slave,
                     stderr=subprocess.PIPE)
        os.close(slave)
        chunks = []
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        p.wait(timeout=30)
        return b"".join(chunks).decode()
    finally:
        os.close(master)


def paint(attribute, colour, text):
    return f"\33[{attribute};{colour}m{text}\33[0m"


def test_ls_colours_on_terminal(qv, tree):
    os.mkfifo(tree / "fifo")
    out = ls_on_terminal(qv, "-1", cwd=tree)
    assert out == "".join(line + "\n" for line in [
        paint(0, 0, "a.c"), paint(0, 0, "b.txt"), paint(1, 36, "dangling"), paint(1, 34, "dir"),
        paint(0, 35, "fifo"), paint(1, 32, "run"), paint(1, 36, "to_dir")])


def test_ls_colours_of_link_targets(qv, tree):
    out = ls_on_terminal(qv, "-lF", "to_dir", "dangling", cwd=tree).splitlines()
    # the name in the colour of the link, the target in that of what it points to
    assert out[0].endswith(paint(1, 36, "dangling") + " -> " + paint(1, 36, "nowhere") + "@")
    assert out[1].endswith(paint(1, 36, "to_dir") + " -> " + paint(1, 34, "dir") + "/")


def test_ls_colours_with_follow_use_own_type(qv, tree):
    # -L examines the directory, but the name's colour is that of the link itself.
    out = ls_on_terminal(qv, "-1dL", "to_dir", cwd=tree)
    assert out == paint(1, 36, "to_dir") + "\n"


def test_ls_terminal_defaults_to_columns(qv, thirty):
    d, names = thirty
    out = ls_on_terminal(qv, cwd=d)
    assert out.replace("\33[0;0m", "").replace("\33[0m", "") == columns_expected(names, across=False)


def test_ls_no_colours_into_a_pipe(qv, tree):
    status, out, _ = ls(qv, "-l", cwd=tree)
    assert "\33" not in out


# ---------------------------------------------------------------- directories that cannot be opened

from fileutils_support import nobody  # noqa: E402,F401  (the fixture)


@pytest.mark.root
@pytest.mark.reexec
def test_ls_unreadable_directory(nobody):
    w = nobody.work
    (w / "locked").mkdir()
    os.chmod(w / "locked", 0o700)
    (w / "open" / "shut").mkdir(parents=True)
    os.chmod(w / "open" / "shut", 0o700)
    (w / "open" / "f").write_text("")
    r = nobody.run("ls", "locked", "open")
    assert r.returncode == 1
    assert r.stdout == "locked:\n\nopen:\nf\nshut\n"
    assert r.stderr == "ls: locked: Permission denied\n"
    r = nobody.run("ls", "-R", "open")
    assert (r.returncode, r.stdout) == (1, "open:\nf\nshut\n\nopen/shut:\n")
    assert r.stderr == "ls: open/shut: Permission denied\n"
