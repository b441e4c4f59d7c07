"""The shell runs its stateless applets ([, test, echo, expr, true, false, pwd) inside the
forked child instead of starting the executable again, and the simplest ([, test, echo,
true, false, by name or by a path to this executable) in the shell itself. Every case here
runs once that way and once with QUIVER_EXEC_APPLETS set (every applet by exec): a script
must not be able to tell them apart by status, output, error output or the descriptors the
applet sees."""
import pytest

from conftest import EMULATED

# Descriptors 0-19 as the applet itself sees them: one digit per descriptor.
FDS = "for n in 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19; do " \
      "[ -e /proc/self/fd/$n ]; /usr/bin/printf %s $?; done; /bin/echo"

# (label, script); the script runs from a file, so the shell itself holds descriptor 10.
CASES = [
    ("statuses", "true; echo $?; false; echo $?; [ 1 = 1 ]; echo $?; test a = b; echo $?"),
    ("echo options", "echo -n a; echo -e 'b\\tc'; echo -E 'd\\te' -n; echo"),
    ("echo stops at \\c", "echo -e 'x\\cy'; echo after"),
    ("expr results", "expr 6 \\* 7; expr 0 + 0; echo $?; x=`expr length abcd`; echo $x"),
    ("expr errors end only expr", "expr 1 +; echo st=$?; expr a \\< ; echo st=$?"),
    ("test errors end only test", "[ 1 -gt x ]; echo st=$?; [ a = a; echo st=$?; test -q; echo st=$?"),
    ("usage texts", "echo --help; echo st=$?; [ --help; echo st=$?; expr --help; echo st=$?; "
                    "true --help; echo st=$?"),
    ("applet name in messages", "test 1 -lt; [ 1 -lt ]"),
    ("pwd follows cd", "cd /; pwd; cd /tmp; pwd"),
    ("output order on one descriptor", "exec 2>&1; echo a; expr 1 + 1; [ x -eq 1 ]; echo b; "
                                       "/bin/echo c; pwd >&2; echo d"),
    ("redirections applied and undone", "echo one >$T/f; expr 2 + 2 >>$T/f; [ -s $T/f ] >$T/g; "
                                        "/bin/cat $T/f $T/g; echo back; echo err >&2"),
    ("failed redirection", "echo x >$T/no/such; echo st=$?"),
    ("pipes", "echo a b | /usr/bin/tr a-z A-Z; expr 5 - 3 | /bin/cat; true | false; echo $?"),
    ("substitutions", "a=`echo x`; b=`[ -d / ] && echo dir`; echo $a$b; echo `expr 1 = 1`"),
    ("assignments before the applet", "A=1 echo $A; A=2 expr 3 + 3; echo [$A]"),
    ("descriptors seen by the applet", "exec 5</dev/null; " + FDS + "; { " + FDS + "; } 7>/dev/null"),
    ("descriptors with a closed standard input", "[ -e /proc/self/fd/0 ] <&-; echo $?"),
    ("terminal tests", "[ -t 0 ]; echo $?; [ -t 1 ] >/dev/null; echo $?"),
    # A caught signal is at its default in the applet: echo dies of SIGPIPE, silently.
    ("caught SIGPIPE is default in the applet",
     "trap 'true' 13; { /bin/sleep 0.3; echo hi; echo st=$? >&2; } | /bin/true"),
    # An ignored one stays ignored: the write fails, and echo reports it with status 1.
    ("ignored SIGPIPE stays ignored",
     "trap '' 13; { /bin/sleep 0.3; echo hi; echo st=$? >&2; } | /bin/true"),
    ("exec replaces the shell", "exec echo replaced; echo not reached"),
    ("background", "echo bg >$T/b & wait; /bin/cat $T/b"),
    ("set -x traces", "set -x; echo t; expr 1 + 2"),
    ("a loop of applets", "i=0; while [ $i -lt 5 ]; do i=`expr $i + 1`; echo -n $i; done; echo"),
    # [, test, echo, true and false run in the shell itself: what it must put back.
    ("redirections with variables applied and undone",
     "f=$T/v; echo a >$f; echo b >>${f}; [ -s $f ] 2>$T/e; echo st=$?; /bin/cat $f; echo back; "
     "true >$f; /bin/cat $f; echo err >&2"),
    ("a redirection word that assigns runs in a child",
     "echo x >${u=$T/u}; echo [$u]; /bin/cat $T/u"),
    ("a failed redirection after one that worked",
     "echo x 2>$T/e >$T/no/such; echo st=$?; /bin/cat $T/e; echo after >&2"),
    ("closed descriptors stay closed", "exec 3>&-; echo x >&3; echo st=$?; echo y 3>$T/c >&3; "
                                       "/bin/cat $T/c; echo z >&3; echo st=$?"),
    ("write error and no leftover output", "echo lost >/dev/full; echo st=$?; echo next"),
    ("long output", "x=0123456789abcdef; x=$x$x$x$x$x$x$x$x; x=$x$x$x$x$x$x$x$x; x=$x$x$x$x$x$x; "
                    "echo $x$x >$T/l; /usr/bin/wc -c <$T/l; echo -n $x | /usr/bin/wc -c"),
    ("the shell's descriptors under /proc/self/fd and /dev/fd",
     "[ -e /dev/fd/10 ]; echo $?; [ -t 10 ]; echo $?; [ -t 25 ]; echo $?; "
     "[ -L /proc/self/fd/10 ]; echo $?; [ -r /proc/self/fd/10 -a -f /proc/self/fd/10 ]; echo $?; "
     "[ /proc/self -ef /proc/$$ ]; echo $?; test -d /proc/self/fd; echo $?; "
     "/bin/ln -s /proc/self/fd $T/fdl; [ -e $T/fdl/10 ]; echo $?; [ -e /proc/self/fd/10 ] >$T/o; echo $?"),
    ("an error text into a broken pipe", "trap 'true' 13; "
     "{ /bin/sleep 0.3; [ 1 -lt ]; echo st=$? >&3; } 3>&2 2>&1 | /bin/true"),
    ("fatal errors inside a function and a loop",
     "f() { [ 1 -lt; echo in=$?; }; f; echo out=$?; for i in 1 2; do test x -eq 1; echo $i=$?; done"),
    ("errexit and nounset keep the child", "set -u; echo a >$T/x; echo st=$?; set +u; set -e; "
                                           "echo b >$T/no/such || echo failed; echo end"),
    ("nesting count starts afresh", "p='( ( ( ( ( ( ( ( ( ( '; p=$p$p$p$p$p$p$p$p$p$p; q=$p$p$p$p; "
                                    "c=') ) ) ) ) ) ) ) ) ) '; c=$c$c$c$c$c$c$c$c$c$c; c=$c$c$c$c; "
                                    "test $q 1 2>/dev/null; test $q 1 2>/dev/null; test $q 1 2>/dev/null; "
                                    "test $q 1 $c; echo st=$?"),
    # By path: a link to this same executable runs the applet of its last name part.
    ("applets by path", "$B/[ 1 = 1 ]; echo $?; $B/echo hi >$T/p; /bin/cat $T/p; $B/test -t 10; "
                        "echo $?; $B/[ 1 -lt ]; echo st=$?; $B/true; echo $?; $B/false; echo $?; "
                        "$B/[ -L /proc/self ]; echo $?; $B/echo --help; echo st=$?; "
                        "/bin/cp $B/quiver $T/echo; $T/echo copy; /bin/chmod u+s $T/echo; $T/echo suid"),
    ("file tests", "[ -f /etc/passwd ]; echo $?; [ -d $T ]; echo $?; [ -r /etc/shadow ]; echo $?; "
                   "[ -x /bin/sh -a ! -w /proc/version ]; echo $?; [ $T -nt /etc/passwd ]; echo $?; "
                   "/bin/ln -s $T $T/dl; [ -L $T/dl -a -d $T/dl ]; echo $?"),
]


# Every in-shell applet under each kind of failed redirection: the failure ends only that
# command, with the same message and status as when a child fails to redirect.
APPLET_RUNS = ["[ 1 ]", "test 1", "echo a", "true", "false", "expr 1", "pwd"]
FAILED_REDIRECTIONS = [
    ("illegal >& argument", ">&x"),
    ("illegal <& argument", "<&x"),
    ("two-digit >& argument", ">&12"),
    ("a file that cannot be created", ">$T/no/such"),
    ("a file that cannot be appended to", ">>$T/no/such"),
    ("a file that cannot be opened", "<$T/none"),
    ("a directory", ">$T"),
    ("illegal argument after one that worked", ">$T/f >&x"),
    ("illegal argument from a variable", ">&$X"),
    ("illegal argument in a substitution", ">&`echo x`"),
]
CASES += [("failed redirection: " + label,
           "X=y; " + "; ".join(f"{run} {redir}; echo st=$?" for run in APPLET_RUNS) + "; echo end")
          for label, redir in FAILED_REDIRECTIONS]
CASES += [
    ("failed redirection with an EXIT trap", "trap 'echo bye' 0; echo a >&x; echo st=$?; "
                                             "true >&12; echo st=$?"),
    ("failed redirection in a subshell", "( echo a >&x; echo in=$? ); echo out=$?"),
    ("failed redirection in a group and a loop",
     "{ echo a >&x; echo in=$?; }; echo out=$?; for i in 1 2; do [ 1 ] <&x; echo $i=$?; done"),
    ("failed redirection inside a substitution", "v=`echo a >&x; echo st=$?`; echo [$v]"),
    ("failed redirection under errexit", "set -e; echo a >&x; echo not reached"),
    ("output after a failed redirection goes where it went", "echo a >$T/f >&x; echo b; /bin/cat $T/f"),
]


def run_both(qv, tmp_path, script):
    results = []
    for mode in ("direct", "exec"):
        d = tmp_path / mode
        d.mkdir()
        path = d / "script"
        path.write_text(script + "\n")
        env = {"T": str(d), "B": str(qv.bindir)}
        if mode == "exec":
            env["QUIVER_EXEC_APPLETS"] = "1"
        r = qv("sh", path, env=env, cwd=d)
        results.append((r.returncode, r.stdout.replace(str(d), "T"), r.stderr.replace(str(d), "T")))
    return results


@pytest.mark.reexec
@pytest.mark.parametrize("label,script", CASES, ids=[c[0] for c in CASES])
def test_direct_same_as_exec(qv, tmp_path, label, script):
    if EMULATED and "/proc/self/fd" in script:
        # Under user emulation the emulator's own descriptors show in /proc/self/fd.
        pytest.skip("qemu user emulation: its own descriptors show in /proc/self/fd")
    direct, by_exec = run_both(qv, tmp_path, script)
    assert direct == by_exec, label


def test_descriptor_view(qv, tmp_path):
    """The applet sees 0-2 and the script's own 5 and 7, never the shell's 10-19."""
    if EMULATED:
        pytest.skip("qemu user emulation: its own descriptors show in /proc/self/fd")
    (tmp_path / "s").write_text("exec 5</dev/null; { " + FDS + "; } 7>/dev/null\n")
    r = qv("sh", tmp_path / "s")
    assert r.stdout == "00011010111111111111\n", r.stdout


@pytest.mark.reexec
@pytest.mark.parametrize("label,err", [
    ("caught SIGPIPE is default in the applet", "st=4294967295\n"),
    ("ignored SIGPIPE stays ignored", "echo: Write Error: Broken pipe\nst=1\n"),
])
def test_sigpipe_as_after_exec(qv, tmp_path, label, err):
    """What both runs above must agree on: killed silently, or a failed write."""
    script = dict(CASES)[label]
    assert run_both(qv, tmp_path, script)[0][2] == err


# Output that cannot be written fails the applet wherever it runs: in the shell itself, in
# the forked child or after an exec, with one report each; the shell's later output, and an
# applet that writes nothing, are not touched by it. Then the shell's own output is full.
WRITE_FAILURES = ("echo x >/dev/full; echo st=$?; echo -e 'a\\cb' >/dev/full; echo st=$?; "
                  "pwd >/dev/full; echo st=$?; expr 1 + 1 >/dev/full; echo st=$?; "
                  "ls $T >/dev/full; echo st=$?; true >/dev/full; echo st=$?; "
                  "[ 1 ] >/dev/full; echo st=$?; echo next; "
                  "exec 3>&1 >/dev/full; echo a; echo st=$? >&3; pwd; echo st=$? >&3; "
                  "expr 2 + 2; echo st=$? >&3; echo end >&3")


@pytest.mark.reexec
def test_failed_write_is_the_applets(qv, tmp_path):
    lost = ": Write Error: No space left on device\n"
    expected = (0, "st=1\n" * 5 + "st=0\n" * 2 + "next\n" + "st=1\n" * 3 + "end\n",
                "".join(n + lost for n in ["echo", "echo", "pwd", "expr", "ls", "echo", "pwd", "expr"]))
    assert run_both(qv, tmp_path, WRITE_FAILURES) == [expected, expected]


@pytest.mark.reexec
def test_blocking_applet_keeps_its_exec(qv, tmp_path):
    """sleep may wait: it is started by exec, so other processes see its own name."""
    script = ("sleep 5 & p=$!; i=0; while [ $i -lt 100 ]; do "
              "/bin/grep -q sleep /proc/$p/cmdline && break; /bin/sleep 0.05; i=`expr $i + 1`; done; "
              "/usr/bin/tr '\\0' ' ' </proc/$p/cmdline; /bin/kill $p\n")
    (tmp_path / "s").write_text(script)
    r = qv("sh", tmp_path / "s")
    # Under qemu the emulator and the executable's path come first.
    assert r.stdout == "sleep 5 " or EMULATED and r.stdout.endswith("sh sleep 5 "), r.stdout

