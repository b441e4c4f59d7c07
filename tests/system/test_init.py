"""init as process 1 of PID and mount namespaces made by the test, never on the host.

Each system gets a tmpfs root of its own (see nsroot.py) and a pseudo-terminal as its
console. Inside a PID namespace the kernel turns init's reboot call into the end of the
namespace (SIGHUP for restart, SIGINT for halt and power-off), and kill(-1) reaches only
the namespace's processes. The programs init starts are applets of the executable under
test: `kill -l N` prints a signal name, which makes a distinct mark on the console.
"""
import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import DIRECT, EXE, TARGET, command, require_applets, root_libraries, usage_text
from ptyconsole import PtyConsole

pytestmark = pytest.mark.root

HERE = Path(__file__).resolve().parent
APPLETS = ["kill", "killall", "ps", "sysinfo", "top", "true", "false", "init", "reboot"]
BANNER = "init started:  Quiver v1.00 (2010.04.07-11:35+0000) multi-call binary"


def mark(n):
    """What `kill -l n` prints on the console."""
    return {1: "HUP", 2: "INT", 3: "QUIT", 4: "ILL", 6: "ABRT", 8: "FPE", 9: "KILL", 11: "SEGV",
            13: "PIPE", 14: "ALRM", 15: "TERM"}[n]


class System:
    def __init__(self, tmp_path, inittab=None, argv=None, env=None, files=None, as_child=False):
        require_applets(*APPLETS)
        if not DIRECT:
            pytest.skip(f"no binfmt handler for {TARGET}: init and what it starts run directly")
        self.tmp = tmp_path
        root = tmp_path / "root"
        root.mkdir()
        plan = {"applets": APPLETS, "argv": argv or ["init"], "env": env or {}, "files": files or {},
                "bind": {}, "as_child": as_child, "libraries": root_libraries()}
        if inittab is not None:
            self.inittab = tmp_path / "inittab"
            self.inittab.write_text(inittab)
            plan["bind"]["/etc/inittab"] = str(self.inittab)
        (tmp_path / "plan.json").write_text(json.dumps(plan))
        self.console = PtyConsole()
        slave = self.console.slave
        self.proc = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--mount", "--propagation", "private", sys.executable,
             str(HERE / "nsroot.py"), str(root), str(EXE), os.ttyname(slave),
             str(tmp_path / "plan.json")],
            stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
        self.console.start()
        self.started = time.monotonic()
        self.init_pid = None
        try:
            self.wait_for(BANNER)
        except BaseException:
            # Not handed to the fixture yet: end the system here, or it runs on for ever.
            self.close()
            raise

    def text(self):
        return self.console.output().replace("\r\n", "\n").replace("\r", "")

    def count(self, pattern):
        """Lines that are exactly a mark (upper-case word), else occurrences of the text."""
        text = self.text()
        if pattern.isalpha() and pattern.isupper():
            return text.split("\n").count(pattern)
        return text.count(pattern)

    def wait_for(self, pattern, timeout=15, count=1):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.count(pattern) >= count:
                return time.monotonic()
            if self.proc.poll() is not None:
                time.sleep(0.2)
                if self.count(pattern) >= count:
                    return time.monotonic()
                break
            time.sleep(0.05)
        raise AssertionError(f"{pattern!r} x{count} not seen; console:\n{self.text()}")

    def root_path(self, path):
        """A path inside the system's root, as the host reaches it."""
        return f"/proc/{self.host_pid()}/root{path}"

    def host_pid(self):
        """The host's pid of the namespace's process 1."""
        if self.init_pid is None:
            path = f"/proc/{self.proc.pid}/task/{self.proc.pid}/children"
            self.init_pid = int(Path(path).read_text().split()[0])
        return self.init_pid

    def signal(self, sig):
        os.kill(self.host_pid(), sig)

    def run_inside(self, *args, timeout=30):
        """Runs an applet inside the system (its root, PID and mount namespaces)."""
        return subprocess.run(["nsenter", "-t", str(self.host_pid()), "-p", "-m", "-r", "-w", *args],
                              capture_output=True, text=True, timeout=timeout, env={"PATH": "/bin:/sbin"})

    def type(self, data):
        self.console.type(data)

    def end_status(self, timeout=20):
        return self.proc.wait(timeout=timeout)

    def close(self):
        if self.proc.poll() is None:
            try:
                os.kill(self.host_pid(), signal.SIGKILL)
            except (OSError, IndexError, ValueError):
                self.proc.kill()
            self.proc.wait(timeout=20)
        self.console.close()


@pytest.fixture
def system(tmp_path):
    made = []

    def start(*args, **kw):
        s = System(tmp_path, *args, **kw)
        made.append(s)
        return s
    yield start
    for s in made:
        s.close()


def lines_of(text):
    return [l for l in text.split("\n") if l]


def test_start_up_order_and_bad_lines(system):
    s = system("\n".join([
        "# comment", "   ", "\t# indented comment",
        "::sysinit:/bin/kill -l 1",
        "no colons at all",
        "::wait:/bin/kill -l 2",
        "::respawn:",
        "::bogus:/bin/kill -l 9",
        "::once:/bin/kill -l 3",
        "  ::respawn:/bin/kill -l 4",
    ]) + "\n")
    s.wait_for("ILL", count=2)
    out = lines_of(s.text())
    assert out[0] == BANNER
    assert out[1:4] == ["Bad inittab entry: no colons at all", "Bad inittab entry: ::respawn:",
                        "Bad inittab entry: ::bogus:/bin/kill -l 9"]
    assert out[4:6] == ["HUP", "INT"]
    assert sorted(out[6:8]) == ["ILL", "QUIT"]
    assert "QUIT" not in out[8:]


def test_respawn_about_once_a_second(system):
    s = system("::respawn:/bin/kill -l 4\n")
    first = s.wait_for("ILL")
    fifth = s.wait_for("ILL", count=5)
    assert 3.0 < fifth - first < 7.0


def test_duplicate_entries_take_the_later_kind(system):
    # The same command on the same terminal twice: one entry, of the later kind (once).
    s = system("::respawn:/bin/kill -l 4\n/dev/console::once:/bin/kill -l 4\nconsole::once:/bin/kill -l 9\n")
    s.wait_for("KILL")
    time.sleep(2.5)
    assert s.count("ILL") == 1


@pytest.mark.parametrize("line,message", [
    ("::once:/bin/nosuch -x", "Bummer, could not run '/bin/nosuch': No such file or directory"),
    # Shell characters: run through /bin/sh -c "exec ...", which this root lacks.
    ("::once:/bin/kill -l 9 > /dev/null", "Bummer, could not run '/bin/sh': No such file or directory"),
    ("::once:/bin/kill -l 'x'", "Bummer, could not run '/bin/sh': No such file or directory"),
])
def test_program_that_cannot_run(system, line, message):
    s = system(line + "\n::once:/bin/kill -l 15\n")
    s.wait_for(message)
    s.wait_for("TERM")
    assert s.count("KILL") == 0


def test_askfirst_waits_for_enter(system):
    # The leading '-' runs the program as a login program: argument 0 "-kill", which the
    # dispatcher maps to kill.
    s = system("::askfirst:-/bin/kill -l 9\n")
    prompt = "\nPlease press Enter to activate this console. "
    s.wait_for(prompt.strip())
    time.sleep(1.5)
    assert s.count("KILL") == 0
    s.type(b"some text\n")
    s.wait_for("KILL")
    s.wait_for(prompt.strip(), count=2)
    time.sleep(1)
    assert s.count("KILL") == 1


def test_unusable_terminal_drops_entry(system):
    s = system("tty5::once:/bin/kill -l 9\n/dev/tty6::respawn:/bin/kill -l 4\n::once:/bin/kill -l 15\n")
    s.wait_for("TERM")
    time.sleep(1.5)
    assert s.count("KILL") == 0 and s.count("ILL") == 0


def test_reload_on_hangup_through_init_q(system):
    s = system("::respawn:/bin/kill -l 4\n")
    s.wait_for("ILL", count=2)
    s.inittab.write_text("::respawn:/bin/kill -l 8\n")
    r = s.run_inside("/bin/init", "-q")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    s.wait_for("FPE", count=3)
    after = s.text().split("\nFPE\n", 1)[1].split("\n")
    assert after.count("ILL") <= 1  # at most the run that was already under way


def test_ctrl_alt_del(system):
    s = system("::ctrlaltdel:/bin/kill -l 14\n::once:/bin/kill -l 15\n")
    s.wait_for("TERM")
    time.sleep(1.2)
    s.signal(signal.SIGINT)
    s.wait_for("ALRM")
    # The entry ran and is gone: a second Ctrl-Alt-Del does nothing, init keeps running.
    s.signal(signal.SIGINT)
    time.sleep(1.5)
    assert s.count("ALRM") == 1 and s.proc.poll() is None


SHUTDOWN = ["The system is going down NOW !!", "Sending SIGTERM to all processes.",
            "Sending SIGKILL to all processes."]


def shutdown_tail(s, last):
    times = [s.wait_for(m) for m in SHUTDOWN + [last]]
    return times


@pytest.mark.parametrize("how,last,status", [
    (signal.SIGUSR1, "The system is halted. Press Reset or turn off power", -signal.SIGINT),
    (signal.SIGUSR2, "The system is halted. Press Reset or turn off power", -signal.SIGINT),
    (signal.SIGTERM, "Please stand by while rebooting the system.", -signal.SIGHUP),
])
def test_shutdown_sequences(system, how, last, status):
    s = system("::shutdown:/bin/kill -l 13\n::respawn:/bin/kill -l 4\n::shutdown:/bin/kill -l 6\n"
               "::once:/bin/kill -l 15\n")
    s.wait_for("TERM")
    time.sleep(1)
    s.signal(how)
    times = shutdown_tail(s, last)
    ended = time.monotonic()
    assert s.end_status() == status
    ended = time.monotonic()
    # A respawned run already under way may print its mark anywhere before SIGTERM.
    out = [l for l in lines_of(s.text()) if l != "ILL"]
    start = out.index("PIPE")
    assert out[start:start + 2] == ["PIPE", "ABRT"]
    assert out[start + 2:] == SHUTDOWN + [last]
    assert 0.8 < times[2] - times[1] < 3 and 0.8 < times[3] - times[2] < 3
    # Two seconds after the last message, the reboot call ends the namespace.
    assert 1.5 < ended - times[3] < 6


def assert_signalled(r):
    """reboot ended well: init's shutdown sends SIGTERM to every process, so to reboot as
    well when it has not ended by then."""
    assert r.returncode in (0, -signal.SIGTERM) and r.stderr == "", (r.returncode, r.stderr)


def test_reboot_applet_with_delay(system):
    s = system("::shutdown:/bin/kill -l 13\n::respawn:/bin/kill -l 4\n")
    time.sleep(1)
    start = time.monotonic()
    assert_signalled(s.run_inside("/sbin/reboot", "-d", "2"))
    assert time.monotonic() - start >= 2
    s.wait_for("Please stand by while rebooting the system.")
    assert s.end_status() == -signal.SIGHUP
    assert s.text().index("PIPE") < s.text().index(SHUTDOWN[0])


def test_default_run_list_without_inittab(system):
    s = system(None)
    s.wait_for("Bummer, could not run '/etc/init.d/rcS': No such file or directory")
    s.wait_for("Please press Enter to activate this console.")
    s.type(b"\n")
    s.wait_for("Bummer, could not run '/bin/sh': No such file or directory")
    s.wait_for("Please press Enter to activate this console.", count=2)
    s.signal(signal.SIGTERM)
    s.wait_for("Please stand by while rebooting the system.")
    assert s.end_status() == -signal.SIGHUP
    out = s.text()
    # The two shutdown entries: umount before swapoff (neither exists in this root).
    umount = out.index("Bummer, could not run '/bin/umount': No such file or directory")
    swapoff = out.index("Bummer, could not run '/sbin/swapoff': No such file or directory")
    assert umount < swapoff < out.index(SHUTDOWN[0])
    # Only the console's askfirst entry: /dev/tty2 to /dev/tty4 do not exist here.
    assert out.count("Please press Enter") == 2


def test_restart_on_hangup_during_start_up(system):
    # SIGHUP while a sysinit entry runs: shut down and replace init by the restart entry.
    s = system("::restart:/bin/sysinfo\n::sysinit:/bin/top\n::respawn:/bin/kill -l 4\n")
    time.sleep(1.5)
    s.signal(signal.SIGHUP)
    s.wait_for(SHUTDOWN[2])
    s.wait_for("Number of processes: ")
    assert s.count("ILL") == 0
    assert s.end_status() == 0


def test_single_user_mode(system):
    s = system("::respawn:/bin/kill -l 4\n", argv=["init", "single"])
    s.wait_for("Bummer, could not run '/bin/sh': No such file or directory", count=2)
    assert s.count("ILL") == 0


@pytest.mark.native_only("under qemu the kernel shows the emulator's own argument area, which the "
                         "emulated init cannot overwrite")
def test_processes_show_init(system):
    s = system("::once:/bin/ps\n", argv=["init", "extra", "words"])
    s.wait_for("/bin/ps")
    first = [l for l in lines_of(s.text()) if re.match(r"^\s+1 ", l)]
    assert first and first[0].split()[-1] == "init" and "extra" not in first[0]


def test_stop_and_continue(system):
    s = system("::respawn:/bin/kill -l 4\n")
    s.wait_for("ILL", count=2)
    s.signal(signal.SIGTSTP)
    time.sleep(0.5)
    stopped = s.count("ILL")
    time.sleep(2.5)
    assert s.count("ILL") == stopped
    s.signal(signal.SIGCONT)
    s.wait_for("ILL", count=stopped + 2)


@pytest.mark.parametrize("console", ["/dev/nosuch", "/dev/console"])
def test_console_from_environment_falls_back(system, console):
    s = system("::askfirst:/bin/kill -l 9\n", env={"CONSOLE": console})
    s.wait_for("Please press Enter to activate this console.")


def test_null_console_drops_askfirst(system):
    # Programs on the console then write to /dev/null; init's own messages still go to
    # /dev/console.
    s = system("::askfirst:/bin/kill -l 9\n::once:/bin/kill -l 15\n::once:/bin/nosuch\n",
               env={"console": "/dev/null"})
    s.wait_for("Bummer, could not run '/bin/nosuch': No such file or directory")
    time.sleep(1.5)
    assert "Please press Enter" not in s.text() and s.count("TERM") == 0


def test_long_line_is_read_in_pieces(system):
    # 255 characters make the first piece (a valid entry; kill ignores the unknown name),
    # the rest is a line of its own.
    first = "::once:/bin/kill -l 15 "
    s = system(first + "y" * (255 - len(first)) + "z" * 20 + "\n")
    s.wait_for("TERM")
    s.wait_for("Bad inittab entry: " + "z" * 20)


def test_terminal_that_vanishes(system, tmp_path):
    # The terminal exists when the list is built; once it is gone, every start reports it
    # and the respawn entry is tried again about once a second.
    s = system("tty7::respawn:/bin/kill -l 4\n", files={"/dev/tty7": ""})
    deadline = time.monotonic() + 10
    while "ILL" not in Path(s.root_path("/dev/tty7")).read_text() and time.monotonic() < deadline:
        time.sleep(0.1)
    os.unlink(s.root_path("/dev/tty7"))
    s.wait_for("device '/dev/tty7' does not exist.", count=2)


def test_linuxrc_not_process_1(system):
    # Started as linuxrc, init runs even though it is not process 1, and reboot finds it
    # by that name when no process is called init.
    s = system("::respawn:/bin/kill -l 4\n", argv=["linuxrc"], as_child=True)
    s.wait_for("ILL", count=2)
    assert_signalled(s.run_inside("/sbin/reboot"))
    s.wait_for("Please stand by while rebooting the system.")
    assert s.end_status() == -signal.SIGHUP


def test_init_outside_process_1_prints_usage(qv):
    r = qv("init")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", usage_text("init"))


@pytest.mark.parametrize("args,name", [(["reboot"], "reboot"), (["reboot", "-d", "1"], "reboot"),
                                       (["reboot", "-dabc"], "reboot"), (["reboot", "-d", "-5"], "reboot")])
def test_no_init_to_signal(qv, args, name):
    # A PID namespace with its own /proc and no init or linuxrc process in it.
    cmd, _ = command(qv.bindir, args[0], args[1:])
    start = time.monotonic()
    r = subprocess.run(["unshare", "--pid", "--fork", "--kill-child", "--mount", "--mount-proc", *cmd],
                       capture_output=True, text=True, env=qv.env(), timeout=30)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"{name}: no process killed\n")
    if args[1:] == ["-d", "1"]:
        assert time.monotonic() - start >= 1
