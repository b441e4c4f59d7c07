"""syslogd, logread, klogd and logger, run for real inside namespaces the test makes.

Every daemon runs in a LogSystem (logns.py): private mount, IPC, PID, UTS and network
namespaces with a tmpfs root, host name router.lan, tmpfs on /var/log and /var/run. The
test sends datagrams to the namespace's /var/log/log through /proc/HOLDER/root, builds
and inspects the namespace's shared memory after entering its IPC namespace for a
moment, and listens for forwarded messages on loopback inside its network namespace.
The kernel calls of klogd (the kernel log) and the semaphore operations of the ring's
users are handed to the test by a seccomp user-notification filter where a test needs
to answer or interrupt them: klogd never reads the host's kernel log.
"""
import ctypes
import errno
import fcntl
import os
import platform
import random
import re
import select
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import BYTE_ORDER, usage_text
from logns import CLONE_NEWIPC, CLONE_NEWNET, LogSystem
from mountns import can_build

pytestmark = pytest.mark.root

RING_KEY = 0x414E4547
STARTED = "CRV7000  started: Quiver v1.00 (2010.04.07-11:35+0000)"
LINE = re.compile(r"^([A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d) router (\S+) (.*?)(\d+)$", re.S)
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
libc.shmdt.argtypes = [ctypes.c_void_p]
IPC_CREAT, IPC_RMID, GETVAL = 0o1000, 0, 12


@pytest.fixture
def ns(tmp_path):
    reason = can_build()
    if reason:
        pytest.skip(reason)
    system = LogSystem(tmp_path)
    yield system
    system.close()


def wait_for(predicate, timeout=20, what="condition", interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


def lines_of(data):
    """Lines of log output (bytes); only a newline ends one, whatever bytes a text holds."""
    text = data.decode("latin-1")
    return text[:-1].split("\n") if text.endswith("\n") else text.split("\n") if text else []


def log_lines(ns, path="/var/log/messages"):
    p = ns.path(path)
    return lines_of(p.read_bytes()) if p.exists() else []


def listening(ns):
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        try:
            s.connect(str(ns.path("/var/log/log")))
        except OSError:
            return False
    return True


def start(ns, *args, **kw):
    """syslogd -n ARGS, returned once it listens (and, with a ring, once it is there)."""
    daemon = ns.popen("syslogd", "-n", *args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    # A socket file can be a killed daemon's: listening means a connection is taken.
    wait_for(lambda: listening(ns) or daemon.popen.poll() is not None, what="the log socket")
    if any(a.startswith("-C") for a in args):
        wait_for(lambda: STARTED.encode() in ring_text(ns), what="the ring")
    return daemon


def wait_file_start(ns, path="/var/log/messages"):
    wait_for(lambda: any(STARTED in l for l in log_lines(ns, path)), what="the start message")


def send(ns, *datagrams):
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        for d in datagrams:
            s.sendto(d, str(ns.path("/var/log/log")))


def parse(line):
    """Time stamp, label, text and count of a log line."""
    m = LINE.match(line)
    assert m, line
    stamp, label, rest, count = m.groups()
    pad = " " * (max(0, 3 - len(count)) + 1)  # the separator and the padding of "%3i"
    assert rest.endswith(pad), line
    return stamp, label, rest[:-len(pad)], count


def sent_lines(ns, count, path="/var/log/messages"):
    """The lines after the start message once there are count of them."""
    def ready():
        lines = log_lines(ns, path)
        return lines[1:] if len(lines) >= count + 1 else None
    return wait_for(ready, what=f"{count} lines")


def logread(ns, *args, check=0):
    return ns.run("logread", *args, check=check, text=False)


def ring_text(ns):
    """What logread prints now (b"" while there is no ring)."""
    return ns.run("logread", text=False).stdout


def ring_texts(ns):
    return [parse(l)[2] for l in lines_of(ring_text(ns))]


def follow_from_here(ns, follower_output):
    """Sends markers until a just-started logread -f shows one: from then on it sees all."""
    def seen():
        send(ns, b"<13>marker")
        time.sleep(0.2)
        return b"marker" in follower_output()
    wait_for(seen, what="the follower")


def ring_bytes(size, pieces):
    data = bytearray(b"-" * size)
    for offset, piece in pieces.items():
        data[offset:offset + len(piece)] = piece
    return bytes(data)


# ---------------------------------------------------------------- IPC of the namespace

class Ipc:
    def __init__(self, ns):
        self.ns = ns

    def sysvipc(self, kind):
        """Rows of /proc/sysvipc/KIND inside as dicts."""
        text = self.ns.run("cat", f"/proc/sysvipc/{kind}", check=0).stdout.splitlines()
        heads = text[0].split()
        return [dict(zip(heads, row.split())) for row in text[1:]]

    def semvals(self):
        with self.ns.entered(CLONE_NEWIPC):
            semid = libc.semget(RING_KEY, 0, 0)
            assert semid >= 0, os.strerror(ctypes.get_errno())
            return [libc.semctl(semid, i, GETVAL) for i in (0, 1)]

    def craft(self, segment_size, size, head, tail, data, mode=0o644):
        """A ring as a writer would leave it: header, data, and the semaphore set."""
        with self.ns.entered(CLONE_NEWIPC):
            shmid = libc.shmget(RING_KEY, segment_size, IPC_CREAT | mode)
            assert shmid >= 0, os.strerror(ctypes.get_errno())
            addr = libc.shmat(shmid, None, 0)
            # The header is in the byte order of the executable's machine.
            blob = struct.pack(BYTE_ORDER + "iii", size, head, tail) + data
            ctypes.memmove(addr, blob, len(blob))
            libc.shmdt(addr)
            assert libc.semget(RING_KEY, 2, IPC_CREAT | 0o666) >= 0


# ---------------------------------------------------------------- kernel calls through the test

AUDIT_ARCH_X86_64 = 0xC000003E
RET_KILL, RET_NOTIFY, RET_ALLOW = 0x80000000, 0x7FC00000, 0x7FFF0000
NOTIF_RECV, NOTIF_SEND = 0xC0502100, 0xC0182101
FLAG_CONTINUE = 1
SEMOP, SEMTIMEDOP, SYSLOG = 65, 220, 103
NEEDS_X86 = pytest.mark.skipif(platform.machine() != "x86_64",
                               reason="the seccomp filter is written for x86-64 hosts")


def _bpf(code, k, jt=0, jf=0):
    return struct.pack("HBBI", code, jt, jf, k)


def seccomp_filter(numbers):
    """Hands the calls in numbers to the listener; allows the rest; kills other ABIs."""
    n = len(numbers)
    notify, kill = 5 + n, 6 + n  # after the checks, the allow, notify and kill returns
    prog = [_bpf(0x20, 4), _bpf(0x15, AUDIT_ARCH_X86_64, 0, kill - 2), _bpf(0x20, 0),
            _bpf(0x35, 0x40000000, kill - 4, 0)]
    for i, nr in enumerate(numbers):
        prog.append(_bpf(0x15, nr, notify - (4 + i) - 1, 0))
    prog += [_bpf(0x06, RET_ALLOW), _bpf(0x06, RET_NOTIFY), _bpf(0x06, RET_KILL)]
    return b"".join(prog)


class SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]


class Caught:
    """A command started inside with some of its system calls handed to the test."""

    def __init__(self, ns, numbers, name, *args):
        program = seccomp_filter(numbers)
        buf = ctypes.create_string_buffer(program, len(program))
        fprog = SockFprog(len(program) // 8, ctypes.cast(buf, ctypes.c_void_p))
        parent, child = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)

        def guard():
            if libc.prctl(38, 1, 0, 0, 0) != 0:
                raise OSError(ctypes.get_errno(), "no_new_privs")
            fd = libc.syscall(317, 1, 8, ctypes.byref(fprog))
            if fd < 0:
                raise OSError(ctypes.get_errno(), "seccomp")
            socket.send_fds(child, [b"L"], [fd])
            os.close(fd)

        self.proc = ns.popen(name, *args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=guard)
        child.close()
        _, fds, _, _ = socket.recv_fds(parent, 16, 1)
        parent.close()
        self.listener = fds[0]

    def next_call(self, timeout=20):
        """(id, pid, nr, args) of the next caught call, or None once the command is gone."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.popen.poll() is not None:
                return None
            ready, _, _ = select.select([self.listener], [], [], 0.05)
            if not ready:
                continue
            buf = bytearray(80)
            try:
                fcntl.ioctl(self.listener, NOTIF_RECV, buf, True)
            except OSError:
                continue
            ident, pid, _flags, nr = struct.unpack_from("QIIi", buf, 0)
            return ident, pid, nr, struct.unpack_from("6Q", buf, 32)
        raise TimeoutError("no call")

    def answer(self, ident, val=0, error=0, cont=False):
        try:
            fcntl.ioctl(self.listener, NOTIF_SEND,
                        struct.pack("QqiI", ident, val, error, FLAG_CONTINUE if cont else 0))
        except OSError:
            pass

    def close(self):
        os.close(self.listener)


def sembufs(pid, args):
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        mem.seek(args[1])
        raw = mem.read(6 * args[2])
    return [struct.unpack_from("Hhh", raw, 6 * i)[:2] for i in range(args[2])]


# ---------------------------------------------------------------- syslogd: lines

def test_line_format_labels_and_escapes(ns):
    daemon = start(ns)
    wait_file_start(ns)
    (ns.path("/var/run/syslogd.pid")).write_text("1\n")
    cases = [
        (b"<13>hello", "user.notice", "hello"),
        (b"no priority", "user.notice", "no priority"),
        (b"<2000>too big", "user.notice", "too big"),
        (b"<99999999999999999999>huge", "user.notice", "huge"),
        (b"<156>local3 warning", "local3.warn", "local3 warning"),
        (b"<>zero keeps the label", "local3.warn", "zero keeps the label"),
        (b"<1016>no such facility", "<1016>", "no such facility"),
        (b"abc<5>def <6>later", "kern.notice", "abcdef <6>later"),
        (b"<14>cr\rtab\tnl\nesc\x1bend", "user.info", "cr^Mtab^Inl esc^[end"),
        (b"<14>del\x7f high \xe9\xff", "user.info", "del\x7f high \xe9\xff"),
        (b"<30>Dec  1 07:08:09 stamped", "daemon.info", "stamped"),
        (b"<30>Dec  1 07:08:0", "daemon.info", "Dec  1 07:08:0"),
        (b"<11>one\0<12>two\0", "user.err", "one"),
        (None, "user.warn", "two"),
        (b"<13", "user.notice", ""),
        (b"x", "user.notice", "x"),
    ]
    send(ns, *[c[0] for c in cases if c[0] is not None])
    lines = sent_lines(ns, len(cases))
    assert len(lines) == len(cases), lines
    for line, (_, label, text) in zip(lines, cases):
        stamp, got_label, got_text, count = parse(line)
        assert (got_label, got_text) == (label, text), line
        assert int(count) == len(stamp) + len("router") + len(label) + len(text) + 9
    assert lines[0][15:] == " router user.notice hello  46"
    assert parse(lines[10])[0] == "Dec  1 07:08:09"
    assert parse(lines[11])[0] != "Dec  1 07:08:0"

    assert daemon.stop() == 1
    assert log_lines(ns)[-1].endswith(" router syslog.emerg System log daemon exiting.  68")
    assert daemon.popen.stdout.read() == b"Exiting Syslogd!\n"
    assert not ns.path("/var/log/log").exists() and not ns.path("/var/run/syslogd.pid").exists()


def test_peer_and_own_clients(ns):
    start(ns)
    wait_file_start(ns)
    ns.path("/etc/passwd").write_text("root:x:0:0:root:/:/bin/sh\n")
    ns.path("/etc/nsswitch.conf").write_text("passwd: files\n")
    ns.run("/usr/bin/logger", "-u", "/var/log/log", "-t", "peer", "-p", "mail.err", "from util-linux",
           check=0)
    ns.run("/usr/bin/logger", "-u", "/var/log/log", "--rfc3164", "-t", "peer", "rfc 3164", check=0)
    ns.run("logger", "-t", "own", "-p", "local7.debug", "from", "quiver", check=0)
    ns.run("logger", "default tag", check=0)
    got = [parse(l)[1:3] for l in sent_lines(ns, 4)]
    assert got[0] == ("mail.err", "peer: from util-linux")
    assert got[1] == ("user.notice", "router peer: rfc 3164")  # this form carries the host name
    assert got[2] == ("local7.debug", "own: from quiver")
    assert got[3] == ("user.notice", "root: default tag")


@pytest.mark.parametrize("datagram,texts", [
    (b"", None),  # ignored; the daemon goes on
    (b"\0", [""]),
    (b"<13>" + b"A" * 1020, ["A" * 1020]),
    (b"B" * 3000, ["B" * 1024]),  # the socket delivers 1024 bytes
    (b"C" * 1024 + b"D" * 10, ["C" * 1024]),
    (b"\x01" * 600, ["^A" * 512, "^A" * 87]),  # a full line loses the character after it
    (b"E" * 1023 + b"\x02F", ["E" * 1023 + "^B"]),  # the pair is written whole, F is lost
])
def test_hostile_datagrams(ns, datagram, texts):
    daemon = start(ns)
    wait_file_start(ns)
    send(ns, datagram, b"<13>after")
    expected = (texts or []) + ["after"]
    lines = sent_lines(ns, len(expected))
    assert [parse(l)[2] for l in lines] == expected
    assert daemon.popen.poll() is None


def test_several_senders_flood_mixed_input(ns):
    start(ns)
    wait_file_start(ns)
    rng = random.Random(8)
    per_sender = 300

    def sender(n):
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            for i in range(per_sender):
                junk = bytes(rng.randrange(1, 256) for _ in range(rng.randrange(0, 40)))
                junk = junk.replace(b"\0", b"").replace(b"<", b"")
                s.sendto(b"<%d>s%d %d " % (rng.randrange(-5, 3000), n, i) + junk,
                         str(ns.path("/var/log/log")))

    threads = [threading.Thread(target=sender, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    lines = sent_lines(ns, 6 * per_sender)
    assert len(lines) == 6 * per_sender
    for line in lines:
        assert "\n" not in line and all(c >= " " for c in line if ord(c) < 0x80)


# ---------------------------------------------------------------- syslogd: options

def test_levels_and_forwarding(ns):
    with ns.entered(CLONE_NEWNET):
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind(("127.0.0.1", 1514))
    listener.settimeout(10)
    try:
        start(ns, "-R", "127.0.0.1:1514", "-L", "-l", "4", "-r", "6")
        wait_file_start(ns)
        assert listener.recv(2048) == b"<40> " + STARTED.encode()
        send(ns, b"<13>level five", b"<15>level seven", b"<11>level three",
             b"<11>Dec  1 07:08:09 stamp dropped")
        assert listener.recv(2048) == b"<13> level five"
        assert listener.recv(2048) == b"<11> level three"
        assert listener.recv(2048) == b"<11> stamp dropped"
        lines = sent_lines(ns, 2)
        assert [parse(l)[1:3] for l in lines] == [("user.err", "level three"),
                                                  ("user.err", "stamp dropped")]
    finally:
        listener.close()


def test_remote_only_and_defaults(ns):
    with ns.entered(CLONE_NEWNET):
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind(("127.0.0.1", 514))
    listener.settimeout(10)
    try:
        ns.path("/etc/hosts").write_text("127.0.0.1 localhost\n")
        ns.path("/etc/nsswitch.conf").write_text("hosts: files\n")
        daemon = start(ns, "-R", "localhost")
        assert listener.recv(2048) == b"<40> " + STARTED.encode()
        # Within the local level (7 by default) a message is forwarded whatever the remote one.
        send(ns, b"<15>debug", b"<11>" + b"x" * 1100)
        assert listener.recv(2048) == b"<15> debug"
        assert listener.recv(2048) == b"<11> " + b"x" * 1019
        assert daemon.stop() == 1
        assert listener.recv(2048) == b"<40> System log daemon exiting."
        assert not ns.path("/var/log/messages").exists()
    finally:
        listener.close()


def test_alternate_file_and_mark_lines(ns):
    daemon = start(ns, "-O", "/var/log/other", "-S")
    wait_file_start(ns, "/var/log/other")
    daemon.kill(signal.SIGALRM)
    wait_for(lambda: any("syslog.info -- MARK --" in l for l in log_lines(ns, "/var/log/other")),
             what="a MARK line")
    assert oct(os.stat(ns.path("/var/log/other")).st_mode & 0o777) == "0o600"
    assert oct(os.stat(ns.path("/var/log/log")).st_mode & 0o777) == "0o666"
    daemon.stop()

    daemon = start(ns, "-m", "0")
    wait_file_start(ns)
    daemon.kill(signal.SIGALRM)
    send(ns, b"after the alarm")
    assert [parse(l)[2] for l in sent_lines(ns, 1)] == ["after the alarm"]
    daemon.stop()


@pytest.mark.parametrize("args", [["-s", "1"], ["-b", "2"], ["-x"], ["-O"]])
def test_syslogd_usage(ns, args):
    r = ns.run("syslogd", "-n", *args)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.endswith(usage_text("syslogd"))
    assert not ns.path("/var/log/log").exists()


# ---------------------------------------------------------------- the ring and logread

def test_ring_holds_lines_and_segment_is_read_only_for_others(ns):
    ipc = Ipc(ns)
    assert logread(ns, check=1).stderr == b"logread: Can't find circular buffer: No such file or directory\n"
    daemon = start(ns, "-C")
    send(ns, b"<13>first", b"<14>second")
    out = wait_for(lambda: (lambda o: o if o.count(b"\n") == 3 else None)(ring_text(ns)))
    lines = lines_of(out)
    assert [parse(l)[2] for l in lines] == [STARTED, "first", "second"]
    assert not ns.path("/var/log/messages").exists()

    shm, = ipc.sysvipc("shm")
    sem, = ipc.sysvipc("sem")
    assert (int(shm["key"]), shm["perms"], shm["size"], shm["uid"]) == (RING_KEY, "644", "16384", "0")
    assert (int(sem["key"]), sem["nsems"]) == (RING_KEY, "2") and int(sem["perms"], 8) & 0o666 == 0o666
    # Anyone may read; a reader counts itself in and out.
    r = ns.run("logread", user=65534, check=0, text=False)
    assert r.stdout == out
    assert ipc.semvals() == [0, 0]

    assert daemon.stop() == 1
    assert ipc.sysvipc("shm") == [] and ipc.sysvipc("sem") == []


def test_ring_size_option_and_stale_segment_replaced(ns):
    ipc = Ipc(ns)
    # Left behind writable by all: the daemon must not go on writing into it.
    ipc.craft(16384, 16384 - 16, 0, 7, b"forged\0", mode=0o666)
    daemon = start(ns, "-C")
    shm, = ipc.sysvipc("shm")
    assert (shm["perms"], shm["size"]) == ("644", "16384")
    assert b"forged" not in ring_text(ns)
    daemon.kill(signal.SIGKILL)
    daemon.wait()
    # A restart with another size replaces the segment left behind.
    for option, size in (("-C64", "65536"), ("-C3", "16384"), ("-C", "16384")):
        daemon = start(ns, option)
        assert ring_texts(ns) == [STARTED]
        assert ipc.sysvipc("shm")[0]["size"] == size
        daemon.stop()


def test_ring_kept_by_a_daemon_started_again_after_a_kill(ns):
    # init respawns a killed syslogd: what the ring held stays readable after the restart.
    daemon = start(ns, "-C")
    send(ns, b"<13>before the kill")
    wait_for(lambda: "before the kill" in ring_texts(ns))
    daemon.kill(signal.SIGKILL)
    daemon.wait()
    daemon = start(ns, "-C")
    wait_for(lambda: ring_texts(ns).count(STARTED) == 2, what="the second start line")
    send(ns, b"<13>after the restart")
    wait_for(lambda: "after the restart" in ring_texts(ns))
    assert ring_texts(ns) == [STARTED, "before the kill", STARTED, "after the restart"]
    daemon.stop()


@pytest.mark.parametrize("size, head, tail", [
    (16384 - 16, 16384, 0),        # head past the data area
    (16384 - 16, 0, -1),           # tail before it
    (999, 0, 0),                   # another size than the segment's
])
def test_ring_left_broken_is_started_empty(ns, size, head, tail):
    Ipc(ns).craft(16384, size, head, tail, b"left\0")
    daemon = start(ns, "-C")
    assert ring_texts(ns) == [STARTED]
    daemon.stop()


def test_ring_wraps_many_times_and_prints_whole_lines(ns):
    daemon = start(ns, "-C")
    # This sequence makes the head search end at the last byte of the data area several
    # times, each time with the rest of a split line at offset 0, and is read every 5 lines.
    rng = random.Random(2)
    sent = []
    for i in range(600):
        text = f"m{i:04d} " + "abcdefghij"[i % 10] * rng.choice([1, 3, 40, 200, 500, 900])
        sent.append(text)
        send(ns, b"<13>" + text.encode())
        if i % 5 == 4:
            texts = wait_for(lambda: (lambda t: t if t[-1] == sent[-1] else None)(ring_texts(ns)),
                             what=sent[-1])
            # A whole, contiguous run of the newest lines, the newest last.
            if texts[0] == STARTED:
                texts = texts[1:]
            assert texts == sent[len(sent) - len(texts):], texts[:2]
            assert sum(len(t) for t in texts) > 12000 or i < 100
    daemon.stop()


def test_mark_lines_during_a_ring_flood(ns):
    # Alarms arriving while the ring is being written must neither deadlock the daemon
    # (waiting for its own writer mark) nor lose lines.
    ipc = Ipc(ns)
    daemon = start(ns, "-C1024")
    sender = threading.Thread(target=lambda: send(ns, *[b"<13>n%d" % i for i in range(20000)]))
    sender.start()
    alarms = 0
    while sender.is_alive():
        daemon.kill(signal.SIGALRM)
        alarms += 1
        time.sleep(0.002)
    sender.join()
    send(ns, b"<13>last")
    texts = wait_for(lambda: (lambda t: t if t and t[-1] == "last" else None)(ring_texts(ns)),
                     what="the last line")
    assert [t for t in texts if t.startswith("n")] == ["n%d" % i for i in range(20000)]
    assert 0 < texts.count("-- MARK --") <= alarms
    assert ipc.semvals() == [0, 0]
    daemon.stop()


@pytest.mark.parametrize("name,size,head,tail,data,expected", [
    ("empty", 64, 0, 0, b"", b"<empty syslog>\n"),
    ("empty after wrapping", 64, 20, 20, b"", b"<empty syslog>\n"),
    ("partial", 64, 0, 8, b"ab\n\0cd\n\0", b"ab\ncd\n"),
    ("up to the last byte", 64, 0, 63, b"x" * 61 + b"\n\0", b"x" * 61 + b"\n"),
    ("wrapped", 64, 40, 8,
     ring_bytes(64, {40: b"ab\n\0", 44: b"0123456789abcdefg\n\0", 63: b"\0", 0: b"cd\n\0ef\n\0"}),
     b"ab\n0123456789abcdefg\ncd\nef\n"),
    ("split line", 64, 50, 4, ring_bytes(64, {50: b"ij\n\0", 54: b"123456789\0", 0: b"kl\n\0"}),
     b"ij\n123456789kl\n"),
    ("no terminator", 64, 0, 10, b"-" * 64, b"-" * 64),
    ("offsets outside", 64, 70, -3, b"zz\0", b"<empty syslog>\n"),
    ("larger than its segment", 9000, 0, 3, b"zz\0", b"<empty syslog>\n"),
])
def test_logread_fill_states(ns, name, size, head, tail, data, expected):
    Ipc(ns).craft(size + 16 if size < 4096 else 4096, size, head, tail, data)
    assert logread(ns).stdout == expected


@pytest.mark.parametrize("args", [["-x"], ["-f", "-f"], ["x"], ["-ff"]])
def test_logread_usage(ns, args):
    r = logread(ns, *args, check=1)
    assert r.stdout == b"" and r.stderr.decode().endswith(usage_text("logread"))


def test_logread_follow_prints_new_lines_and_ends_on_sigint(ns):
    daemon = start(ns, "-C")
    send(ns, b"<13>before")
    wait_for(lambda: b"before" in ring_text(ns))
    follower = ns.popen("logread", "-f", stdout=subprocess.PIPE)
    os.set_blocking(follower.popen.stdout.fileno(), False)
    got = b""

    def output():
        nonlocal got
        got += follower.popen.stdout.read() or b""
        return got
    follow_from_here(ns, output)
    assert b"before" not in got and b"CRV7000" not in got
    send(ns, b"<13>after one", b"<13>after two")
    wait_for(lambda: output().endswith(b"\n") and b"after two" in got, timeout=10, what="followed lines")
    texts = [parse(l)[2] for l in lines_of(got)]
    assert set(texts[:-2]) == {"marker"} and texts[-2:] == ["after one", "after two"]
    follower.kill(signal.SIGINT)
    assert follower.wait() == 0
    daemon.stop()


@NEEDS_X86
def test_follower_killed_inside_reader_section_leaves_ring_usable(ns):
    ipc = Ipc(ns)
    daemon = start(ns, "-C")
    follower = Caught(ns, [SEMOP, SEMTIMEDOP], "logread", "-f")
    try:
        while True:
            call = follower.next_call()
            assert call is not None, "logread ended"
            ident, pid, _nr, args = call
            if sembufs(pid, args) == [(0, -1)]:  # about to count itself out
                assert ipc.semvals() == [1, 0]
                os.kill(pid, signal.SIGKILL)
                break
            follower.answer(ident, cont=True)
        follower.proc.wait()
    finally:
        follower.close()
    assert ipc.semvals() == [0, 0]
    send(ns, b"<13>still logging")
    wait_for(lambda: b"still logging" in ring_text(ns))
    daemon.stop()


@NEEDS_X86
def test_writer_killed_while_appending_and_restarted(ns):
    ipc = Ipc(ns)
    writer = Caught(ns, [SEMOP, SEMTIMEDOP], "syslogd", "-n", "-C")
    try:
        marks = 0
        while True:
            call = writer.next_call()
            assert call is not None, "syslogd ended"
            ident, pid, _nr, args = call
            if sembufs(pid, args) == [(1, -1)]:  # done appending: the mark is still up
                marks += 1
                assert ipc.semvals() == [0, 1]
                os.kill(pid, signal.SIGKILL)
                break
            writer.answer(ident, cont=True)
        writer.proc.wait()
    finally:
        writer.close()
    assert marks == 1 and ipc.semvals() == [0, 0]
    # Killed: the segment, its lines and the set stay; the next daemon takes them over.
    shmid = ipc.sysvipc("shm")[0]["shmid"]
    daemon = start(ns, "-C")
    send(ns, b"<13>after restart")
    wait_for(lambda: b"after restart" in ring_text(ns))
    assert ring_texts(ns) == [STARTED, STARTED, "after restart"]
    assert ipc.sysvipc("shm")[0]["shmid"] == shmid
    daemon.kill(signal.SIGKILL)
    daemon.wait()
    daemon = start(ns, "-C")
    wait_for(lambda: ring_texts(ns).count(STARTED) == 3, what="the third start line")
    assert ring_texts(ns) == [STARTED, STARTED, "after restart", STARTED]
    daemon.stop()


# ---------------------------------------------------------------- reliability

SENDERS, TOTAL = 8, 100_000


def flood(ns):
    per = TOTAL // SENDERS
    errors = []

    def sender(n):
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
                s.connect(str(ns.path("/var/log/log")))
                for i in range(per):
                    s.send(b"<13>s%d %d" % (n, i))
        except OSError as e:
            errors.append(e)

    threads = [threading.Thread(target=sender, args=(n,)) for n in range(SENDERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def check_complete(texts):
    seen = {n: [] for n in range(SENDERS)}
    for t in texts:
        who, seq = t[1:].split()
        seen[int(who)].append(int(seq))
    per = TOTAL // SENDERS
    assert {n: len(v) for n, v in seen.items()} == {n: per for n in range(SENDERS)}
    for v in seen.values():
        assert v == list(range(per))  # in order, none doubled, none lost


def test_flood_into_the_file(ns):
    start(ns)
    wait_file_start(ns)
    flood(ns)
    lines = wait_for(lambda: (lambda l: l if len(l) >= TOTAL + 1 else None)(log_lines(ns)),
                     timeout=300, what="every line", interval=0.5)
    assert len(lines) == TOTAL + 1
    check_complete([parse(l)[2] for l in lines[1:]])


def test_flood_into_the_ring_while_following(ns):
    start(ns, "-C16384")
    followed = ns.workdir / "followed"
    with open(followed, "wb") as out:
        follower = ns.popen("logread", "-f", stdout=out)
    follow_from_here(ns, followed.read_bytes)
    flood(ns)
    wait_for(lambda: followed.read_bytes().count(b"\n") >= TOTAL + 1, timeout=300,
             what="every followed line", interval=0.5)
    follower.kill(signal.SIGINT)
    assert follower.wait() == 0
    texts = [parse(l)[2] for l in lines_of(followed.read_bytes())]
    check_complete([t for t in texts if t != "marker"])
    check_complete([t for t in ring_texts(ns) if t.startswith("s")])


# ---------------------------------------------------------------- logger

@pytest.fixture
def capture(ns):
    """The namespace's log socket held by the test: the raw datagrams logger sends."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(str(ns.path("/var/log/log")))
    os.chmod(ns.path("/var/log/log"), 0o666)
    s.settimeout(10)
    ns.path("/etc/passwd").write_text("root:x:0:0:root:/:/bin/sh\n")
    ns.path("/etc/nsswitch.conf").write_text("passwd: files\n")
    yield s
    s.close()


FRAME = re.compile(rb"^<(\d+)>([A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d) (.*)$", re.S)


def frames(sock, count):
    out = []
    for _ in range(count):
        m = FRAME.match(sock.recv(4096))
        assert m
        out.append((int(m.group(1)), m.group(3).decode("latin-1")))
    return out


@pytest.mark.parametrize("priority,value", [
    ("local3.warn", 156), ("err", 11), ("5", 13), ("LOCAL3.WARNING", 156), ("Mail.Info", 22),
    ("16.3", 19), ("user.none", 8), ("kern.emerg", 8), ("kern.info", 14), ("daemon.panic", 24),
])
def test_logger_priorities(ns, capture, priority, value):
    ns.run("logger", "-t", "t", "-p", priority, "m", check=0)
    assert frames(capture, 1) == [(value, "t: m")]


@pytest.mark.parametrize("priority,message", [
    ("foo.info", "logger: unknown facility name: foo\n"),
    ("user.bogus", "logger: unknown priority name: user.bogus\n"),
    ("bogus", "logger: unknown priority name: bogus\n"),
])
def test_logger_bad_priority(ns, capture, priority, message):
    r = ns.run("logger", "-p", priority, "m")
    assert (r.returncode, r.stderr) == (1, message)


def test_logger_arguments_stdin_and_stderr(ns, capture):
    ns.run("logger", "a", "b", "c", check=0)
    assert frames(capture, 1) == [(13, "root: a b c")]
    ns.run("logger", "-t", "in", input="one\n\nthree\n" + "x" * 2000 + "\nlast", check=0)
    assert frames(capture, 5) == [(13, "in: one"), (13, "in: three"), (13, "in: " + "x" * 1023),
                                  (13, "in: " + "x" * 977), (13, "in: last")]
    r = ns.run("logger", "-s", "-t", "tag", "to both", check=0)
    assert r.stderr == "tag: to both\n"
    assert frames(capture, 1) == [(13, "tag: to both")]
    r = ns.run("logger", "-t", "u" * 200, "long tag", check=0)
    assert frames(capture, 1) == [(13, "u" * 127 + ": long tag")]
    r = ns.run("logger", "-s", user=4242, input="", check=0)
    assert r.stderr == "" and r.stdout == ""
    ns.run("logger", "numeric", user=4242, check=0)
    assert frames(capture, 1) == [(13, "4242: numeric")]


@pytest.mark.parametrize("args", [["-x"], ["-p"], ["-t"]])
def test_logger_usage(ns, capture, args):
    r = ns.run("logger", *args)
    assert r.returncode == 1 and r.stderr.endswith(usage_text("logger"))


def test_logger_without_a_daemon(ns):
    r = ns.run("logger", "-s", "-t", "t", "nobody listens", check=0)
    assert r.stderr == "t: nobody listens\n"


# ---------------------------------------------------------------- klogd

def run_klogd(ns, *args, reads=(), on_read_end=None):
    """klogd with its kernel log calls answered by the test: reads hands out the blocks
    of kernel log text one per read; then on_read_end (None: fail the read with EPERM,
    "signal": leave it waiting and send SIGTERM)."""
    klogd = Caught(ns, [SYSLOG], "klogd", *args)
    calls, pending = [], list(reads)
    try:
        while True:
            call = klogd.next_call()
            if call is None:
                break
            ident, pid, _nr, a = call
            calls.append((a[0], a[2]))
            if a[0] == 2 and pending:
                data = pending.pop(0)[:a[2]]
                with open(f"/proc/{pid}/mem", "r+b", buffering=0) as mem:
                    mem.seek(a[1])
                    mem.write(data)
                klogd.answer(ident, val=len(data))
            elif a[0] == 2 and on_read_end == "signal":
                os.kill(pid, signal.SIGTERM)  # the waiting read is cut short
                klogd.answer(ident, error=-errno.EINTR)
            elif a[0] == 2:
                klogd.answer(ident, error=-errno.EPERM)
            elif a[0] == 8 and a[2] > 8:
                klogd.answer(ident, error=-errno.EINVAL)
            else:
                klogd.answer(ident)
        status = klogd.proc.wait()
    finally:
        klogd.close()
    return status, calls, klogd.proc.popen.stderr.read().decode()


@NEEDS_X86
def test_klogd_forms_messages_from_kernel_records(ns):
    start(ns)
    wait_file_start(ns)
    status, calls, _ = run_klogd(ns, "-n", reads=[
        b"<4>disk error\nplain line\n<3>partial",
        b" rest\n<12>big level\n<x\n<6>\n<7>no newline at the end",
    ])
    assert status == 1
    assert calls == [(1, 0), (8, 255), (2, 4096), (2, 4096), (2, 4096)]
    got = [parse(l)[1:3] for l in sent_lines(ns, 8)]
    assert got == [
        ("user.notice", "kernel: klogd started: Quiver v1.00 (2010.04.07-11:35+0000)"),
        ("user.warn", "kernel: disk error"),
        ("user.info", "kernel: plain line"),
        ("user.err", "kernel:  rest"),
        ("user.warn", "kernel: big level"),
        ("user.emerg", "kernel: x"),
        ("user.info", "kernel: "),
        ("user.err", "kernel: klogd: Error return from sys_sycall: 1 - Operation not permitted. "),
    ]


@NEEDS_X86
def test_klogd_console_level_and_exit_on_sigterm(ns):
    start(ns)
    wait_file_start(ns)
    status, calls, _ = run_klogd(ns, "-n", "-c", "8", reads=[b"<5>one\n"], on_read_end="signal")
    assert status == 0
    assert calls == [(1, 0), (8, 8), (2, 4096), (2, 4096), (7, 0), (0, 0)]
    texts = [parse(l)[2] for l in sent_lines(ns, 3)]
    assert texts[1:] == ["kernel: one", "kernel: Kernel log daemon exiting."]


@NEEDS_X86
@pytest.mark.parametrize("args", [["-c", "9"], ["-c", "12"], ["-c", "0"], ["-c", ""], ["-x"],
                                  ["-n", "-c"]])
def test_klogd_usage(ns, args):
    status, calls, stderr = run_klogd(ns, "-n", *args)
    assert (status, calls) == (1, [])
    assert stderr.endswith(usage_text("klogd"))
