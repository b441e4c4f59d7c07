"""test, [ and expr, through their links.

Where our rules and coreutils' agree, each case also runs /usr/bin/test (or /usr/bin/[) and
/usr/bin/expr on the same arguments and checks that they agree with us. Coreutils exits 2
on errors where we exit 1; for error cases only the fact of an error (and for expr the
message text) is compared.
"""
import os
import pty
import random
import shutil
import socket
import subprocess
import tempfile

import pytest

from conftest import command
from unprivileged import NOBODY, as_user, shared_bin  # noqa: F401 (fixture)

GNU_TEST = "/usr/bin/test"
GNU_BRACKET = "/usr/bin/["
GNU_EXPR = "/usr/bin/expr"


def gnu(prog, args, **kw):
    return subprocess.run([prog, *args], capture_output=True, text=True,
                          env={"LC_ALL": "C", "PATH": "/usr/bin:/bin"}, **kw)


# --- test and [ ------------------------------------------------------------------------
# (arguments, status, message after "test: " or None, coreutils agrees)
OOR = "out of range"
TEST_CASES = [
    # the special forms by argument count
    ([], 1, None, True),
    ([""], 1, None, True),
    (["x"], 0, None, True),
    (["-n"], 0, None, True),
    (["!"], 0, None, True),
    (["-z"], 0, None, True),
    (["-f"], 0, None, True),
    (["!", ""], 0, None, True),
    (["!", "x"], 1, None, True),
    (["!", "a", "=", "b"], 0, None, True),
    (["!", "a", "=", "a"], 1, None, True),
    (["-n", "=", "-n"], 0, None, True),  # a binary operator in the middle wins
    (["=", "=", "="], 0, None, True),
    (["!", "!", "x"], 0, None, True),
    (["-z", ""], 0, None, True),
    (["-n", ""], 1, None, True),
    # -a binds tighter than -o; both sides are evaluated
    (["a", "=", "b", "-o", "a", "=", "a"], 0, None, True),
    (["a", "=", "a", "-a", "b", "=", "c"], 1, None, True),
    (["", "-o", "x", "-a", ""], 1, None, True),
    (["x", "-o", "x", "-a", ""], 0, None, True),
    (["x", "-a", "x", "-a", "x", "-o", ""], 0, None, True),
    (["x", "-o", "1x", "-eq", "1"], 1, "1x: bad number", True),
    (["!", "", "-a", "!", ""], 0, None, True),
    (["(", "a", "=", "a", ")"], 0, None, True),
    (["(", "", ")", "-o", "(", "x", ")"], 0, None, True),
    (["!", "(", "x", "-a", "", ")"], 0, None, True),
    (["(", "a", "=", "a"], 1, "closing paren expected", True),
    (["(", "a", ")", "b"], 1, "b: unknown operand", True),
    (["a", "b"], 1, "b: unknown operand", True),
    (["x", "-a", "-f"], 1, "-f: argument expected", True),
    (["x", "-a"], 1, "argument expected", True),
    (["x", "-a", "y", "="], 1, "=: argument expected", True),
    (["!", "!", "!"], 1, "argument expected", False),  # coreutils: not (! "!")
    (["!", "=", "x"], 1, "x: unknown operand", False),  # coreutils compares "!" with "x"
    # strings
    (["abc", "=", "abc"], 0, None, True),
    (["abc", "!=", "abc"], 1, None, True),
    (["a", "<", "b"], 0, None, False),
    (["b", "<", "a"], 1, None, False),
    (["10", "<", "9"], 0, None, False),  # strings; coreutils has no < or >
    (["b", ">", "a"], 0, None, False),
    # integers: decimal, 32 bits on every build
    (["1", "-eq", "01"], 0, None, True),
    ([" 1 ", "-eq", "1"], 0, None, True),
    (["1x", "-eq", "1"], 1, "1x: bad number", True),
    (["-", "-eq", "0"], 1, "-: bad number", True),
    (["0x10", "-eq", "16"], 1, "0x10: bad number", True),
    (["", "-eq", "0"], 0, None, False),  # coreutils rejects the empty operand
    (["99999999999", "-eq", "1"], 1, "99999999999: " + OOR, False),
    (["2147483648", "-gt", "0"], 1, "2147483648: " + OOR, False),
    (["-2147483649", "-lt", "0"], 1, "-2147483649: " + OOR, False),
    (["2147483647", "-eq", "2147483647"], 0, None, True),
    (["-2147483648", "-lt", "2147483647"], 0, None, True),
    (["-1", "-lt", "0"], 0, None, True),
    (["3", "-ne", "4"], 0, None, True),
    (["3", "-ge", "3"], 0, None, True),
    (["3", "-gt", "3"], 1, None, True),
    (["3", "-le", "3"], 0, None, True),
    (["4", "-lt", "3"], 1, None, True),
    (["-t", "x"], 1, "x: bad number", True),
    (["-t", "99999999999"], 1, "99999999999: " + OOR, False),
    (["-t", "1000"], 1, None, True),
]


def case_id(case):
    return " ".join(repr(a) if a == "" or " " in a else a for a in case[0]) or "<none>"


@pytest.mark.parametrize("case", TEST_CASES, ids=case_id)
def test_test(qv, case):
    args, status, message, gnu_agrees = case
    r = qv("test", *args, input="")
    assert (r.returncode, r.stdout) == (status, "")
    assert r.stderr == (f"test: {message}\n" if message else "")
    if gnu_agrees:
        g = gnu(GNU_TEST, args, input="")
        assert g.returncode == (2 if message else status), g.stderr


# [ needs its closing ] and then behaves as test on what is between.
BRACKET_CASES = [
    (["a", "=", "a", "]"], 0, None, True),
    (["a", "=", "b", "]"], 1, None, True),
    (["]"], 1, None, True),
    (["", "]"], 1, None, True),
    (["-n", "]"], 0, None, True),
    (["a", "=", "a"], 1, "missing ]", True),
    ([], 1, "missing ]", True),
    (["a", "]", "]"], 1, "]: unknown operand", False),  # coreutils: a non-empty string
    (["]", "=", "]", "]"], 0, None, True),
]


@pytest.mark.parametrize("case", BRACKET_CASES, ids=case_id)
def test_bracket(qv, case):
    args, status, message, gnu_agrees = case
    r = qv("[", *args)
    assert (r.returncode, r.stdout) == (status, "")
    assert r.stderr == (f"[: {message}\n" if message else "")
    if gnu_agrees:
        assert gnu(GNU_BRACKET, args).returncode == (2 if message else status)


def test_bracket_through_quiver(qv):
    assert qv("quiver", "[", "x", "]").returncode == 0
    r = qv("quiver", "[", "x")
    assert (r.returncode, r.stderr) == (1, "[: missing ]\n")


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """One of each kind of file, with known modes and times."""
    d = tmp_path_factory.mktemp("kinds")
    (d / "file").write_text("data")
    (d / "empty").write_text("")
    (d / "dir").mkdir()
    os.symlink("file", d / "link")
    os.symlink("nosuch", d / "dangling")
    os.symlink("dir", d / "dirlink")
    os.mkfifo(d / "fifo")
    os.link(d / "file", d / "hardlink")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(str(d / "sock"))
    for name, mode in [("suid", 0o4755), ("sgid", 0o2755), ("sticky", 0o1777)]:
        (d / name).write_text("x")
        os.chmod(d / name, mode)
    (d / "old").write_text("o")
    (d / "new").write_text("n")
    os.utime(d / "old", (1000000000, 1000000000))
    os.utime(d / "new", (1000000100, 1000000100))
    # Same second, later nanoseconds: still newer.
    (d / "newer_ns").write_text("n")
    os.utime(d / "newer_ns", ns=(1000000100_000000500, 1000000100_000000500))
    yield d
    sock.close()


FILE_CASES = [
    (["-e", "file"], 0), (["-e", "nosuch"], 1), (["-e", "dir"], 0), (["-e", "dangling"], 1),
    (["-f", "file"], 0), (["-f", "dir"], 1), (["-f", "link"], 0), (["-f", "dangling"], 1),
    (["-d", "dir"], 0), (["-d", "file"], 1), (["-d", "dirlink"], 0),
    (["-h", "link"], 0), (["-L", "link"], 0), (["-h", "dangling"], 0), (["-L", "dangling"], 0),
    (["-h", "file"], 1), (["-h", "nosuch"], 1),
    (["-p", "fifo"], 0), (["-p", "file"], 1),
    (["-S", "sock"], 0), (["-S", "file"], 1),
    (["-c", "/dev/null"], 0), (["-c", "file"], 1), (["-b", "/dev/null"], 1), (["-b", "file"], 1),
    (["-s", "file"], 0), (["-s", "empty"], 1), (["-s", "nosuch"], 1),
    (["-u", "suid"], 0), (["-u", "file"], 1), (["-g", "sgid"], 0), (["-g", "suid"], 1),
    (["-k", "sticky"], 0), (["-k", "file"], 1),
    (["-e", "/"], 0),
    (["new", "-nt", "old"], 0), (["old", "-nt", "new"], 1), (["old", "-ot", "new"], 0),
    (["new", "-ot", "old"], 1), (["new", "-nt", "new"], 1), (["new", "-ot", "new"], 1),
    (["newer_ns", "-nt", "new"], 0), (["new", "-ot", "newer_ns"], 0),
    # Coreutils counts an existing file as newer than a missing one; here either missing
    # file makes the answer false.
    (["new", "-nt", "nosuch"], 1, False), (["nosuch", "-nt", "new"], 1),
    (["nosuch", "-ot", "new"], 1, False), (["old", "-ot", "nosuch"], 1),
    (["file", "-ef", "hardlink"], 0), (["file", "-ef", "link"], 0), (["file", "-ef", "empty"], 1),
    (["nosuch", "-ef", "nosuch"], 1),
    (["-f", "file", "-a", "-d", "dir"], 0), (["-f", "dir", "-o", "-p", "fifo"], 0),
    (["!", "-e", "nosuch"], 0),
]


@pytest.mark.parametrize("case", FILE_CASES, ids=lambda c: " ".join(c[0]))
def test_file_tests(qv, files, case):
    args, status, *rest = case
    r = qv("test", *args, cwd=files)
    assert (r.returncode, r.stdout, r.stderr) == (status, "", "")
    if not rest:
        assert gnu(GNU_TEST, args, cwd=files).returncode == status


def test_terminal(qv):
    """-t tests a descriptor: true on a terminal, false on a file or pipe."""
    main, sub = pty.openpty()
    try:
        r = subprocess.run(command(qv.bindir, "test", ["-t", "0"])[0], stdin=sub,
                           capture_output=True, env=qv.env())
        assert r.returncode == 0
        r = subprocess.run(command(qv.bindir, "test", ["-t", "1"])[0], stdout=sub,
                           stdin=subprocess.DEVNULL, env=qv.env())
        assert r.returncode == 0
    finally:
        os.close(main)
        os.close(sub)
    assert qv("test", "-t", "0", input="").returncode == 1
    assert qv("test", "-t", " 0 ", input="").returncode == 1


# --- access checks, as the superuser and as an ordinary user ----------------------------
GROUP = 4242


@pytest.fixture(scope="module")
def modes(tmp_path_factory):
    """Files owned by root:GROUP with chosen modes, in a directory everyone can enter."""
    d = tempfile.mkdtemp(prefix="qv-modes-", dir="/tmp")
    os.chmod(d, 0o755)
    for mode in (0o000, 0o400, 0o200, 0o100, 0o040, 0o020, 0o010, 0o004, 0o002, 0o001,
                 0o044, 0o404, 0o011):
        path = os.path.join(d, f"m{mode:03o}")
        open(path, "w").close()
        os.chown(path, 0, GROUP)
        os.chmod(path, mode)
    mine = os.path.join(d, "mine")
    open(mine, "w").close()
    os.chown(mine, NOBODY, GROUP)
    os.chmod(mine, 0o064)  # the owner's bits decide, whatever the group's and others' say
    yield d
    shutil.rmtree(d)


# (operator, file, superuser, nobody outside GROUP, nobody in GROUP as its group,
#  nobody in GROUP as a supplementary group)
ACCESS_CASES = [
    ("-r", "m000", 0, 1, 1, 1), ("-w", "m000", 0, 1, 1, 1), ("-x", "m000", 1, 1, 1, 1),
    ("-r", "m400", 0, 1, 1, 1), ("-w", "m200", 0, 1, 1, 1), ("-x", "m100", 0, 1, 1, 1),
    ("-x", "m010", 0, 1, 0, 0), ("-x", "m001", 0, 0, 1, 1), ("-x", "m011", 0, 0, 0, 0),
    ("-r", "m040", 0, 1, 0, 0), ("-w", "m020", 0, 1, 0, 0),
    ("-r", "m004", 0, 0, 1, 1), ("-w", "m002", 0, 0, 1, 1),
    ("-r", "m044", 0, 0, 0, 0), ("-r", "m404", 0, 0, 1, 1),
    ("-r", "mine", 0, 1, 1, 1), ("-w", "mine", 0, 1, 1, 1), ("-x", "mine", 1, 1, 1, 1),
    ("-r", "nosuch", 1, 1, 1, 1), ("-x", "nosuch", 1, 1, 1, 1),
]


@pytest.mark.root
@pytest.mark.parametrize("op,name,root,other,group,supplementary", ACCESS_CASES,
                         ids=lambda c: str(c))
def test_access(qv, shared_bin, modes, op, name, root, other, group, supplementary):
    assert qv("test", op, name, cwd=modes).returncode == root
    assert as_user(shared_bin, "test", [op, name], cwd=modes).returncode == other
    assert as_user(shared_bin, "test", [op, name], gid=GROUP, cwd=modes).returncode == group
    assert as_user(shared_bin, "test", [op, name], groups=str(GROUP),
                   cwd=modes).returncode == supplementary
    assert gnu(GNU_TEST, [op, name], cwd=modes).returncode == root
    for expected, gid in [(other, NOBODY), (group, GROUP)]:
        g = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={gid}", "--clear-groups",
                            GNU_TEST, op, name], cwd=modes)
        assert g.returncode == expected


@pytest.mark.root
def test_owner_and_group(qv, shared_bin, modes):
    assert qv("test", "-O", "m000", cwd=modes).returncode == 0
    assert qv("test", "-G", "m000", cwd=modes).returncode == 1
    assert as_user(shared_bin, "test", ["-O", "mine"], cwd=modes).returncode == 0
    assert as_user(shared_bin, "test", ["-O", "m000"], cwd=modes).returncode == 1
    assert as_user(shared_bin, "test", ["-G", "m000"], gid=GROUP, cwd=modes).returncode == 0
    # -G asks for the effective group only, not the supplementary ones.
    assert as_user(shared_bin, "test", ["-G", "m000"], groups=str(GROUP),
                   cwd=modes).returncode == 1


@pytest.mark.parametrize("depth,ok", [(1000, True), (1001, False), (40000, False)])
def test_deep_nesting(qv, depth, ok):
    r = qv("test", *["("] * depth, "x", *[")"] * depth)
    if ok:
        assert (r.returncode, r.stderr) == (0, "")
    else:
        assert (r.returncode, r.stderr) == (1, "test: expression too deeply nested\n")


def test_many_negations(qv):
    assert qv("test", *["!"] * 100001, "").returncode == 0
    assert qv("test", *["!"] * 100001, "x").returncode == 1
    assert qv("test", *["!"] * 100000, "x", "-a", "x").returncode == 0


# --- expr ---------------------------------------------------------------------------------
# (arguments, standard output, status, message after "expr: " or None, coreutils agrees)
SYN = "syntax error"
NONNUM = "non-numeric argument"
DIV0 = "division by zero"
EXPR_CASES = [
    ([], "", 1, "too few arguments", False),  # coreutils: "missing operand"
    (["3", "+", "4"], "7\n", 0, None, True),
    (["3", "-", "3"], "0\n", 1, None, True),
    (["2", "+", "3", "*", "4"], "14\n", 0, None, True),
    (["(", "2", "+", "3", ")", "*", "4"], "20\n", 0, None, True),
    (["10", "-", "3", "-", "2"], "5\n", 0, None, True),
    (["100", "/", "10", "/", "5"], "2\n", 0, None, True),
    (["2", "*", "3", "%", "4"], "2\n", 0, None, True),
    (["7", "/", "2"], "3\n", 0, None, True),
    (["-7", "/", "2"], "-3\n", 0, None, True),
    (["7", "/", "-2"], "-3\n", 0, None, True),
    (["-7", "%", "2"], "-1\n", 0, None, True),
    (["7", "%", "-2"], "1\n", 0, None, True),
    (["1", "/", "0"], "", 1, DIV0, True),
    (["1", "%", "0"], "", 1, DIV0, True),
    (["0", "/", "0"], "", 1, DIV0, True),
    (["-2147483648", "%", "0"], "", 1, DIV0, True),
    (["a", "+", "1"], "", 1, NONNUM, True),
    (["1", "*", ""], "", 1, NONNUM, True),
    (["1", "+"], "", 1, SYN, True),
    (["1", "2"], "", 1, SYN, True),
    (["(", "1"], "", 1, SYN, True),
    (["(", ")"], "", 1, SYN, True),
    ([")"], "", 1, SYN, True),
    (["quote"], "", 1, SYN, False),
    (["length"], "", 1, SYN, True),
    (["index", "a"], "", 1, SYN, True),
    (["substr", "a", "1"], "", 1, SYN, True),
    (["match", "a"], "", 1, SYN, True),
    # 32-bit two's complement, the same on every build
    (["-2147483648", "/", "-1"], "-2147483648\n", 0, None, False),
    (["-2147483648", "%", "-1"], "0\n", 1, None, True),
    (["-2147483647", "/", "-1"], "2147483647\n", 0, None, True),
    (["-2147483648", "/", "1"], "-2147483648\n", 0, None, True),
    (["-2147483648", "/", "2"], "-1073741824\n", 0, None, True),
    (["2147483647", "+", "1"], "-2147483648\n", 0, None, False),
    (["-2147483648", "-", "1"], "2147483647\n", 0, None, False),
    (["65536", "*", "65536"], "0\n", 1, None, False),
    (["99999999999", "+", "0"], "2147483647\n", 0, None, False),
    (["-99999999999", "+", "0"], "-2147483648\n", 0, None, False),
    (["99999999999", "=", "2147483647"], "1\n", 0, None, False),
    (["2147483647", ">", "-2"], "1\n", 0, None, True),
    ([" 5", "+", "1"], "6\n", 0, None, False),  # strtol takes blanks and a sign in front
    (["+5", "+", "1"], "6\n", 0, None, False),
    (["5 ", "+", "1"], "", 1, NONNUM, True),
    # comparisons: numeric when both are numbers, else strings
    (["10", "<", "9"], "0\n", 1, None, True),
    (["10", "<", "9a"], "1\n", 0, None, True),
    (["010", "<", "01a"], "1\n", 0, None, True),  # the strings as given, not "10"
    ([" 5", "=", "5x"], "0\n", 1, None, True),
    (["2", "+", "3", "=", "05"], "1\n", 0, None, True),
    (["2", "+", "3", "<", "5a"], "1\n", 0, None, True),
    (["01", "=", "1"], "1\n", 0, None, True),
    (["a", "==", "a"], "1\n", 0, None, True),
    (["a", "!=", "a"], "0\n", 1, None, True),
    (["abc", "<", "abd"], "1\n", 0, None, True),
    (["b", ">=", "a"], "1\n", 0, None, True),
    (["a", "<=", "a"], "1\n", 0, None, True),
    (["b", ">", "a"], "1\n", 0, None, True),
    (["1", "<", "2", "<", "3"], "1\n", 0, None, True),
    (["3", ">", "2", ">", "1"], "0\n", 1, None, True),
    (["1", "+", "1", "=", "2"], "1\n", 0, None, True),
    # | and &
    (["", "|", "0"], "0\n", 1, None, True),
    (["0", "|", "x"], "x\n", 0, None, True),
    (["a", "|", "b"], "a\n", 0, None, True),
    (["a", "&", "0"], "0\n", 1, None, True),
    (["a", "&", "b"], "a\n", 0, None, True),
    (["", "&", "b"], "0\n", 1, None, True),
    (["0", "|", "", "|", "c"], "c\n", 0, None, True),
    (["a", "|", "b", "&", ""], "a\n", 0, None, True),
    (["1", "|", "1", "/", "0"], "", 1, DIV0, False),  # both sides are evaluated here
    # null is the integer 0, the empty string or exactly "0"
    (["00"], "00\n", 0, None, False),
    (["-0"], "-0\n", 0, None, False),
    (["0"], "0\n", 1, None, True),
    ([""], "\n", 1, None, True),
    (["abc"], "abc\n", 0, None, True),
    # matching, always anchored at the start
    (["abcdef", ":", "abc"], "3\n", 0, None, True),
    (["abcdef", ":", "x"], "0\n", 1, None, True),
    (["abcdef", ":", r"a\(bc\)"], "bc\n", 0, None, True),
    (["abcdef", ":", r"x\(y\)"], "\n", 1, None, True),
    (["abc", ":", "b"], "0\n", 1, None, True),
    (["abc", ":", ".*"], "3\n", 0, None, True),
    (["abc", ":", r"\(a\)\(b\)"], "a\n", 0, None, True),
    (["abc", ":", r"a\(x\)*bc"], "\n", 1, None, True),  # the group took no part
    (["abc", ":", r"\(.*\)$"], "abc\n", 0, None, True),
    (["ab", ":", r"a\{2\}"], "0\n", 1, None, True),
    (["aab", ":", r"a\{2\}"], "2\n", 0, None, True),
    (["a+b", ":", "a+b"], "3\n", 0, None, True),  # + is an ordinary character here
    (["abc", ":", r"a\(.*\)", ":", "b"], "1\n", 0, None, True),
    (["2", "*", "abc", ":", "ab"], "4\n", 0, None, True),
    (["match", "abc", "a."], "2\n", 0, None, True),
    (["match", "abc", r"\(b\)"], "\n", 1, None, True),
    (["a", ":", r"\("], "", 1, r"Unmatched ( or \(", True),
    (["a", ":", r"\)"], "", 1, r"Unmatched ) or \)", True),
    (["a", ":", r"a\{1"], "", 1, r"Unmatched \{", True),
    (["a", ":", r"a\{2,1\}"], "", 1, "Invalid content of \\{\\}", True),
    (["a", ":", "[b"], "", 1, "Unmatched [, [^, [:, [., or [=", True),
    (["a", ":", r"\(a\)\2"], "", 1, "Invalid back reference", True),
    (["a", ":", "a\\"], "", 1, "Trailing backslash", True),
    # keywords
    (["length", "hello"], "5\n", 0, None, True),
    (["length", ""], "0\n", 1, None, True),
    (["length", "0010"], "4\n", 0, None, True),
    (["length", "length", "x"], "1\n", 0, None, False),
    (["index", "hello", "lo"], "3\n", 0, None, True),
    (["index", "hello", "z"], "0\n", 1, None, True),
    (["index", "hello", ""], "0\n", 1, None, True),
    (["index", "hello", "oh"], "1\n", 0, None, True),
    (["substr", "hello", "2", "3"], "ell\n", 0, None, True),
    (["substr", "hello", "0", "3"], "\n", 1, None, True),
    (["substr", "hello", "6", "1"], "\n", 1, None, True),
    (["substr", "hello", "2", "0"], "\n", 1, None, True),
    (["substr", "hello", "5", "1"], "o\n", 0, None, True),
    (["substr", "hello", "2", "999"], "ello\n", 0, None, True),
    (["substr", "hello", "1", "2147483647"], "hello\n", 0, None, True),
    (["substr", "hello", "-1", "2"], "\n", 1, None, True),
    (["substr", "hello", "x", "2"], "\n", 1, None, False),
    (["quote", "length"], "length\n", 0, None, False),
    (["quote", "("], "(\n", 0, None, False),
    (["quote", "1", "+", "1"], "2\n", 0, None, False),
    (["1", "+", "(", "2", ")"], "3\n", 0, None, True),
    (["+"], "+\n", 0, None, False),
    (["-"], "-\n", 0, None, True),
]


# Coreutils words some messages differently; the case is the same.
GNU_MESSAGES = {NONNUM: "non-integer argument"}


@pytest.mark.parametrize("case", EXPR_CASES, ids=case_id)
def test_expr(qv, case):
    args, out, status, message, gnu_agrees = case
    r = qv("expr", *args)
    assert (r.returncode, r.stdout) == (status, out)
    assert r.stderr == (f"expr: {message}\n" if message else "")
    if gnu_agrees:
        g = gnu(GNU_EXPR, args)
        if message:
            theirs = GNU_MESSAGES.get(message, message)
            assert g.returncode == 2 and f": {theirs}" in g.stderr, g.stderr
        else:
            assert (g.returncode, g.stdout) == (status, out)


CARET_WARNING = ("warning: unportable BRE: `^a': using `^' as the first character\n"
                 "of a basic regular expression is not portable; it is being ignored")


@pytest.mark.parametrize("args,out,status", [
    (["abc", ":", "^a"], "1\n", 0),
    (["abc", ":", r"^\(b\)"], "\n", 1),
    (["match", "abc", "^a"], "1\n", 0),
])
def test_expr_caret_warning(qv, args, out, status):
    r = qv("expr", *args)
    assert (r.returncode, r.stdout) == (status, out)
    assert r.stderr == CARET_WARNING.replace("^a", args[-1])
    assert gnu(GNU_EXPR, args).stdout == out


@pytest.mark.parametrize("kind,depth,ok", [
    ("paren", 1000, True), ("paren", 1001, False), ("paren", 40000, False),
    ("keyword", 1000, True), ("keyword", 40000, False),
    ("group", 1000, True), ("group", 1001, False), ("group", 30000, False),
])
def test_expr_deep_nesting(qv, kind, depth, ok):
    if kind == "paren":
        args, out = ["("] * depth + ["x"] + [")"] * depth, "x\n"
    elif kind == "keyword":
        args, out = ["length"] * depth + ["x"], "1\n"
    else:
        args, out = ["a", ":", r"\(" * depth + "a" + r"\)" * depth], "a\n"
    r = qv("expr", *args)
    if ok:
        assert (r.returncode, r.stdout, r.stderr) == (0, out, "")
        assert gnu(GNU_EXPR, args).stdout == out
    else:
        what = "regular expression" if kind == "group" else "expression"
        assert (r.returncode, r.stdout, r.stderr) == (1, "", f"expr: {what} too deeply nested\n")


def test_expr_long_operands(qv):
    text = "a" * 100000
    assert qv("expr", text, ":", "a*").stdout == "100000\n"
    assert qv("expr", text, ":", r"\(a*\)").stdout == text + "\n"
    assert qv("expr", "length", text).stdout == "100000\n"
    assert qv("expr", "substr", text, "99999", "5").stdout == "aa\n"
    big = "9" * 5000
    assert qv("expr", big, "+", "1").stdout == "-2147483648\n"  # clamped, then wrapped


def test_expr_write_error(qv):
    with open("/dev/full", "w") as full:
        r = subprocess.run(command(qv.bindir, "expr", ["1"])[0], stdout=full,
                           stderr=subprocess.PIPE, env=qv.env())
    assert r.returncode == 1


# --- random token soup: any status but 0 or 1 (a signal above all) is a fault ----------
TEST_TOKENS = ["!", "-a", "-o", "(", ")", "=", "!=", "<", "-eq", "-lt", "-nt", "-ef", "-f", "-t",
               "-z", "-n", "-r", "-h", "", "x", "0", "-1", "99999999999", " 1 ", "nosuch"]
EXPR_TOKENS = ["|", "&", "<", "=", "!=", ">=", "+", "-", "*", "/", "%", ":", "quote", "length",
               "match", "index", "substr", "(", ")", "", "0", "-1", "-2147483648", "2147483647",
               "99999999999", "abc", "a*", r"\(", r"\)", r"\(a*\)", "^a", "[", r"\{1,2\}", r"\1"]


@pytest.mark.parametrize("seed", range(4))
def test_random_tokens_never_crash(qv, seed):
    rnd = random.Random(seed)
    for _ in range(25):
        for name, tokens in (("test", TEST_TOKENS), ("expr", EXPR_TOKENS)):
            args = [rnd.choice(tokens) for _ in range(rnd.randint(0, 8))]
            r = qv(name, *args, input="")
            assert r.returncode in (0, 1), (name, args, r.returncode, r.stderr)
