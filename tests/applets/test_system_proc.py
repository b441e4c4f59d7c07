"""Process tools: ps, kill, killall, top and sysinfo, against real processes of the test."""
import ctypes
import datetime
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import IS_MIPS, WORD_BITS, command, usage_text

# The platform's signal numbers, written out independently of the code under test.
MIPS_SIGNALS = dict(zip(
    "EXIT HUP INT QUIT ILL ABRT FPE KILL SEGV PIPE ALRM TERM USR1 USR2 CHLD CONT STOP TSTP TTIN "
    "TTOU TRAP IOT EMT BUS SYS URG IO POLL CLD XCPU XFSZ VTALRM PROF PWR WINCH".split(),
    [0, 1, 2, 3, 4, 6, 8, 9, 11, 13, 14, 15, 16, 17, 18, 25, 23, 24, 26, 27, 5, 6, 7, 10, 12, 21,
     22, 22, 18, 30, 31, 28, 29, 19, 20]))
# The host is x86-64: its numbers come from Python's own signal module. Both ARM targets
# have the same ones (the kernel's generic numbering); the MIPS ones have their own.
X86_64_SIGNALS = {name: (0 if name == "EXIT" else int(getattr(signal, "SIG" + name)))
                  for name in MIPS_SIGNALS if name != "EMT"}
SIGNALS = MIPS_SIGNALS if IS_MIPS else X86_64_SIGNALS


def expected_listing():
    names = list(SIGNALS.items())[1:]
    out, column = "", 0
    for number in range(1, 128):
        name = next((n for n, v in names if v == number), None)
        if name is None:
            continue
        piece = "%2d) %-16s" % (number, "SIG" + name)
        out += piece
        column += len(piece)
        if column > 60:
            out += "\n"
            column = 0
    return out + "\n"


def test_kill_list_all(qv):
    r = qv("kill", "-l", check=0)
    assert r.stdout == expected_listing()
    lines = r.stdout.rstrip("\n").split("\n")
    assert all(len(re.findall(r"\d+\) ", l)) == 4 for l in lines[:-1])
    assert r.stdout.count(") SIG") == (31 if IS_MIPS else 30)


@pytest.mark.parametrize("args,out", [
    (["9"], "KILL\n"), (["TERM"], f"{SIGNALS['TERM']}\n"), (["SIGTERM"], f"{SIGNALS['TERM']}\n"),
    (["sigterm"], f"{SIGNALS['TERM']}\n"), (["0"], "EXIT\n"), (["EXIT"], ""),
    (["6"], "ABRT\n"), (["IOT"], f"{SIGNALS['ABRT']}\n"), (["CLD"], f"{SIGNALS['CHLD']}\n"),
    (["USR1", "15", "nosuch", "200", "9x"], f"{SIGNALS['USR1']}\nTERM\n"),
    (["SIGEXIT"], ""),
])
def test_kill_list_conversions(qv, args, out):
    r = qv("kill", "-l", *args, check=0)
    assert r.stdout == out and r.stderr == ""


def test_emt_exists_only_where_the_platform_has_it(qv):
    r = qv("kill", "-l", "EMT", check=0)
    assert r.stdout == ("7\n" if IS_MIPS else "")


@pytest.fixture
def sleeper():
    procs = []

    def start(*argv, executable="/bin/sleep", **kw):
        p = subprocess.Popen(list(argv) or ["sleep", "60"], executable=executable, **kw)
        procs.append(p)
        time.sleep(0.05)
        return p
    yield start
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.wait()


@pytest.mark.parametrize("sig,name", [("-9", "KILL"), ("-KILL", "KILL"), ("-kill", "KILL"),
                                      ("-SIGKILL", "KILL"), (None, "TERM"), ("-USR1", "USR1"),
                                      ("-HUP", "HUP")])
def test_kill_sends_signal(qv, sleeper, sig, name):
    p = sleeper()
    args = [sig, str(p.pid)] if sig else [str(p.pid)]
    r = qv("kill", *args, check=0)
    assert r.stderr == ""
    assert p.wait(timeout=10) == -getattr(signal, "SIG" + name)


@pytest.mark.parametrize("form", ["0x%x", "0X%X", "0%o", "%d"])
def test_kill_pid_bases(qv, sleeper, form):
    p = sleeper()
    qv("kill", "-9", form % p.pid, check=0)
    assert p.wait(timeout=10) == -signal.SIGKILL


def test_kill_zero_tests_existence(qv, sleeper):
    p = sleeper()
    qv("kill", "-0", str(p.pid), check=0)
    assert p.poll() is None
    p.kill()
    p.wait()
    r = qv("kill", "-0", str(p.pid), str(p.pid))
    assert r.returncode == 2
    assert r.stderr == f"kill: Could not kill pid '{p.pid}': No such process\n" * 2


@pytest.mark.parametrize("args,message", [
    (["-9x", "1"], "kill: bad signal name '9x'\n"),
    (["-200", "1"], "kill: bad signal name '200'\n"),
    (["-nosuch", "1"], "kill: bad signal name 'nosuch'\n"),
    (["-SIG", "1"], "kill: bad signal name 'SIG'\n"),
    (["-0", "abc"], "kill: Bad PID 'abc'\n"),
    (["-0", "--", "1"], "kill: Bad PID '--'\n"),
    (["-0", "-5"], "kill: Bad PID '-5'\n"),
    (["abc"], "kill: Bad PID 'abc'\n"),
    # Beyond a pid's range: never wrapped round onto a real process such as 1.
    (["-0", "4294967297"], "kill: Bad PID '4294967297'\n"),
    (["-0", "0x100000001"], "kill: Bad PID '0x100000001'\n"),
])
def test_kill_errors(qv, args, message):
    r = qv("kill", *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", message)


@pytest.mark.parametrize("name", ["kill", "killall"])
def test_kill_usage(qv, name):
    r = qv(name)
    assert (r.returncode, r.stderr) == (1, usage_text(name))


@pytest.fixture
def named(tmp_path, sleeper):
    """Starts a copy of sleep whose short name (the file name) is the one given."""
    def start(name, *argv):
        exe = tmp_path / name
        if not exe.exists():
            shutil.copy("/bin/sleep", exe)
        return sleeper(*(argv or (name, "60")), executable=str(exe))
    return start


def test_killall_by_name(qv, named):
    a, b = named("qvsleepa%d" % os.getpid()), named("qvsleepa%d" % os.getpid())
    other = named("qvsleepb%d" % os.getpid())
    r = qv("killall", "-USR1", "qvsleepa%d" % os.getpid(), check=0)
    assert r.stderr == ""
    assert a.wait(timeout=10) == b.wait(timeout=10) == -signal.SIGUSR1
    assert other.poll() is None


def test_killall_default_is_term_and_quiet_takes_signal(qv, named):
    a = named("qvsleepc%d" % os.getpid())
    qv("killall", "qvsleepc%d" % os.getpid(), check=0)
    assert a.wait(timeout=10) == -signal.SIGTERM
    b = named("qvsleepd%d" % os.getpid())
    qv("killall", "-q", "-9", "qvsleepd%d" % os.getpid(), check=0)
    assert b.wait(timeout=10) == -signal.SIGKILL


@pytest.mark.parametrize("args,status,message", [
    (["-q", "qvnosuchproc"], 1, ""),
    (["-q", "-0", "qvnosuchproc", "qvnosuch2"], 2, ""),
    (["qvnosuchproc"], 1, "killall: qvnosuchproc: no process killed\n"),
    (["-0", "qvnosuchproc", "qvnosuch2"], 2,
     "killall: qvnosuchproc: no process killed\nkillall: qvnosuch2: no process killed\n"),
    (["-bogus", "x"], 1, "killall: bad signal name 'bogus'\n"),
])
def test_killall_failures(qv, args, status, message):
    r = qv("killall", *args)
    assert (r.returncode, r.stdout, r.stderr) == (status, "", message)


def test_killall_never_signals_itself(qv):
    # Signal 0 keeps this safe next to other test runs using the same name. As root, in a PID
    # namespace of its own: a killall of a test running beside it, found and ended before
    # the signal, would be reported as "Could not kill pid".
    cmd, _ = command(qv.bindir, "killall", ["-0", "killall"])
    if os.geteuid() == 0:
        cmd = ["unshare", "--pid", "--fork", "--kill-child", "--mount", "--mount-proc", *cmd]
    r = subprocess.run(cmd, capture_output=True, text=True, env=qv.env(), timeout=30)
    assert (r.returncode, r.stderr) == (0, "")


@pytest.mark.reexec
@pytest.mark.parametrize("script,name", [
    ("cat /proc/self/comm", "cat"),
    # Named as it starts: looked at until then, a hundred times at most.
    ("sleep 30 & n=0; while [ `cat /proc/$!/comm` != sleep ] && [ $n -lt 100 ]; do n=`expr $n + 1`; done; "
     "cat /proc/$!/comm; kill $!", "sleep"),
])
def test_an_applet_the_shell_starts_is_known_by_its_name(qv, script, name):
    """The shell starts an applet through /proc/self/exe, which the kernel names "exe":
    killall, top and the kernel's own messages know the process by its short name."""
    r = qv("sh", "-c", script)
    assert (r.returncode, r.stdout) == (0, name + "\n")


def set_name(name):
    libc = ctypes.CDLL(None)
    libc.prctl(15, ctypes.c_char_p(name), 0, 0, 0)


@pytest.mark.parametrize("name", [b"q) (w", b"q\nw x", b"a\x1b[2Jz", b"\xff\xfe)", b"(x y)"])
def test_killall_names_with_any_bytes(qv, name, sleeper):
    code = f"import ctypes,time; ctypes.CDLL(None).prctl(15, {name!r}, 0, 0, 0); time.sleep(60)"
    p = sleeper("python3", "-c", code, executable=sys.executable)
    time.sleep(0.5)
    with open(f"/proc/{p.pid}/comm", "rb") as f:
        assert f.read() == name + b"\n"
    cmd, _ = command(qv.bindir, "killall", ["-KILL", name.decode("latin-1")])
    r = subprocess.run([c.encode("latin-1") if isinstance(c, str) else c for c in cmd],
                       capture_output=True, env=qv.env())
    assert r.returncode == 0, r.stderr
    assert p.wait(timeout=10) == -signal.SIGKILL


# ps ---------------------------------------------------------------------------------------

PS_LINE = re.compile(rb"^ *(\d+) (.{8}) (.{6}) (.)(.)(.) (.*)$")


def ps_lines(qv):
    r = qv("ps", text=False)
    assert r.returncode == 0 and r.stderr == b""
    lines = r.stdout.split(b"\n")
    assert lines[0] == b"  PID  Uid     VmSize Stat Command"
    assert lines[-1] == b""
    out = {}
    for line in lines[1:-1]:
        assert len(line) <= 79, line
        m = PS_LINE.match(line)
        assert m, line
        out[int(m.group(1))] = m
    return out


def test_ps_lists_a_process(qv, sleeper):
    p = sleeper("sleep", "61")
    m = ps_lines(qv)[p.pid]
    assert m.group(2) == b"root    "
    assert int(m.group(3)) > 0 and m.group(4) == b"S" and m.group(5) == b" "
    assert m.group(7) == b"sleep 61 "


def test_ps_kernel_thread(qv):
    m = ps_lines(qv)[2]
    assert m.group(3) == b"      " and m.group(5) == b"W"
    assert m.group(7) == b"[kthreadd]"


@pytest.mark.parametrize("uid,shown", [(54321, b"54321   "), (0, b"root    ")])
def test_ps_owner(qv, sleeper, uid, shown):
    p = sleeper("sleep", "62", preexec_fn=lambda: os.setuid(uid))
    assert ps_lines(qv)[p.pid].group(2) == shown


@pytest.mark.parametrize("nice,flag", [(5, b"N"), (-5, b"<"), (0, b" ")])
def test_ps_nice_flag(qv, sleeper, nice, flag):
    p = sleeper("sleep", "63", preexec_fn=lambda: os.nice(nice))
    assert ps_lines(qv)[p.pid].group(6) == flag


def test_ps_cuts_at_line_width(qv, sleeper):
    p = sleeper("x" * 200, "64")
    r = qv("ps", text=False)
    line = next(l for l in r.stdout.split(b"\n") if l.startswith(b"%5d " % p.pid))
    assert len(line) == 79 and line.endswith(b"x" * 20)


def test_ps_command_line_with_any_bytes(qv, sleeper):
    p = sleeper(b"\x01odd\targ\x1b[1m\xff\n", "65")
    assert ps_lines(qv)[p.pid].group(7) == b" odd arg [1m\xff  65 "


def parent_of(pid):
    try:
        stat = Path(f"/proc/{pid}/stat").read_bytes()
    except OSError:
        return None
    return int(stat.rsplit(b")", 1)[1].split()[1])


def test_ps_short_name_with_any_bytes(qv, sleeper):
    # A process without a command line shows its short name; a zombie has none.
    code = ("import ctypes,os,time\n"
            "ctypes.CDLL(None).prctl(15, b'z\\nq) (\\x1b', 0, 0, 0)\n"
            "os._exit(0) if os.fork() == 0 else time.sleep(60)")
    p = sleeper("python3", "-c", code, executable=sys.executable)
    time.sleep(0.5)
    lines = ps_lines(qv)
    # Only the sleeper's own: a suite running beside this one has its zombies too.
    zombie = [m for pid, m in lines.items() if m.group(7).startswith(b"[z") and parent_of(pid) == p.pid]
    assert len(zombie) == 1
    m = zombie[0]
    assert m.group(4) == b"Z" and m.group(5) == b" "
    assert m.group(7) == b"[z q) ( ]"


@pytest.mark.parametrize("name,shown", [
    ("sshd", b"sshd"), ("telnetd", b"telnetd"), ("httpd", b"httpd"), ("httpd-extra", b"httpd-extra"),
    ("snmpd", b"snmpd"), ("cwmpd", b"cwmpd"), ("omcid", b"omcid"), ("consoled", b"consoled"),
])
def test_ps_masked_daemons(qv, named, name, shown):
    p = named(name, name, "-p", "secret", "66")
    assert ps_lines(qv)[p.pid].group(7) == shown


@pytest.mark.parametrize("argv0,shown", [
    ("pppd -p secret more", b"pppd -p ****** more 67 "),
    ("pppd -p", b"pppd -p ** "),
    ("pppd -pX", b"pppd -pX 67 "),
    ("pppd user x", b"pppd user x 67 "),
])
def test_ps_masks_pppd_password(qv, named, argv0, shown):
    p = named("pppd", argv0, "67")
    assert ps_lines(qv)[p.pid].group(7) == shown


def test_ps_masks_only_visible_part(qv, named):
    p = named("pppd", "pppd " + "y" * 40 + " -p secretsecret", "68")
    line = ps_lines(qv)[p.pid].group(0)
    assert len(line) == 79 and line.endswith(b"-p ****")


@pytest.fixture
def churn():
    """Processes that keep starting and exiting while the tools scan."""
    p = subprocess.Popen(["/bin/sh", "-c", "while :; do /bin/true & /bin/true & wait; done"])
    yield
    p.kill()
    p.wait()


def test_ps_copes_with_vanishing_processes(qv, churn):
    for _ in range(20):
        ps_lines(qv)


def test_top_copes_with_vanishing_processes(qv, churn):
    out, err, _ = top_screens(qv, 1, "-d", "1")
    screens = out.split("\33[H\33[J")
    assert err == "" and len(screens) >= 2
    for screen in screens[1:]:
        check_screen(screen)


@pytest.mark.parametrize("args", [["ps"], ["sysinfo"], ["kill", "-l"]])
def test_write_failure_is_reported_in_status(qv, args):
    cmd, _ = command(qv.bindir, args[0], args[1:])
    with open("/dev/full", "w") as full:
        r = subprocess.run(cmd, stdout=full, stderr=subprocess.PIPE, env=qv.env())
    assert r.returncode == 1


# sysinfo ----------------------------------------------------------------------------------

def sysinfo_in(qv, boottime_offset=0, env=None):
    cmd, _ = command(qv.bindir, "sysinfo", [])
    r = subprocess.run(["unshare", "--time", "--boottime", str(int(boottime_offset)), *cmd],
                       capture_output=True, text=True, env=qv.env(env))
    assert r.returncode == 0 and r.stderr == ""
    return r.stdout


def uptime():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


@pytest.mark.root
@pytest.mark.parametrize("seconds,shown", [
    (90061, "1 day,  1:01, "), (86700, "1 day, 5 min, "), (7200, " 2:00, "), (30, "0 min, "),
    (3 * 86400 + 600, "3 days, 10 min, "), (36000 + 180, "10:03, "),
])
def test_sysinfo_uptime(qv, seconds, shown):
    # Twenty seconds into the minute, so that the second ticking over cannot change it.
    out = sysinfo_in(qv, seconds + 20 - uptime())
    line = out.split("\n")[1]
    assert line.endswith("  up " + shown), line


@pytest.mark.root
@pytest.mark.parametrize("hour,shown,suffix", [(0, "12", "am"), (13, " 1", "pm"), (12, "12", "pm"),
                                               (11, "11", "am"), (23, "11", "pm")])
def test_sysinfo_clock(qv, hour, shown, suffix):
    for _ in range(3):
        now = datetime.datetime.now(datetime.timezone.utc)
        offset = now.hour - hour
        tz = f"QQQ{'+' if offset >= 0 else '-'}{abs(offset)}"
        out = sysinfo_in(qv, env={"TZ": tz})
        minute = datetime.datetime.now(datetime.timezone.utc).minute
        if minute == now.minute:
            break
    assert out.split("\n")[1].startswith(f" {shown}:{minute:02d}{suffix}  up ")


def test_sysinfo_report(qv):
    r = qv("sysinfo", check=0)
    lines = r.stdout.split("\n")
    assert re.fullmatch(r"Number of processes: \d+", lines[0])
    assert re.fullmatch(r"load average: 1 min:\d+\.\d\d, 5 min:\d+\.\d\d, 15 min:\d+\.\d\d", lines[2])
    assert lines[3] == "%6s%13s%13s%13s%13s%13s" % ("", "total", "used", "free", "shared", "buffers")
    mem = lines[4].split()
    assert mem[0] == "Mem:" and len(lines[4]) == 6 + 5 * 13
    swap, both = lines[5].split(), lines[6].split()
    assert swap[0] == "Swap:" and both[0] == "Total:"
    if WORD_BITS == 64:
        # For a 32-bit process qemu cuts the byte counts to 32 bits, so on a large host used
        # and free no longer add up to the total there; the layout above is still checked.
        assert int(mem[2]) + int(mem[3]) == int(mem[1])
        assert int(both[1]) == int(mem[1]) + int(swap[1])
        assert int(both[3]) == int(mem[3]) + int(swap[3])
    assert lines[7:] == [""]


@pytest.mark.native_only("qemu cuts sysinfo's memory counts to 32 bits instead of raising "
                         "mem_unit as a 32-bit kernel does")
def test_sysinfo_memory_in_kib(qv):
    mem = qv("sysinfo", check=0).stdout.split("\n")[4].split()
    with open("/proc/meminfo") as f:
        total = int(re.search(r"MemTotal:\s+(\d+)", f.read()).group(1))
    assert int(mem[1]) == total


# top --------------------------------------------------------------------------------------

TOP_ROW = re.compile(r"^ *(\d+) (.{8}) (...)  ( {0,6}\d{1,7}|[ \d]{6}M) ([ \d]{5}) ([ \d]\d)\.(\d) "
                     r"([ \d]\d)\.(\d) (.*)$")


def top_screens(qv, count, *args, wrap=None):
    """top's output once `count` screens have come (each is written at once, the next only
    after the delay: a quiet 0.3 s after the last one began), or after a minute; then top is
    ended. A slow emulated start on a busy machine takes as long as it takes."""
    cmd, _ = command(qv.bindir, "top", list(args))
    if wrap:
        cmd = [*wrap, *cmd]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=qv.env())
    out, deadline = b"", time.monotonic() + 60
    while time.monotonic() < deadline:
        if select.select([p.stdout], [], [], 0.3)[0]:
            data = os.read(p.stdout.fileno(), 65536)
            if not data:
                break
            out += data
        elif out.count(b"\33[H\33[J") >= count:
            break
    p.kill()
    rest, err = p.communicate()
    return (out + rest).decode("latin-1"), err.decode(), p.returncode


def check_screen(screen):
    lines = screen.split("\n")
    assert re.fullmatch(r"Mem: \d+K used, \d+K free, \d+K shrd, \d+K buff, \d+K cached", lines[0])
    assert re.fullmatch(r"Load average: \d+\.\d\d, \d+\.\d\d, \d+\.\d\d    "
                        r"\(State: S=sleeping R=running, W=waiting\)", lines[1])
    assert lines[2] == ""
    assert lines[3] == "\33[7m  PID USER     STATUS   RSS  PPID %CPU %MEM COMMAND\33[0m"
    rows = lines[4:-1]
    assert lines[-1] == ""
    for row in rows:
        assert TOP_ROW.match(row), row
    return lines, rows


def test_top_screens(qv, sleeper):
    # A busy process whose short name holds an escape sequence and a newline.
    code = "import ctypes; ctypes.CDLL(None).prctl(15, b'bu\\x1b[Jsy\\nx', 0, 0, 0)\nwhile True: pass"
    # Both favoured by the scheduler where they may be (root), so that the tests running
    # beside them on a small machine take neither the busy loop's share nor top's time.
    root = os.geteuid() == 0
    favour = (lambda: os.setpriority(os.PRIO_PROCESS, 0, -20)) if root else None
    busy = sleeper("python3", "-c", code, executable=sys.executable, preexec_fn=favour)
    out, err, _ = top_screens(qv, 2, "-d", "2", wrap=["/usr/bin/nice", "-n", "-20"] if root else None)
    screens = out.split("\33[H\33[J")
    assert screens[0] == "" and err == ""
    # First screen after about a second, the next about two seconds later.
    assert len(screens) == 3, screens
    for screen in screens[1:]:
        _, rows = check_screen(screen)
        assert len(rows) == 20
        cpu = [float(TOP_ROW.match(r).group(6) + "." + TOP_ROW.match(r).group(7)) for r in rows]
        assert cpu == sorted(cpu, reverse=True)
        mine = [r for r in rows if int(r[:5]) == busy.pid]
        assert mine and float(TOP_ROW.match(mine[0]).group(6) + "." + TOP_ROW.match(mine[0]).group(7)) > 50
        assert TOP_ROW.match(mine[0]).group(10) == "bu [Jsy x"


@pytest.mark.root
def test_top_older_meminfo_and_few_processes(qv, tmp_path):
    # A PID namespace of its own with only a handful of processes, and an older-form
    # meminfo (byte counts) bound over the real one in a private mount namespace.
    (tmp_path / "meminfo").write_text(
        "        total:    used:    free:  shared: buffers:  cached:\n"
        "Mem:  16777216 8388608 8388608 1048576 2097152 3145728\n"
        "Swap:        0        0        0\nMemTotal:        16384 kB\n")
    cmd, _ = command(qv.bindir, "top", ["-d", "1"])
    script = f"/bin/mount --bind {tmp_path}/meminfo /proc/meminfo && exec " + " ".join(cmd)
    p = subprocess.Popen(["unshare", "--pid", "--fork", "--kill-child", "--mount", "--mount-proc", "/bin/sh", "-c", script],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=qv.env())
    # The first screen is whole when the second begins (a second later); a slow emulated
    # start may take a while before the first.
    out, deadline = b"", time.monotonic() + 30
    while out.count(b"\33[H\33[J") < 2 and time.monotonic() < deadline:
        if select.select([p.stdout], [], [], 0.2)[0]:
            data = os.read(p.stdout.fileno(), 65536)
            if not data:
                break
            out += data
    p.kill()
    rest, err = p.communicate()
    out += rest
    screens = out.decode().split("\33[H\33[J")
    assert len(screens) >= 2, (out, err)
    lines, rows = check_screen(screens[1])
    assert lines[0] == "Mem: 8192K used, 8192K free, 1024K shrd, 2048K buff, 3072K cached"
    assert len(rows) == 1 and rows[0].endswith(" top") and int(rows[0][:5]) == 1


@pytest.mark.root
@pytest.mark.parametrize("content,message", [
    ("", "top: failed to read 'loadavg'\n"),
    ("1.0 2.0\n", "top: failed to read 'loadavg'\n"),
])
def test_top_bad_loadavg(qv, tmp_path, content, message):
    (tmp_path / "loadavg").write_text(content)
    cmd, _ = command(qv.bindir, "top", [])
    script = f"/bin/mount --bind {tmp_path}/loadavg /proc/loadavg && exec " + " ".join(cmd)
    r = subprocess.run(["unshare", "--mount", "/bin/sh", "-c", script], capture_output=True, text=True,
                       env=qv.env(), timeout=20)
    assert (r.returncode, r.stderr) == (1, message)


def test_top_usage(qv):
    r = qv("top", "-x")
    assert r.returncode == 1 and r.stderr.endswith(usage_text("top"))
