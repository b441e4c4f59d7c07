"""echo, cat, pwd, sleep, tty and wc through their links."""
import os
import pty
import subprocess
import time

import pytest

from conftest import require_applets, usage_text


# ---------------------------------------------------------------- echo

@pytest.mark.parametrize("args,expected", [
    ((), b"\n"),
    (("-n",), b""),
    (("-e", "-n", "a"), b"a"),
    (("-ne", "a\\tb"), b"a\tb"),
    (("-x", "a"), b"-x a\n"),
    (("-", "a"), b"- a\n"),
    (("--", "a"), b"-- a\n"),
    (("-nx", "a"), b"-nx a\n"),
    (("a", "-n"), b"a -n\n"),
    (("a", "", "b"), b"a  b\n"),
    (("-e", "a\\cb", "c"), b"a"),
    (("-e", "\\0101"), b"A\n"),
    (("-e", "\\101"), b"A\n"),
    (("-e", "\\x41\\x4"), b"A\x04\n"),
    (("-e", "\\xg"), b"\\xg\n"),
    (("-e", "\\q"), b"\\q\n"),
    (("-e", "a\\"), b"a\\\n"),
    (("-e", "\\777"), b"?7\n"),
    (("-e", "\\0"), b"\0\n"),
    (("-e", "\\a\\b\\f\\n\\r\\t\\v\\\\"), b"\a\b\f\n\r\t\v\\\n"),
    (("-eE", "a\\tb"), b"a\\tb\n"),
    (("-Ee", "a\\tb"), b"a\tb\n"),
    (("a\\tb\\c",), b"a\\tb\\c\n"),
])
def test_echo(qv, args, expected):
    r = qv("echo", *args, text=False)
    assert (r.returncode, r.stdout, r.stderr) == (0, expected, b"")


@pytest.mark.parametrize("name,args", [("echo", ("x",)), ("pwd", ()), ("wc", ())])
def test_flush_failure_is_status_1(qv, name, args):
    with open("/dev/full", "w") as full:
        r = qv.popen(name, *args, stdin=subprocess.DEVNULL, stdout=full, stderr=subprocess.PIPE)
        _, err = r.communicate(timeout=30)
    assert r.returncode == 1


# Output of whole blocks goes straight to the file, not through the buffer: when that write
# fails, nothing is left for the last flush to fail on, and only the stream's error flag
# tells (its error code is long gone: the report has none). In the shell too, where echo
# runs in the shell itself, the next command unaffected.
@pytest.mark.parametrize("size", [4096, 8192, 5000])
def test_failed_write_of_whole_blocks_is_status_1(qv, size):
    with open("/dev/full", "w") as full:
        r = qv.popen("echo", "-n", "x" * size, stdout=full, stderr=subprocess.PIPE)
        _, err = r.communicate(timeout=30)
    assert (r.returncode, err) == (1, b"echo: Write Error\n")


def test_failed_write_of_whole_blocks_in_the_shell(qv):
    # 17 words of 240 bytes and their 16 spaces: one block of 4096 bytes.
    words = " ".join(["$x"] * 17)
    script = ("x=0123456789abcdef; x=$x$x$x$x$x$x$x$x$x$x$x$x$x$x$x; "
              f"echo -n {words} >/dev/full; echo st=$?; echo -n {words} | /usr/bin/wc -c; "
              f"echo -n {words} >/dev/null; echo st=$?")
    r = qv("sh", "-c", script)
    assert (r.returncode, r.stdout.split()) == (0, ["st=1", "4096", "st=0"])


# ---------------------------------------------------------------- cat

@pytest.fixture
def files(tmp_path):
    (tmp_path / "a").write_bytes(b"first\n")
    (tmp_path / "b").write_bytes(bytes(range(256)) * 40 + b"no newline")
    (tmp_path / "empty").write_bytes(b"")
    return tmp_path


@pytest.mark.parametrize("args,stdin", [
    ((), b"from stdin\n"),
    (("-",), b"dash\n"),
    (("-u", "a"), b""),
    (("a", "b", "empty", "a"), b""),
    (("a", "-", "b"), b"in the middle"),
])
def test_cat_matches_coreutils(qv, files, args, stdin):
    r = qv("cat", *args, input=stdin, cwd=files, text=False)
    ref = subprocess.run(["/bin/cat", *args], input=stdin, cwd=files, capture_output=True)
    assert (r.returncode, r.stdout, r.stderr) == (0, ref.stdout, b"")


def test_cat_missing_operand_goes_on(qv, files):
    r = qv("cat", "missing", "a", cwd=files)
    assert r.returncode == 1
    assert r.stdout == "first\n"
    assert r.stderr == "cat: missing: No such file or directory\n"


def test_cat_empty_operand_is_stdin(qv, files):
    r = qv("cat", "", input="x")
    assert (r.returncode, r.stdout) == (0, "x")


def test_cat_read_error(qv, files):
    r = qv("cat", ".", "a", cwd=files)
    assert r.returncode == 1
    assert r.stdout == "first\n"
    assert r.stderr == "cat: Read error: Is a directory\n"


def test_cat_write_error(qv, files):
    with open("/dev/full", "w") as full:
        p = qv.popen("cat", str(files / "a"), stdout=full, stderr=subprocess.PIPE)
        _, err = p.communicate(timeout=30)
    assert p.returncode == 1
    assert err == b"cat: Write Error: No space left on device\n"


def test_cat_bad_option(qv):
    r = qv("cat", "-z")
    assert r.returncode == 1 and r.stderr.endswith(usage_text("cat"))


def test_cat_waits_past_idle_limit(qv):
    """The idle limit belongs to the shell's input only: a quiet pipe is not an idle user."""
    p = qv.popen("cat", env={"TMOUT": "1"}, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                 stderr=subprocess.PIPE)
    p.stdin.write(b"before\n")
    p.stdin.flush()
    time.sleep(2.5)
    out, err = p.communicate(b"after\n", timeout=30)
    assert (p.returncode, out, err) == (0, b"before\nafter\n", b"")


# ---------------------------------------------------------------- pwd

def test_pwd(qv, tmp_path):
    r = qv("pwd", "ignored", "args", cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"{tmp_path}\n", "")


@pytest.mark.reexec
def test_pwd_in_removed_directory(qv, bindir, tmp_path):
    require_applets("pwd")
    gone = tmp_path / "gone"
    gone.mkdir()
    r = subprocess.run(["/bin/sh", "-c", f"cd {gone} && rmdir {gone} && exec {bindir}/pwd"],
                       capture_output=True, text=True, env=qv.env())
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr == "pwd: getcwd(): No such file or directory\n"


# ---------------------------------------------------------------- sleep

@pytest.mark.parametrize("args", [(), ("2x",), ("-1",), ("4294967295", "1"), ("1", ""), ("4294967296",),
                                  ("49711d",), ("x",)])
def test_sleep_bad_arguments(qv, args):
    r = qv("sleep", *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", usage_text("sleep"))


@pytest.mark.parametrize("args", [("0",), ("0s", "0m", "0h", "0d"), ("4294967295", "0")])
def test_sleep_accepted(qv, args):
    if args[0] == "4294967295":
        # Accepted, and far too long to wait for: still running after a moment.
        p = qv.popen("sleep", *args, stderr=subprocess.PIPE)
        try:
            with pytest.raises(subprocess.TimeoutExpired):
                p.wait(timeout=1.5)
        finally:
            p.kill()
            p.wait()
        return
    assert qv("sleep", *args).returncode == 0


def test_sleep_sums_arguments(qv):
    """1m 30 is 90 seconds: still asleep after two."""
    p = qv.popen("sleep", "1m", "30", stderr=subprocess.PIPE)
    try:
        with pytest.raises(subprocess.TimeoutExpired):
            p.wait(timeout=2)
    finally:
        p.kill()
        p.wait()


# ---------------------------------------------------------------- tty

def run_on_pty(qv, name, *args):
    """Runs an applet with a pseudo-terminal as standard input; returns (status, out, err, tty)."""
    master, slave = pty.openpty()
    try:
        p = qv.popen(name, *args, stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = p.communicate(timeout=30)
        return p.returncode, out.decode(), err.decode(), os.ttyname(slave)
    finally:
        os.close(master)
        os.close(slave)


def test_tty_on_terminal(qv):
    status, out, err, name = run_on_pty(qv, "tty")
    assert (status, out, err) == (0, name + "\n", "")
    assert run_on_pty(qv, "tty", "-s")[:3] == (0, "", "")


@pytest.mark.parametrize("args,out", [((), "not a tty\n"), (("-s",), "")])
def test_tty_not_a_terminal(qv, args, out):
    r = qv("tty", *args, input="")
    assert (r.returncode, r.stdout, r.stderr) == (1, out, "")


def test_tty_ignores_arguments(qv):
    r = qv("tty", "extra", input="")
    assert (r.returncode, r.stdout) == (1, "not a tty\n")
    assert r.stderr.startswith("tty: ignoring all arguments")
    status, out, err, name = run_on_pty(qv, "tty", "extra")
    assert (status, out) == (0, name + "\n") and err.startswith("tty: ignoring all arguments")


def test_tty_flush_failure_is_2(qv):
    with open("/dev/full", "w") as full:
        p = qv.popen("tty", stdin=subprocess.DEVNULL, stdout=full, stderr=subprocess.PIPE)
        p.communicate(timeout=30)
    assert p.returncode == 2


def test_tty_bad_option(qv):
    r = qv("tty", "-x", input="")
    assert r.returncode == 1 and r.stderr.endswith(usage_text("tty"))


# ---------------------------------------------------------------- wc

def counts(*values, name=None):
    line = " ".join(f"{v:7d}" for v in values)
    return line + (f" {name}\n" if name is not None else "\n")


@pytest.mark.parametrize("args,stdin,expected", [
    ((), b"", counts(0, 0, 0)),
    ((), b"one two\nthree\n", counts(2, 3, 14)),
    (("-L",), b"ab\tc\n", counts(9)),
    (("-L",), b"ab\tc", counts(9)),                         # the end of input ends a line
    (("-L",), b"12345678\t\n", counts(16)),
    (("-L",), b"abc\rd\n", counts(3)),                      # carriage return resets
    (("-L",), b"abcd\vef\n", counts(6)),                    # vertical tab checks, keeps going
    (("-L",), b"ab\x01\x80cd\n", counts(4)),                # control and high bytes take no column
    (("-w",), b"a\x01b", counts(1)),                        # other bytes neither start nor end words
    (("-w",), b"a b\tc\nd\ve\ff\rg", counts(7)),
    (("-w",), b"\x80\xff \x01", counts(0)),
    (("-cl",), b"x\ny\n", counts(2, 4)),
    (("-lc",), b"x\ny\n", counts(2, 4)),
    (("-Lwcl",), b"hello world\n", counts(1, 2, 12, 11)),
    (("-l",), b"no newline", counts(0)),
    (("-",), b"a b\n", counts(1, 2, 4, name="-")),
])
def test_wc_counts(qv, args, stdin, expected):
    r = qv("wc", *args, input=stdin, text=False)
    assert (r.returncode, r.stdout.decode(), r.stderr) == (0, expected, b"")


@pytest.fixture
def wc_files(tmp_path):
    (tmp_path / "a").write_bytes(b"x\n")
    (tmp_path / "b").write_bytes(b"a longer line\nand two\n")
    return tmp_path


@pytest.mark.parametrize("args,expected", [
    (("a", "b"), counts(1, 1, 2, name="a") + counts(2, 5, 22, name="b") + counts(3, 6, 24, name="total")),
    (("-L", "a", "b"), counts(1, name="a") + counts(13, name="b") + counts(13, name="total")),
    (("-L", "b", "a"), counts(13, name="b") + counts(1, name="a") + counts(13, name="total")),
    (("-l", "a"), counts(1, name="a")),
    (("-l", "a", "a", "a"), counts(1, name="a") * 3 + counts(3, name="total")),
])
def test_wc_operands(qv, wc_files, args, expected):
    r = qv("wc", *args, cwd=wc_files)
    assert (r.returncode, r.stdout, r.stderr) == (0, expected, "")


def test_wc_missing_operand_still_counts_for_total(qv, wc_files):
    r = qv("wc", "-l", "missing", "a", cwd=wc_files)
    assert r.returncode == 1
    assert r.stdout == counts(1, name="a") + counts(1, name="total")
    assert r.stderr == "wc: missing: No such file or directory\n"


def test_wc_read_error(qv, wc_files):
    r = qv("wc", ".", "a", cwd=wc_files)
    assert r.returncode == 1
    assert r.stdout == counts(0, 0, 0, name=".") + counts(1, 1, 2, name="a") + counts(1, 1, 2, name="total")
    assert r.stderr == "wc: .: Is a directory\n"


def test_wc_bad_option(qv):
    r = qv("wc", "-x", input="")
    assert r.returncode == 1 and r.stderr.endswith(usage_text("wc"))


def test_wc_counts_past_4_gib(qv, tmp_path):
    """Counters are 64-bit: a sparse file of 4 GiB and a few bytes does not wrap."""
    big = tmp_path / "big"
    size = (1 << 32) + 10
    with open(big, "wb") as f:
        f.truncate(size - 2)
        f.seek(size - 2)
        f.write(b"x\n")
    r = qv("wc", "-lc", big, timeout=600)
    assert (r.returncode, r.stdout) == (0, counts(1, size, name=str(big)))


def reference_counts(data):
    """The counting rules, written out byte by byte."""
    lines = words = longest = length = 0
    in_word = False
    for c in data:
        if 33 <= c <= 126:
            words += not in_word
            in_word = True
        elif c in (9, 10, 11, 12, 13, 32):
            in_word = False
        if 32 <= c <= 126:
            length += 1
        elif c == 9:
            length = (length | 7) + 1
        if c in (10, 11, 12, 13):
            longest = max(longest, length)
            if c != 11:
                length = 0
        lines += c == 10
    return lines, words, len(data), max(longest, length)


@pytest.mark.parametrize("kind", ["binary", "newlines", "near_newline", "text"])
def test_wc_matches_reference_on_mixed_input(qv, tmp_path, kind):
    import random
    rnd = random.Random(kind)
    if kind == "binary":
        data = bytes(rnd.randrange(256) for _ in range(200003))
    elif kind == "newlines":
        data = b"\n" * 70001 + b"x" + b"\n" * 3
    elif kind == "near_newline":   # bytes one bit away from a newline must not count
        data = bytes(rnd.choice([10, 11, 8, 14, 0x8a, 0x0a, 0x1a, 0x2a]) for _ in range(100007))
    else:
        words = [b"alpha", b"be", b"\tc", b"  ", b"\r", b"\x0b", b"\x0c", b"\x00", b"\xc3\xa9"]
        data = b"".join(rnd.choice(words) + (b"\n" if rnd.random() < 0.1 else b" ") for _ in range(50000))
    f = tmp_path / "in"
    f.write_bytes(data)
    lines, words, size, longest = reference_counts(data)
    for args, values in [((), (lines, words, size)), (("-l",), (lines,)), (("-w",), (words,)),
                         (("-c",), (size,)), (("-L",), (longest,)), (("-lc",), (lines, size)),
                         (("-lwcL",), (lines, words, size, longest))]:
        r = qv("wc", *args, f)
        assert r.stdout == counts(*values, name=str(f)), args
