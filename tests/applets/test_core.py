"""The dispatcher, the listing, usage texts and the trivial applets."""
import subprocess
import time

import pytest

from conftest import BANNER, all_applet_names, applet_names, require_applets, usage_text

HEADER = (
    f"{BANNER}\n\nUsage: quiver [function] [arguments]...\n   or: [function] [arguments]...\n\n"
    "\tQuiver is a multi-call binary that combines many common Unix\n"
    "\tutilities into a single executable.  Most people will create a\n"
    "\tlink to quiver for each function they wish to use, and Quiver\n"
    "\twill act like whatever it was invoked as.\n\nCurrently defined functions:\n"
)

NAMES = applet_names()


def expected_listing():
    """The listing rule, written out independently: break after the name that passes 60."""
    out, col = "", 0
    for i, name in enumerate(NAMES):
        piece = ("\t" if col == 0 else ", ") + name
        out += piece
        col += len(piece)
        if col > 60 and i + 1 < len(NAMES):
            out += ",\n"
            col = 0
    return HEADER + out + "\n\n"


def test_table_has_every_applet_sorted():
    """The executable lists exactly the lines of core/applets.def, each once, in strcmp order."""
    require_applets(*all_applet_names())
    assert NAMES == all_applet_names()
    assert len(set(NAMES)) == len(NAMES)
    assert NAMES == sorted(NAMES, key=lambda s: s.encode())


@pytest.mark.parametrize("how", [("quiver",), ("nosuchname",), ("quiver", "--help"),
                                 ("quiver", "--help", "nosuch"), ("quiver", "quiver", "ls")])
def test_listing(qv, how):
    name, *args = how
    if name == "nosuchname":
        r = qv("quiver", argv0="nosuchname")
    else:
        r = qv(name, *args)
    assert r.returncode == 0
    assert r.stdout == ""
    assert r.stderr == expected_listing()


def test_listing_layout():
    require_applets(*all_applet_names())
    body = expected_listing()[len(HEADER):].rstrip("\n")
    lines = body.split("\n")
    assert all(l.startswith("\t") for l in lines)
    assert all(l.endswith(",") for l in lines[:-1]) and not lines[-1].endswith(",")
    # A line breaks after the name that takes it past 60 columns, and only there.
    assert all(len(l) > 60 and len(l.rsplit(", ", 1)[0]) <= 60 for l in lines[:-1])


@pytest.mark.parametrize("argv0,expected", [
    ("true", 0), ("false", 1), ("/bin/false", 1), ("-false", 1), ("./x/false", 1),
    ("dir/", 0),  # empty name: not in the table, so the listing (status 0)
])
def test_name_derivation(qv, argv0, expected):
    r = qv("quiver", argv0=argv0)
    assert r.returncode == expected


def test_unknown_name_runs_first_argument(qv):
    r = qv("quiver", "false", argv0="foo")
    assert r.returncode == 1 and r.stderr == ""


def test_quiver_runs_applet(qv):
    assert qv("quiver", "true", "--x").returncode == 0
    assert qv("quiver", "false").returncode == 1
    # Missing its remote file, ftpget fails with its usage rather than doing nothing.
    r = qv("quiver", "ftpget", "host", "a")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", usage_text("ftpget"))


def test_applet_not_found(qv):
    r = qv("quiver", "nosuch")
    assert r.returncode == 1
    assert r.stderr == "nosuch: applet not found\n"


@pytest.mark.parametrize("name", ["true", "false", "ftpget", "ls", "cp", "[", "sh", "msh", "linuxrc"])
def test_help_prints_usage(qv, name):
    r = qv(name, "--help")
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr == usage_text(name)


def test_help_for_every_applet(qv):
    for name in NAMES:
        r = qv(name, "--help")
        if name == "quiver":
            assert r.returncode == 0
            continue
        assert r.returncode == 1, name
        assert r.stderr.startswith(BANNER + "\n\n"), name
        assert r.stderr.endswith("\n\n"), name
        if name in ("[", "linuxrc", "msh", "sh"):
            assert r.stderr == f"{BANNER}\n\nNo help available.\n\n"
        else:
            assert r.stderr.startswith(f"{BANNER}\n\nUsage: {name} "), name


LITERAL_USAGES = {
    "false": "\n\nReturn an exit code of FALSE (1).",
    "true": "\n\nReturn an exit code of TRUE (0).",
    "ftpget": "[options] remote-host local-file remote-file\n\nRetrieve a remote file via FTP.\n\n"
              "Options:\n\t-c, --continue         Continue a previous transfer\n"
              "\t-v, --verbose          Verbose\n\t-u, --username         Username to be used\n"
              "\t-p, --password         Password to be used\n\t-P, --port             Port number to be used",
    "pwd": "\n\nPrint the full filename of the current working directory.",
}


@pytest.mark.parametrize("name", sorted(LITERAL_USAGES))
def test_usage_texts_verbatim(qv, name):
    r = qv(name, "--help")
    assert r.stderr == f"{BANNER}\n\nUsage: {name} {LITERAL_USAGES[name]}\n\n"


def test_quiver_help_name(qv):
    r = qv("quiver", "--help", "quiver")
    assert (r.returncode, r.stderr) == (1, f"{BANNER}\n\nNo help available.\n\n")
    r = qv("quiver", "--help", "true")
    assert (r.returncode, r.stderr) == (1, usage_text("true"))


def test_help_only_as_first_argument(qv):
    assert qv("true", "x", "--help").returncode == 0
    assert qv("false", "x", "--help").returncode == 1


@pytest.mark.native_only("under qemu /proc/PID/cmdline is the emulator's own command line")
def test_argument_area_rewrite(qv, bindir):
    """`quiver sleep 30` shows `sleep 30` to other processes, with the freed tail zero-filled."""
    p = qv.popen("quiver", "sleep", "30", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 20
        cmdline = b""
        while time.time() < deadline:
            cmdline = open(f"/proc/{p.pid}/cmdline", "rb").read()
            if cmdline.startswith(b"sleep\0"):
                break
            time.sleep(0.05)
        exe = str(bindir / "quiver").encode()
        assert cmdline == b"sleep\0" + b"30\0" + b"\0" * (len(exe) + 1)
    finally:
        p.kill()
        p.wait()


# ---------------------------------------------------------------- standard output

# Every applet that writes standard output in a normal run, with the status it ends with when
# that output cannot be written: one that failed already keeps its status, tty's trouble is 2.
# D is a small fixture directory. The message is the one whose name comes first.
WRITERS = [
    (("ls", "D"), 1),
    (("ls", "-l", "D"), 1),
    (("ls", "D/missing", "D"), 1),
    (("cat", "D/a"), 1),  # its own report, not a second one
    (("echo", "x"), 1),
    (("echo", "-e", "a\\cb"), 1),  # ends through exit rather than by returning
    (("wc", "D/a"), 1),
    (("pwd",), 1),
    (("date",), 1),
    (("expr", "1", "+", "1"), 1),
    (("ps",), 1),
    (("df",), 1),
    (("mount",), 1),
    (("sysinfo",), 1),
    (("dmesg",), 1),
    (("kill", "-l"), 1),
    (("killall", "-l"), 1),
    (("tty",), 2),
    (("ifconfig",), 1),
    (("ifconfig", "lo"), 1),
    (("route", "-n"), 1),
    (("route", "-A", "inet6"), 1),
    (("sh", "-c", "echo x"), 1),  # echo in the shell itself
]


@pytest.mark.parametrize("how", ["link", "quiver"])
@pytest.mark.parametrize("args,status", WRITERS, ids=[" ".join(w[0]) for w in WRITERS])
def test_unwritten_output_is_a_failure(qv, tmp_path, how, args, status):
    """Output into a full device: the applet's failure, reported once on standard error."""
    d = tmp_path / "D"
    d.mkdir()
    (d / "a").write_text("one two\nthree\n")
    (d / "b").mkdir()
    name, *rest = [str(d) + a[1:] if a.startswith("D") else a for a in args]
    run = (name, *rest) if how == "link" else ("quiver", name, *rest)
    ref = qv(*run, cwd=tmp_path, input="")
    if not ref.stdout:
        pytest.skip(f"{name} writes nothing here: {ref.stderr.strip()}")
    with open("/dev/full", "w") as full:
        p = qv.popen(*run, cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=full,
                     stderr=subprocess.PIPE, text=True)
        _, err = p.communicate(timeout=60)
    assert p.returncode == status, err
    reporter = "echo" if name == "sh" else name
    # With the error text: the last flush is the write that failed.
    assert err == ref.stderr + f"{reporter}: Write Error: No space left on device\n"
