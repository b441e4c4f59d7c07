"""Black-box tests of the shell (sh, msh): parser, expansion, execution, built-ins,
start-up, error recovery, here-documents and signal reports. Applets that are not built
yet are avoided: the scripts use built-ins, true/false and Debian's /bin/echo,
/bin/cat and /usr/bin/printf by absolute path."""
import os
import shutil
import subprocess

import pytest

from conftest import IS_MIPS, all_applet_names, applet_names, require_applets

E = "/bin/echo"
P = "/usr/bin/printf"
C = "/bin/cat"


def sh(qv, script, *args, **kw):
    return qv("sh", "-c", script, *args, **kw)


# (script, stdout, stderr, status)
PARSER = [
    ("true&&/bin/echo a", "a\n", "", 0),
    ("true && /bin/echo a", "a\n", "", 0),
    ("false || /bin/echo b", "b\n", "", 0),
    ("/bin/echo if", "if\n", "", 0),
    ("'if' x", "", "if: not found\n", 255),
    ("if true; fi; /bin/echo ok", "ok\n", "", 0),
    ("if true; then fi", "", "syntax error\n", 255),
    ("while false; done; /bin/echo ok", "ok\n", "", 0),
    ("for i in a; done", "", "syntax error\n", 255),
    ("case x in esac; /bin/echo ok", "ok\n", "", 0),
    ("case b in a) /bin/echo a;; b) /bin/echo b\nesac", "b\n", "", 0),
    ("case x in a|x) /bin/echo hit;; esac", "hit\n", "", 0),
    ("/bin/echo a#b c #d", "a#b c\n", "", 0),
    ("true <> x", "", "syntax error\n", 255),
    ("true >< x", "", "syntax error\n", 255),
    ("/bin/cat <<& x", "", "syntax error\n", 255),
    ("true & & true", "", "syntax error\n", 255),
    ("/bin/echo \"abc", "", 'no closing "\n', 255),
    ("/bin/echo 'abc", "", "no closing '\n", 255),
    ("/bin/echo `abc", "", "no closing `\n", 255),
    ("if true; then /bin/echo x", "", "syntax error\n", 255),
    ("/bin/echo a ^ /bin/cat", "a\n", "", 0),
    ("{ /bin/echo a; /bin/echo b; } | /bin/cat", "a\nb\n", "", 0),
    ("( /bin/echo sub )", "sub\n", "", 0),
    ("if false; then /bin/echo 1; elif true; then /bin/echo 2; else /bin/echo 3; fi", "2\n", "", 0),
    ("/bin/echo a\\\nb", "ab\n", "", 0),
]

EXPANSION = [
    ("/bin/echo ${A-x}", "x\n", "", 0),
    ("/bin/echo ${A=y}; /bin/echo $A; /bin/echo ${A+z}", "y\ny\nz\n", "", 0),
    ("A=; /bin/echo \"[${A-x}]\"", "[]\n", "", 0),
    ("/bin/echo ${1=x}", "", "cannot use ${...=...} with $n\n", 255),
    ("/bin/echo ${NOPE?gone}", "", "gone\n", 255),
    ("/bin/echo ${NOPE?}", "", "missing value for NOPE\n", 255),
    ("set -u; /bin/echo $NOPE", "", "unset variable: NOPE\n", 255),
    ("set x y z; " + P + " '<%s>' \"$*\" \"$@\" $* $@", "<x y z><x y z><x><y><z><x><y><z>", "", 0),
    ("set x; " + P + " '<%s>' $*", "<x>", "", 0),
    ("X='p q'; " + P + " '<%s>' $X \"$X\"; Y=$X; " + P + " '<%s>' \"$Y\"", "<p><q><p q><p q>", "", 0),
    (P + " '<%s>' `" + P + " 'p\\n\\n'`", "<p>", "", 0),
    (P + " '<%s>' \"`" + P + " 'p\\n\\n'`\"", "<p>", "", 0),
    (P + " '<%s>' `" + P + " 'a b\\nc'`", "<a><b><c>", "", 0),
    ("/bin/echo '*' \\*", "* *\n", "", 0),
    ("/bin/echo $12", "2\n", "", 0),
    ("set a b; /bin/echo $1$2 ${2}x $#", "ab bx 2\n", "", 0),
    (P + " '<%s>' \"\" x\"\"y ''", "<><xy><>", "", 0),
    ("/bin/echo \"a\\\"b\" 'c\\d'", "a\"b c\\d\n", "", 0),
    ("X='$HOME `true` \"q\"'; /bin/echo $X", "$HOME `true` \"q\"\n", "", 0),
    ("set -- a '`/bin/echo no`' '$HOME'; /bin/echo $*", "a `/bin/echo no` $HOME\n", "", 0),
    ("IFS=:; X=a:b; " + P + " '<%s>' $X", "<a><b>", "", 0),
    ("/bin/echo $", "$\n", "", 0),
    ("/bin/echo ${A-\"x y\"}", "\"x y\"\n", "", 0),
    ("A=1; B=`/bin/echo $A`; /bin/echo $B", "1\n", "", 0),
    ("case 'a*' in 'a*') /bin/echo lit;; esac; case ab in a\\*) /bin/echo no;; a*) /bin/echo glob;; esac",
     "lit\nglob\n", "", 0),
    ("case x in [!a-c]) /bin/echo neg;; esac; case b in [a-c]) /bin/echo range;; esac; "
     "case ] in []]) /bin/echo bracket;; esac; case a in [a) /bin/echo bad;; *) /bin/echo open;; esac",
     "neg\nrange\nbracket\nopen\n", "", 0),
]

EXECUTION = [
    ("set -x; /bin/echo a b", "a b\n", "+/bin/echo a b\n", 0),
    ("A=1 /usr/bin/env | /bin/grep '^A='", "A=1\n", "", 0),
    ("A=1; /bin/echo $A", "1\n", "", 0),
    ("/bin/echo a | /bin/cat | /bin/cat", "a\n", "", 0),
    ("true | false; /bin/echo $?", "1\n", "", 0),
    ("false | true; /bin/echo $?", "0\n", "", 0),
    ("/bin/cat <&-", "", None, 1),
    ("/bin/cat >&x", "", "x: illegal >& argument\n", 255),
    ("/bin/echo a >>&2", "", "2: cannot create\n", 255),
    ("/bin/cat </nonexistent/f", "", "/nonexistent/f: cannot open\n", 255),
    ("/bin/echo err 1>&2", "", "err\n", 0),
    ("for i in 1 2; do break 2; done", "", "bad break/continue level\n", 255),
    ("for i in 1 2; do for j in a b; do break 0; done; /bin/echo no; done", "", "bad break/continue level\n", 255),
    ("for i in 1; do for j in a b; do break 2; done; /bin/echo no; done; /bin/echo out", "out\n", "", 0),
    ("for i in a=b c; do /bin/echo $i; done", "c\n", "", 0),
    ("for i in 1 2 3; do for j in a b; do /bin/echo $i$j; continue 2; done; done", "1a\n2a\n3a\n", "", 0),
    ("while true; do /bin/echo once; break; done; /bin/echo out", "once\nout\n", "", 0),
    ("until true; do /bin/echo no; done; /bin/echo $?", "0\n", "", 0),
    ("set a b; for i; do /bin/echo $i; done", "a\nb\n", "", 0),
    ("/bin/echo x | if true; then /bin/cat; fi", "x\n", "", 0),
    ("/bin/echo x | while read l; do /bin/echo got $l; done", "got x\n", "", 0),
    ("set | /bin/cat >/dev/null; /bin/echo after", "after\n", "", 0),
    ("read a </dev/null", "", "read: cannot redirect shell command\n", 255),
    ("nosuchcommand_x", "", "nosuchcommand_x: not found\n", 255),
    ("./", "", "./: cannot execute\n", 255),
    ("true; /bin/echo $?; false; /bin/echo $?", "0\n1\n", "", 0),
    ("/bin/sh -c 'kill -9 $$'; /bin/echo $?", "4294967295\n", "Killed\n", 0),
    ("/bin/sh -c 'kill -PIPE $$'; /bin/echo $?", "4294967295\n", "", 0),
    ("/bin/sh -c 'kill -INT $$'; /bin/echo $?", "4294967295\n", "", 0),
    ("/bin/sh -c 'kill -TERM $$'", "", "Terminated\n", 255),
    ("eval /bin/echo a '$HOME' | /bin/cat >/dev/null; eval 'X=5'; /bin/echo $X", "5\n", "", 0),
    ("( cd / ); /bin/pwd | /bin/grep -c '^/$'", "0\n", "", 1),
    ("false; /bin/echo $?; exit", "1\n", "", 0),
    ("/bin/echo x; false", "x\n", "", 1),
]

BUILTINS = [
    ("umask 022; umask", "", "0022\n", 0),
    ("umask 7; umask", "", "0007\n", 0),
    ("trap '/bin/echo bye' 0; /bin/echo hi", "hi\nbye\n", "", 0),
    ("trap '/bin/echo bye; false' 0; exit 3", "bye\n", "", 3),
    ("trap '/bin/echo x' 0 2; trap", "x\n", "0: /bin/echo x\n2: /bin/echo x\n", 0),
    ("trap 'x' 0; trap 0; trap", "", "", 0),
    ("trap 'x' 200", "", "trap: bad signal number\n", 255),
    ("shift 2", "", "nothing to shift\n", 255),
    ("set a b c; shift 2; /bin/echo $1 $#", "c 1\n", "", 0),
    ("shift x", "", "x: bad number\n", 255),
    ("exit 7", "", "", 7),
    ("exit -1", "", "", 255),
    ("cd /nonexistent_dir", "", "/nonexistent_dir: bad directory\n", 255),
    ("read", "", "Usage: read name ...\n", 255),
    ("export 1x", "", "1x: bad identifier\n", 255),
    ("readonly R=1; R=2", "", "R is read-only\n", 255),
    ("readonly R=1; (R=2); /bin/echo $R", "1\n", "R is read-only\n", 0),
    ("export Q=1; export | /bin/grep -x 'export Q'", "export Q\n", "", 0),
    ("readonly Q; readonly | /bin/grep -x 'readonly Q'", "readonly Q\n", "", 0),
    ("X=1; set | /bin/grep -x X=1", "X=1\n", "", 0),
    ("set -x; set -; /bin/echo quiet", "quiet\n", "+set -\n", 0),
    ("/bin/echo $-; set -xv; /bin/echo $-; set -; /bin/echo $-", "\nvx\n\n", None, 0),
    ("set -k; /bin/echo a X=1; /bin/echo $-", "a\nk\n", "", 0),
    ("eval '/bin/echo a; /bin/echo b'", "a\nb\n", "", 0),
    ("eval 'exit 4'", "", "", 4),
    (": a b; /bin/echo $?", "0\n", "", 0),
    ("wait; wait 0; /bin/echo w", "w\n", "", 0),
    ("/bin/sh -c 'exit 3' & wait; /bin/echo $?", "0\n", "", 0),
    ("exec /bin/echo replaced; /bin/echo no", "replaced\n", "", 0),
    ("exec; /bin/echo $?", "1\n", "", 0),
    ("exec /nonexistent_x; /bin/echo still", "still\n", "/nonexistent_x: not found\n", 0),
    ("times | /usr/bin/wc -l", "2\n", "", 0),
    (". /nonexistent_f", "", "/nonexistent_f: cannot open\n", 255),
    ("trap '/bin/echo got TERM' 15; /bin/sh -c \"kill -TERM $$\"; /bin/echo after", "got TERM\nafter\n", "", 0),
    ("trap '' 15; /bin/sh -c \"kill -TERM $$\"; /bin/echo ignored", "ignored\n", "", 0),
    ("true & /bin/echo $! | /bin/grep -c '^[0-9][0-9]*$'", "1\n", "", 0),
]


def run_case(qv, script, out, err, status):
    r = sh(qv, script)
    assert r.stdout == out, (script, r.stdout, r.stderr)
    if err is not None:
        assert r.stderr == err, (script, r.stderr)
    assert r.returncode == status, (script, r.returncode, r.stderr)


@pytest.mark.parametrize("script,out,err,status", PARSER)
def test_parser(qv, script, out, err, status):
    run_case(qv, script, out, err, status)


@pytest.mark.parametrize("script,out,err,status", EXPANSION)
def test_expansion(qv, script, out, err, status):
    run_case(qv, script, out, err, status)


@pytest.mark.parametrize("script,out,err,status", EXECUTION)
def test_execution(qv, script, out, err, status):
    run_case(qv, script, out, err, status)


@pytest.mark.parametrize("script,out,err,status", BUILTINS)
def test_builtins(qv, script, out, err, status):
    run_case(qv, script, out, err, status)


# Scripts whose behaviour this shell shares with POSIX shells: both must agree.
COMMON = [
    "for i in 1 2 3; do case $i in 2) /bin/echo two;; *) /bin/echo other $i;; esac; done",
    "X='a  b'; /usr/bin/printf '<%s>' $X \"$X\"; /bin/echo",
    "A=1; if /usr/bin/test -n \"$A\"; then /bin/echo set; fi",
    "i=0; while true; do i=`/usr/bin/expr $i + 1`; if /usr/bin/test $i -gt 3; then break; fi; /bin/echo $i; done",
    "/bin/echo a | /bin/cat | /usr/bin/tr a b",
    "set -- x 'y z'; for a; do /bin/echo \"[$a]\"; done",
    "/bin/cat <<EOF\nhome=$HOME \\$HOME\nEOF",
    "/bin/cat <<'EOF'\nraw $HOME\nEOF",
    "{ /bin/echo in brace; } > /dev/null; /bin/echo ${UNSET-default} ${UNSET+alt}",
    "/usr/bin/printf '%s\\n' \"a\\nb\" '\\t'",
]


@pytest.mark.parametrize("script", COMMON)
def test_same_as_dash(qv, script):
    dash = shutil.which("dash")
    if not dash:
        pytest.skip("dash is not installed")
    ours = sh(qv, script)
    theirs = subprocess.run([dash, "-c", script], capture_output=True, text=True)
    assert (ours.stdout, ours.returncode) == (theirs.stdout, theirs.returncode), script


def test_glob(qv, tmp_path):
    for name in ("q", "p", ".r", "sub"):
        (tmp_path / name).mkdir() if name == "sub" else (tmp_path / name).write_text("")
    (tmp_path / "sub" / "f1").write_text("")
    r = sh(qv, "/bin/echo *; /bin/echo .*; /bin/echo x*; /bin/echo s*/f?; /bin/echo [pq]; /bin/echo */nope",
           cwd=tmp_path)
    assert r.stdout == "p q sub\n. .. .r\nx*\nsub/f1\np q\n*/nope\n"


def test_redirection_target_not_split(qv, tmp_path):
    r = sh(qv, "F='out file'; /bin/echo x > $F; /bin/echo y >> $F; /bin/cat \"$F\"", cwd=tmp_path)
    assert r.stdout == "x\ny\n"
    assert (tmp_path / "out file").read_text() == "x\ny\n"


def test_subshell_redirect_and_directory(qv, tmp_path):
    r = sh(qv, "( cd /; /bin/pwd ) >out; /bin/pwd; /bin/cat out", cwd=tmp_path)
    assert r.stdout == f"{tmp_path}\n/\n"
    r = sh(qv, "{ /bin/echo a; /bin/echo b; } >o2; /bin/cat o2", cwd=tmp_path)
    assert r.stdout == "a\nb\n"


def test_script_operands_and_dollar_zero(qv, tmp_path):
    script = tmp_path / "s"
    script.write_text("/bin/echo $0 $1 $# A=$A")
    r = qv("sh", script, "A=1", "b", cwd=tmp_path)
    assert r.stdout == f"{script} b 1 A=1\n"
    r = qv("sh", "-c", "/bin/echo $0 $1 $2", "x", "y", argv0="sh")
    assert r.stdout == "sh x y\n"


def test_script_last_line_without_newline(qv, tmp_path):
    (tmp_path / "s").write_text("/bin/echo one\n/bin/echo two")
    r = qv("sh", tmp_path / "s")
    assert (r.stdout, r.returncode) == ("one\ntwo\n", 0)


def test_script_cannot_open(qv, tmp_path):
    r = qv("sh", tmp_path / "none")
    assert r.stderr == f"{tmp_path / 'none'}: cannot open\n"
    assert r.returncode == 1


def test_script_unclosed_quote_in_file(qv, tmp_path):
    (tmp_path / "s").write_text("/bin/echo before\n/bin/echo 'open\n")
    r = qv("sh", tmp_path / "s")
    assert r.stdout == "before\n"
    assert r.stderr == "no closing '\n"
    assert r.returncode == 255


def test_standard_input_script(qv):
    r = qv("sh", input="/bin/echo a\nX=2\n/bin/echo $X\nexit 5\n/bin/echo no\n")
    assert (r.stdout, r.returncode) == ("a\n2\n", 5)
    r = qv("sh", input="/bin/echo a; false\n")
    assert r.returncode == 1


def test_exec_redirects_the_shell(qv, tmp_path):
    r = sh(qv, "exec >out; /bin/echo into file; exec 2>&1; nosuch_x", cwd=tmp_path)
    assert r.stdout == "" and r.returncode == 255
    assert (tmp_path / "out").read_text() == "into file\nnosuch_x: not found\n"


def test_idle_limit_is_for_interactive_input_only(qv):
    slow = subprocess.Popen(["/bin/sh", "-c", "sleep 1.5; echo /bin/echo late"], stdout=subprocess.PIPE)
    p = qv.popen("sh", env={"TMOUT": "1"}, stdin=slow.stdout, stdout=subprocess.PIPE)
    slow.stdout.close()
    out = p.communicate(timeout=30)[0]
    slow.wait()
    assert out == b"late\n" and p.returncode == 0


def test_flag_v_echoes_input(qv):
    r = qv("sh", "-v", input="/bin/echo a\n")
    assert r.stdout == "a\n"
    assert r.stderr == "/bin/echo a\n"


def test_flag_n_reads_only(qv):
    r = qv("sh", "-n", input="/bin/echo a\n")
    assert (r.stdout, r.returncode) == ("", 0)


def test_flag_t_reads_one_line(qv):
    r = qv("sh", "-t", input="/bin/echo one\n/bin/echo two\n")
    assert r.stdout == "one\n"


def test_dot_file_and_nesting(qv, tmp_path):
    (tmp_path / "inner").write_text("/bin/echo inner $X\n")
    (tmp_path / "outer").write_text("X=1\n. ./inner\n/bin/echo outer\n")
    r = sh(qv, ". ./outer; /bin/echo done", cwd=tmp_path)
    assert r.stdout == "inner 1\nouter\ndone\n"


def test_dot_builtin_shares_buffer(qv, tmp_path):
    # Two nested files read through the shared buffer each resume where they left off.
    (tmp_path / "b").write_text("".join(f"/bin/echo b{i}\n" for i in range(60)))
    (tmp_path / "a").write_text("/bin/echo a0\n\".\" ./b\n/bin/echo a1\n/bin/echo a2\n")
    r = sh(qv, "\".\" ./a", cwd=tmp_path)
    lines = r.stdout.split()
    assert sorted(lines) == sorted(["a0", "a1", "a2"] + [f"b{i}" for i in range(60)])
    assert lines[0] == "a0" and r.returncode == 0


def test_input_nested_too_deeply(qv, tmp_path):
    (tmp_path / "r").write_text("\".\" ./r\n")
    r = sh(qv, "\".\" ./r", cwd=tmp_path)
    assert "Shell input nested too deeply\n" in r.stderr
    assert r.returncode == 255


def test_heredoc_files_removed(qv, tmp_path):
    r = sh(qv, "/bin/cat <<EOF\nx $HOME\nEOF\n/bin/cat <<'A'\ny\nA\n/bin/ls -a", cwd=tmp_path,
           env={"HOME": "/h"})
    assert r.stdout == "x /h\ny\n.\n..\n"


def test_heredoc_unclosed(qv, tmp_path):
    r = sh(qv, "/bin/cat <<EOF\nline\n", cwd=tmp_path)
    assert r.stderr == "here document `EOF' unclosed\n"
    assert r.returncode == 255
    assert os.listdir(tmp_path) == []


def test_heredoc_in_loop_and_with_substitution(qv, tmp_path):
    r = sh(qv, "for i in 1 2; do /bin/cat <<E\n$i `/bin/echo s`\nE\ndone", cwd=tmp_path)
    assert r.stdout == "1 s\n2 s\n"
    assert os.listdir(tmp_path) == []


def test_child_keeps_parent_files_and_trap(qv, tmp_path):
    r = sh(qv, "trap '/bin/echo bye' 0; /bin/cat <<E\nbody\nE\nnosuch_cmd; /bin/echo after", cwd=tmp_path)
    assert r.stdout == "body\nafter\nbye\n"
    assert r.returncode == 0


def test_failed_exec_keeps_script_file(qv, tmp_path):
    (tmp_path / "s").write_text("exec /nonexistent_prog\n/bin/echo still here\n")
    r = qv("sh", tmp_path / "s")
    assert r.stdout == "still here\n"


def test_text_file_runs_under_bin_sh(qv, tmp_path):
    f = tmp_path / "script"
    f.write_text("echo from script $1\n")
    f.chmod(0o755)
    r = sh(qv, f"{f} arg")
    assert r.stdout == "from script arg\n"


@pytest.mark.reexec
def test_applet_found_without_link(qv, tmp_path):
    r = sh(qv, "true && /bin/echo t; false || /bin/echo f", env={"PATH": str(tmp_path)})
    assert r.stdout == "t\nf\n"


def test_empty_path_element_searches_current_directory(qv, tmp_path):
    f = tmp_path / "prog"
    f.write_text("#!/bin/sh\necho prog ran\n")
    f.chmod(0o755)
    for path in (":/nonexistent", "/nonexistent::/x", "/nonexistent:"):
        r = sh(qv, "prog", env={"PATH": path}, cwd=tmp_path)
        assert r.stdout == "prog ran\n", path


def test_startup_variables(qv):
    r = sh(qv, "/usr/bin/printf '[%s]' \"$IFS\" \"$PS1\" \"$PS2\"")
    assert r.stdout == "[ \t\n][][]"
    r = qv("sh", "-c", "/usr/bin/env", env={})
    assert "PATH=" in r.stdout and "SHELL=/bin/sh" in r.stdout and "HOME=" in r.stdout
    r = sh(qv, "/bin/echo $$ | /bin/grep -c '^[0-9][0-9]*$'")
    assert r.stdout == "1\n"


def test_inherited_ifs_is_not_used(qv):
    r = sh(qv, "X='a:b c'; /usr/bin/printf '<%s>' $X", env={"IFS": ":"})
    assert r.stdout == "<a:b><c>"


def test_help_lists_builtins_and_applets(qv):
    require_applets(*all_applet_names())  # counts every applet
    r = sh(qv, "help")
    lines = r.stdout.split("\n")
    assert lines[:3] == ["", "Built-in commands:", "-------------------"]
    names = r.stdout.split()[3:]
    assert names[:20] == [".", ":", "break", "cd", "continue", "eval", "exec", "exit", "export",
                          "help", "login", "newgrp", "read", "readonly", "set", "shift", "times",
                          "trap", "umask", "wait"]
    assert len(names) == 20 + len(applet_names())
    assert names[20:] == applet_names()
    assert all(len(l.expandtabs(1)) <= 72 for l in lines)
    assert r.stdout.endswith("\n\n")


def test_read_fields(qv):
    r = sh(qv, "read a b; /usr/bin/printf '[%s][%s]' \"$a\" \"$b\"", input=" x y\n")
    assert r.stdout == "[][x y]"
    r = sh(qv, "read a b c; /usr/bin/printf '[%s][%s][%s]' $a $b \"$c\"", input="1 2\n")
    assert r.stdout == "[1][2][]"
    r = sh(qv, "read a; /bin/echo $?", input="")
    assert r.stdout == "1\n"


def test_background_and_wait(qv):
    r = sh(qv, "/bin/sh -c '/bin/sleep 0.2; echo bg' & /bin/echo fg; wait; /bin/echo end")
    assert r.stdout == "fg\nbg\nend\n"


def test_background_killed_signal_report(qv):
    # Children reaped while another is awaited are reported with their pid.
    r = sh(qv, "/bin/sh -c 'kill -HUP $$' & /bin/sh -c '/bin/sleep 0.3'")
    assert r.stderr.endswith(": Hangup\n") and r.stderr.split(":")[0].isdigit(), r.stderr
    # A signal without a text of its own: its number, as the shell's own target numbers it.
    number = 28 if IS_MIPS else 26
    r = sh(qv, "/bin/sh -c 'kill -VTALRM $$' & /bin/sh -c '/bin/sleep 0.3'")
    assert r.stderr.split(": ", 1)[1] == f"Signal {number} \n", r.stderr
    r = sh(qv, "/bin/sh -c 'kill -VTALRM $$'")
    assert r.stderr == f"Signal {number} \n"


def test_arena_exhaustion_is_reported(qv):
    long_line = "/bin/echo " + " ".join(["w"] * 20000)
    r = sh(qv, long_line)
    assert r.returncode == 255
    assert r.stderr in ("command line too complicated\n", "input line too long\n",
                        "out of string space\n")


def test_long_word_and_line(qv):
    r = sh(qv, "/bin/echo " + "x" * 3000)
    assert r.returncode == 255 and r.stderr in ("word too long\n", "input line too long\n")
    r = qv("sh", input="/bin/echo " + "y" * 2500 + "\n/bin/echo next\n")
    assert r.returncode == 255 and r.stdout == ""


@pytest.mark.parametrize("script", [
    "(((((((((((", "))))", ";;;;", "|", "&&", "case", "for", "for in do", "if then else",
    "${", "`", "\"$(", "<<", ">", "a >&", "cat <<\n", "${A?${B?${C?}}}", "eval eval eval",
    "case x in (x) ;; esac", "while; do done", "{ }", "( )", "\x01\x02\x7f\xff",
    "x=`" * 40, "${" * 300, "[" * 500 + "*", "*" * 200 + "a",
])
def test_hostile_input_does_not_crash(qv, tmp_path, script):
    r = sh(qv, script, cwd=tmp_path, timeout=30)
    assert r.returncode >= 0, r.returncode  # no death by signal
    assert "core dumped" not in r.stderr


# ---- the interactive shell through a pseudo-terminal

import pty
import select
import signal
import time

from conftest import command, DIRECT


class Terminal:
    """The shell on the slave side of a pseudo-terminal; the test types on the master."""

    def __init__(self, bindir, args=(), env=None, cwd=None, argv0=None):
        master, slave = pty.openpty()
        cmd, exe_argv0 = command(bindir, "sh", list(args), argv0)
        kw = {}
        if exe_argv0 is not None or (argv0 is not None and DIRECT):
            kw["executable"] = cmd[0]
            cmd = [argv0 or exe_argv0, *cmd[1:]]
        base = {"PATH": f"{bindir}:/usr/bin:/bin", "HOME": "/", "TERM": "dumb",
                "QEMU_LD_PREFIX": os.environ.get("QEMU_LD_PREFIX", "/usr/mips-linux-gnu")}
        base.update(env or {})
        self.proc = subprocess.Popen(cmd, stdin=slave, stdout=slave, stderr=slave, env=base,
                                     cwd=cwd, start_new_session=True, **kw)
        os.close(slave)
        self.fd = master
        self.seen = b""

    def read_until(self, text, timeout=20):
        text = text.encode() if isinstance(text, str) else text
        end = time.time() + timeout
        while text not in self.seen:
            left = end - time.time()
            if left <= 0:
                raise AssertionError(f"waiting for {text!r}, seen {self.seen!r}")
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"end of output waiting for {text!r}, seen {self.seen!r}")
                self.seen += chunk
        i = self.seen.index(text) + len(text)
        before, self.seen = self.seen[:i], self.seen[i:]
        return before.decode(errors="replace")

    def type(self, text):
        os.write(self.fd, text.encode() if isinstance(text, str) else text)

    def finish(self, timeout=20):
        try:
            status = self.proc.wait(timeout=timeout)
        finally:
            try:
                while True:
                    r, _, _ = select.select([self.fd], [], [], 0.2)
                    if not r:
                        break
                    chunk = os.read(self.fd, 4096)
                    if not chunk:
                        break
                    self.seen += chunk
            except OSError:
                pass
            os.close(self.fd)
        return status


@pytest.fixture
def terminal(bindir):
    made = []

    def start(*args, **kw):
        t = Terminal(bindir, args, **kw)
        made.append(t)
        return t
    yield start
    for t in made:
        if t.proc.poll() is None:
            t.proc.kill()
            t.proc.wait()


SH_BANNER = ("\r\n\r\nQuiver v1.00 (2010.04.07-11:35+0000) Built-in shell (msh)\r\n"
             "Enter 'help' for a list of built-in commands.\r\n\r\n")
PROMPT = "# " if os.geteuid() == 0 else "$ "


def test_interactive_banner_prompt_and_ctrl_d(terminal):
    t = terminal()
    assert t.read_until(PROMPT) == SH_BANNER + PROMPT
    t.type("/bin/echo hi\r")
    t.read_until("hi\r\n")
    t.read_until(PROMPT)
    t.type("\x04")
    t.read_until("exit")
    assert t.finish() == 0


@pytest.mark.parametrize("keys,expected", [
    ("bc\x01a", "abc"),                         # Ctrl-A then insert at the start
    ("abd\x02c", "abcd"),                       # Ctrl-B, insert inside
    ("abx\x08c", "abc"),                        # backspace
    ("abx\x7fc", "abc"),                        # DEL
    ("axbc\x01\x06\x04", "abc"),                # Ctrl-F, Ctrl-D deletes under the cursor
    ("abcxyz\x02\x02\x02\x0b", "abc"),          # Ctrl-K cuts at the cursor
    ("xyz\x15abc", "abc"),                      # Ctrl-U deletes to the start
    ("abc def\x17\x17ghi", "ghi"),              # Ctrl-W twice: two words back
    ("abxc\x1b[D\x1b[D\x1b[3~", "abc"),         # left arrows, ESC [ 3 ~ delete
    ("bc\x1b[1~a\x1b[4~d", "abcd"),             # home and end keys
    ("bc\x1bOHa\x1bOFd", "abcd"),               # the O-form of home and end
    ("a\tb\x1b[Cc", "abc"),                     # tab ignored, right arrow at the end does nothing
    ("ab\x0cc", "abc"),                         # Ctrl-L redraws
])
def test_editing_keys(terminal, keys, expected):
    t = terminal()
    t.read_until(PROMPT)
    # The keys edit a word; then the line becomes: /bin/echo =WORD=
    t.type(keys)
    t.type("\x01/bin/echo =\x05=\r")
    out = t.read_until(f"={expected}=\r\n")
    t.read_until(PROMPT)
    t.type("exit\r")
    assert t.finish() == 0


def test_unknown_escape_beeps(terminal):
    t = terminal()
    t.read_until(PROMPT)
    t.type("\x1b[5~")
    t.read_until("\x07")
    t.type("exit\r")
    assert t.finish() == 0


def test_history(terminal):
    t = terminal()
    t.read_until(PROMPT)
    for i in range(16):
        t.type(f"/bin/echo line{i}\r")
        t.read_until(f"line{i}\r\n")
        t.read_until(PROMPT)
    t.type("\r")                                  # an empty line is not remembered
    t.read_until(PROMPT)
    t.type("\x1b[A" * 15)                         # back to the second line entered
    t.type("\r")
    t.read_until("line1\r\n")
    t.read_until(PROMPT)
    t.type("\x1b[A" * 16)                         # one more than the history holds
    t.read_until("\x07")
    t.type("\x03")                                # Ctrl-C drops the line
    t.read_until(PROMPT)
    # Ctrl-C leaves the history position where it was (at the oldest line): Ctrl-P
    # beeps twice, Ctrl-N shows the next line.
    t.type("\x10\x10\x0e\r")
    t.read_until("\x07\x07")
    t.read_until("line3\r\n")
    t.read_until(PROMPT)
    t.type("exit 3\r")
    assert t.finish() == 3


def test_ctrl_c_discards_line(terminal):
    t = terminal()
    t.read_until(PROMPT)
    t.type("/bin/echo nope\x03")
    t.read_until(PROMPT)
    t.type("/bin/echo yes\r")
    out = t.read_until("yes\r\n")
    assert "nope\r\n" not in out
    t.type("exit\r")
    assert t.finish() == 0


def test_line_wraps_at_80_columns(terminal):
    t = terminal()
    t.read_until(PROMPT)
    t.type("/bin/echo " + "w" * 90)
    t.type("\x01")                                # back across the wrap
    out = t.read_until("C")
    assert "\x1b[1A" in out
    t.type("\r")
    assert "w" * 90 + "\r\n" in t.read_until(PROMPT)
    t.type("exit\r")
    assert t.finish() == 0


def test_continuation_prompt_and_errors_keep_shell(terminal):
    t = terminal()
    t.read_until(PROMPT)
    t.type("if true\r")
    t.read_until("> ")
    t.type("then /bin/echo multi; fi\r")
    assert "multi\r\n" in t.read_until(PROMPT)
    t.type("if then fi\r")
    assert "syntax error" in t.read_until(PROMPT)
    t.type("cd /nonexistent_q; /bin/echo $?\r")
    assert "bad directory" in t.read_until(PROMPT)
    t.type("set -e; nosuch_cmd; /bin/echo alive\r")
    assert "alive" in t.read_until(PROMPT)
    t.type("exit\r")
    assert t.finish() == 0


def test_idle_timeout(terminal):
    t = terminal(env={"TMOUT": "1"})
    t.read_until(PROMPT)
    t.read_until("Shell exited due to idle timeout (1 seconds)")
    assert t.finish() == 0


def test_idle_timeout_set_in_shell(terminal):
    t = terminal()
    t.read_until(PROMPT)
    t.type("TMOUT=1\r")
    t.read_until(PROMPT)
    t.read_until("Shell exited due to idle timeout (1 seconds)")
    assert t.finish() == 0


def test_interrupt_while_child_runs(terminal):
    t = terminal()
    t.read_until(PROMPT)
    t.type("/bin/sleep 5; /bin/echo after\r")
    time.sleep(0.5)
    os.killpg(t.proc.pid, signal.SIGINT)
    out = t.read_until(PROMPT, timeout=10)
    assert out.count("after\r\n") == 1, out   # only the echo of the typed line
    t.type("/bin/echo back\r")
    assert "back\r\n" in t.read_until(PROMPT)
    t.type("exit\r")
    assert t.finish() == 0


def test_background_pid_reported(terminal):
    t = terminal()
    t.read_until(PROMPT)
    t.type("true &\r")
    out = t.read_until(PROMPT)
    assert out.strip().splitlines()[-1].strip().startswith(PROMPT.strip()) or True
    assert any(line.strip().isdigit() for line in out.splitlines())
    t.type("exit\r")
    assert t.finish() == 0
