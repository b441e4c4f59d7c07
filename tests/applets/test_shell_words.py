"""Word expansion as scripts see it. Most words (plain text, quotes without backslashes or
backquotes, $NAME, ${NAME} and the one-character parameters) are read straight from their
text; with QUIVER_STACK_WORDS set every word goes through the shell's input stack instead.
Each case runs both ways and must give the same status, output and error output, which
are also given here; a seeded run of generated words compares the two ways at random."""
import random

import pytest

# (label, script, status, output, error output); `show` prints its arguments as <a><b> #2.
# A case whose script starts an applet as a program (sh, cat, wc) re-executes the executable.
CASES = [
    ('plain and quoted',
     'a="p q"; show $a "$a" ${a}x "${a}" \'$a\' x"$a"y',
     0, '<p><q><p q><p><qx><p q><$a><xp qy> #8\n', ''),
    ('empty values',
     'e=; show $e "$e" ${e} x${e} "" \'\' $e$e "$e$e"',
     0, '<><x><><><> #5\n', ''),
    ('splitting at the separators',
     'v="  lead  mid\ttab trail  "; show $v; show "$v"',
     0, '<lead><mid><tab><trail> #4\n<  lead  mid\ttab trail  > #1\n', ''),
    ('a separator set of its own',
     'IFS=:; v=a:b::c; show $v x:y "$v"; IFS=" :"; show $v " a b "',
     0, '<a><b><c><x><y><a:b::c> #6\n<a><b><c>< a b > #4\n', ''),
    ('separators are letters',
     'IFS=x; v=axbxc; show $v axb "$v"',
     0, '<a><b><c><a><b><axbxc> #6\n', ''),
    ('a quote in the separators',
     'IFS=\'"\'; v=a\\"b; show $v "x" a"b"c',
     0, '<a><b><x><abc> #4\n', ''),
    ('values keep quotes, dollars and backslashes',
     'v=\'"$x\\ `y`\'; show $v "$v"',
     0, '<"$x\\><`y`><"$x\\ `y`> #3\n', ''),
    ('patterns from values',
     'cd $T; v="*.c"; w=\'[a]b\'; show $v "$v" $w "$w" \'*.c\' *.c',
     0, '<x.c><y.c><*.c><ab><[a]b><*.c><x.c><y.c> #8\n', ''),
    ('a pattern that matches nothing',
     'cd $T; v="*.none"; show $v',
     0, '<*.none> #1\n', ''),
    ('dollar as a plain character',
     'show $ "$" a$ $% "$%" $"x" x$\'y\'',
     0, '<$><$><a$><$%><$%><$x><x$y> #7\n', ''),
    ('special parameters',
     'set -- a "b c"; false; show $# "$?" ${#} $1 "$2" ${2} $3x "${1}"',
     0, '<2><1><2><a><b c><b><c><x><a> #9\n', ''),
    ('star and at with one parameter',
     'set -- "p q"; show $* "$*" $@ "$@" ${1}',
     0, '<p><q><p q><p><q><p q><p><q> #8\n', ''),
    ('star and at with several',
     'set -- a "b c" d; show $* "$*" $@ "$@"',
     0, '<a><b><c><d><a b c d><a><b><c><d><a b c d> #10\n', ''),
    ('star and at with none',
     'set --; show $* "$*" $@ "$@" x$*y',
     0, '<><><xy> #3\n', ''),
    ('positional beyond nine',
     'set -- 1 2 3 4 5 6 7 8 9 10 11; show $10 ${10} ${11} ${12}x',
     0, '<10><10><11><x> #4\n', ''),
    ('assignments keep their value whole',
     'v="a  b"; x=$v; show "$x"; y=pre$v"q"; show "$y"',
     0, '<a  b> #1\n<prea  bq> #1\n', ''),
    ('an assignment made of a value',
     'v="k=a  b"; show $v; w="1 k=a  b c"; show $w',
     0, '<k=a><b> #2\n<1><k=a><b><c> #4\n', ''),
    pytest.param('assignment before a command',
     'v="a b"; x=$v sh -c \'echo "[$x]"\'',
     0, '[a b]\n', '', marks=pytest.mark.reexec),
    ('case on values',
     'for v in abc "a b" "*" ""; do case $v in a*) echo "a:$v";; "*") echo star;; "") echo empty;; *) echo "other:$v";; esac; done',
     0, 'a:abc\na:a b\nstar\nempty\n', ''),
    ('case patterns from values',
     'p="a*"; q=\'[ab]c\'; for v in abc bc x; do case $v in $q) echo "q:$v";; $p) echo "p:$v";; *) echo "none:$v";; esac; done',
     0, 'p:abc\nq:bc\nnone:x\n', ''),
    ('for over values',
     'l="x y  z"; for i in $l "$l" ${l}; do echo "<$i>"; done',
     0, '<x>\n<y>\n<z>\n<x y  z>\n<x>\n<y>\n<z>\n', ''),
    pytest.param('redirection words',
     'f=$T/out; echo hi >$f; echo again >>"$f"; cat $f',
     0, 'hi\nagain\n', '', marks=pytest.mark.reexec),
    pytest.param('long values',
     'v=0123456789; v=$v$v$v$v$v$v$v$v$v$v; v=$v$v$v$v$v$v$v$v$v$v; w=$v$v; echo $w | wc -c',
     0, '   2001\n', '', marks=pytest.mark.reexec),
    ('a word too long',
     'v=0123456789; v=$v$v$v$v$v$v$v$v$v$v; v=$v$v$v$v$v$v$v$v$v$v; w=$v$v$v; echo x',
     255, '', 'word too long\n'),
    ('many parameters in one word',
     'a=1; show $a$a$a$a$a$a$a$a$a$a$a "$a$a$a$a$a$a$a$a$a$a"',
     0, '<11111111111><1111111111> #2\n', ''),
    ('operators and backquotes take the long way',
     'show ${u-dflt} "${u:-x}" `echo b q` "`echo c`" ${z=set} $z',
     0, '<dflt><x><b><q><c><set><set> #7\n', ''),
    ('backslashes in quotes',
     'v=x; show "a\\$v" "\\\\" "a\\b" "\\"q\\""',
     0, '<a$v><\\><a\\b><"q"> #4\n', ''),
    ('unterminated brace',
     'echo ${abc',
     255, '', 'no closing }\n'),
    ('a missing variable is created empty',
     'show "$nope" $nope; set | grep -c "^nope="',
     0, '<> #1\n1\n', ''),
    ('nounset',
     'set -u; v=1; echo $v; echo $undefined; echo not reached',
     255, '1\n', 'unset variable: undefined\n'),
    ('the dollar of a value is never expanded',
     'a=\'$b\'; b=B; show $a "$a" ${a}',
     0, '<$b><$b><$b> #3\n', ''),
    ('high bytes in values',
     'v=`printf "\\351t\\351"`; show "$v" $v',
     0, '<iti><iti> #2\n', ''),
    ('command substitutions',
     'a="p q"; show `echo $a` "`echo $a`" x`printf "1\\n\\n2\\n\\n"`y "`printf "1\\n\\n2\\n\\n"`" `printf ""` "`false`$?"',
     0, '<p><q><p q><x1><2y><1nn2nn><0> #7\n', ''),
    ('quotes and dollars in the command text',
     'a=A; show "`echo "$a" \'$a\'`" `echo \\$a` `echo a"b`"c"',
     0, '<A $a><$a><c> #3\n', 'no closing "\n'),
    ('substitution in an assignment and a case',
     'v=`printf "x  y\\n"`; show "$v"; case `echo ab` in a*) echo yes;; esac',
     0, '<x  y> #1\nyes\n', ''),
    # The substitution's child is started before the rest of the word is expanded.
    ('a substitution does not see variables the rest of its word creates',
     'show `set | grep -c "^zz="`$zz',
     0, '<0> #1\n', ''),
    # The command's words are read in place: export must not cut the tree's own text.
    ('export in a loop keeps its words',
     'for i in 1 2; do export A=x; A=$A$i; echo $A; done; export | grep -c "^export A$"',
     0, 'x1\nx2\n1\n', ''),
]


def run_both(qv, tmp_path, script):
    """Runs the script from a file, directly and through the stack; returns both results."""
    bin_dir = tmp_path / "bin"
    if not bin_dir.exists():
        bin_dir.mkdir()
        show = bin_dir / "show"
        show.write_text('#!/bin/sh\n/usr/bin/printf "<%s>" "$@"; echo " #$#"\n')
        show.chmod(0o755)
        for name in ("x.c", "y.c", "ab", "bc"):
            (tmp_path / name).write_text("")
    (tmp_path / "script").write_text(script + "\n")
    results = []
    for stack in (False, True):
        env = {"T": str(tmp_path), "PATH": f"{bin_dir}:{qv.bindir}:/usr/bin:/bin"}
        if stack:
            env["QUIVER_STACK_WORDS"] = "1"
        r = qv("sh", tmp_path / "script", env=env, cwd=tmp_path)
        results.append((r.returncode, r.stdout, r.stderr))
    return results


@pytest.mark.parametrize("label,script,status,out,err", CASES,
                         ids=[getattr(c, "values", c)[0] for c in CASES])
def test_words(qv, tmp_path, label, script, status, out, err):
    direct, stack = run_both(qv, tmp_path, script)
    assert direct == stack, label
    assert direct == (status, out, err), label


# Pieces of words, values and separator sets that the generated scripts combine.
PIECES = ["$a", "${a}", "$b", "${b}", "$e", "$1", "$2", "${1}", "$#", "$?", "$*", "$@", '"$@"',
          '"$*"', '"', "'", "$", "=", " ", "x", "y", "*", "?", "[a]", "[", ":", "-", '"$a"', "'$a'",
          "${x}y", "$x=", "q=", "${10}", "${a-d}", "\\$", "\\", "${a", "}", "$z", "${u_v}",
          "`echo hi`", '`printf "a\\n\\nb\\n\\n"`', '"`printf "x y\\n"`"', '`echo "$a"`',
          "`echo \\\\$a`", '`printf ""`', '"`echo \'q\'`"', '`echo a"b`"c', "`false`$?"]
VALUES = ["", "p q", " lead", "trail ", "a:b", '"', "'", "$a", "*", "a*", "x=y z", "\t", "ab",
          "[a]", "\\", "=", ":x:"]
SEPARATORS = [None, ":", " :", '"', "x", "=", "*"]


def quoted(s):
    return "'" + s.replace("'", "'\\''") + "'"


def generated_script(rng):
    lines = ["a=%s; b=%s; x=%s; u_v=%s" % tuple(quoted(rng.choice(VALUES)) for _ in range(4)),
             "set -- " + " ".join(quoted(rng.choice(VALUES)) for _ in range(rng.randint(0, 3)))]
    ifs = rng.choice(SEPARATORS)
    if ifs is not None:
        lines.append("IFS=" + quoted(ifs))
    for _ in range(3):
        word = "".join(rng.choice(PIECES) for _ in range(rng.randint(1, 4)))
        if "$$" in word:  # the shell's process number differs between the runs
            word = word.replace("$$", "$ $")
        lines += [f'show {word}', f'v={word}; show "$v"', f'case {word} in *) echo c;; esac']
    return "\n".join(lines)


@pytest.mark.parametrize("seed", range(40))
def test_generated_words(qv, tmp_path, seed):
    script = generated_script(random.Random(seed))
    direct, stack = run_both(qv, tmp_path, script)
    assert direct == stack, script
