"""ftpget against a real FTP server inside a network namespace of the test's own.

The server is pyftpdlib's (ftpserver.py, run by Debian's python3), on the namespace's
loopback, serving a directory of the test's own; its faults cut a transfer half-way. A
scripted server of the test's own speaks the replies pyftpdlib never sends (multi-line,
malformed). Every failure must leave the old local file as it was and no temporary beside
it.
"""
import os
import signal
import socket
import subprocess
import threading
from pathlib import Path

import pytest

from conftest import usage_text
from tftpns import NetNamespace, wait_for

pytestmark = pytest.mark.root

SERVER = Path(__file__).with_name("ftpserver.py")
# Every byte value, CR LF and NUL among them, in an order no text conversion keeps.
CONTENT = bytes(range(256)) * 300 + b"\r\n\r\n\0\0\n\r" + bytes((i * 7) & 0xFF for i in range(9999))
OLD = b"the old image\n"


@pytest.fixture
def net():
    ns = NetNamespace()
    yield ns
    ns.close()


class Server:
    def __init__(self, root, port, faults):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(SERVER), str(root), str(port), faults],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.strip().isdigit():
            self.proc.kill()
            raise RuntimeError(f"ftp server: {line} {self.proc.stderr.read()}")
        self.port = int(line)

    def close(self):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture
def ftp(net, tmp_path):
    """Starts the server on the namespace's loopback: ftp(faults="none", port=0)."""
    root = tmp_path / "root"
    root.mkdir()
    (root / "fw.bin").write_bytes(CONTENT)
    (root / "empty").write_bytes(b"")
    servers = []

    def start(faults="none", port=0):
        servers.append(Server(root, port, faults))
        return servers[-1].port

    yield start
    for s in servers:
        s.close()


@pytest.fixture
def work(tmp_path):
    d = tmp_path / "work"
    d.mkdir()
    return d


def fetch(qv, work, *args, **kw):
    return qv("ftpget", *args, cwd=work, text=False, **kw)


def left(work):
    return sorted(p.name for p in work.iterdir())


# ------------------------------------------------------------------ fetching

def test_fetch_is_byte_for_byte_and_replaces_the_old_file(qv, ftp, work):
    port = ftp()
    r = fetch(qv, work, "-P", port, "127.0.0.1", "new.bin", "fw.bin")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert (work / "new.bin").read_bytes() == CONTENT
    umask = os.umask(0)
    os.umask(umask)
    assert (work / "new.bin").stat().st_mode & 0o777 == 0o666 & ~umask
    (work / "old.bin").write_bytes(OLD)
    r = fetch(qv, work, "-P", port, "localhost", "old.bin", "fw.bin")
    assert r.returncode == 0, r.stderr
    assert (work / "old.bin").read_bytes() == CONTENT
    r = fetch(qv, work, "-P", port, "localhost", "old.bin", "empty")
    assert r.returncode == 0, r.stderr
    assert (work / "old.bin").read_bytes() == b""
    assert left(work) == ["new.bin", "old.bin"]


def test_fetch_to_standard_output(qv, ftp, work):
    r = fetch(qv, work, "-P", ftp(), "127.0.0.1", "-", "fw.bin")
    assert (r.returncode, r.stdout, r.stderr) == (0, CONTENT, b"")
    assert left(work) == []


@pytest.mark.parametrize("args", [
    ["-u", "fw", "-p", "s3cret"],
    ["--username=fw", "--password=s3cret"],
    ["--username", "fw", "--password", "s3cret", "--port", "21"],
    ["-P", "ftp"],  # a service name, from netbase's /etc/services
    [],  # anonymous on port 21
])
def test_user_password_and_port(qv, ftp, work, args):
    ftp(port=21)
    r = fetch(qv, work, *args, "127.0.0.1", "out", "fw.bin")
    assert (r.returncode, r.stderr) == (0, b"")
    assert (work / "out").read_bytes() == CONTENT


def test_verbose_shows_the_dialogue_without_the_password(qv, ftp, work):
    r = fetch(qv, work, "--verbose", "-u", "fw", "-p", "s3cret", "-P", ftp(), "127.0.0.1", "out",
              "fw.bin")
    assert r.returncode == 0, r.stderr
    lines = r.stderr.decode().splitlines()
    assert [l for l in lines if l.startswith("> ")] == [
        "> USER fw", "> PASS XXXX", "> TYPE I", "> SIZE fw.bin", "> PASV", "> RETR fw.bin", "> QUIT"]
    replies = [l[2:5] for l in lines if l.startswith("< ")]
    assert replies[:6] == ["220", "331", "230", "200", "213", "227"]
    assert replies[6] in ("125", "150") and replies[7:] == ["226"]
    assert f"< 213 {len(CONTENT)}" in lines
    assert "s3cret" not in r.stderr.decode()


@pytest.mark.parametrize("partial", [1, 1000, len(CONTENT) // 2, len(CONTENT)])
def test_continue_appends_to_the_partial_file(qv, ftp, work, partial):
    (work / "part").write_bytes(CONTENT[:partial])
    inode = (work / "part").stat().st_ino
    r = fetch(qv, work, "-c", "-v", "-P", ftp(), "127.0.0.1", "part", "fw.bin")
    assert r.returncode == 0, r.stderr
    assert f"> REST {partial}".encode() in r.stderr.splitlines()
    assert (work / "part").read_bytes() == CONTENT
    assert (work / "part").stat().st_ino == inode  # the partial file itself, not a copy
    assert left(work) == ["part"]


def test_continue_without_a_partial_file_fetches_all(qv, ftp, work):
    (work / "empty").write_bytes(b"")
    port = ftp()
    for name in ("missing", "empty"):
        r = fetch(qv, work, "--continue", "-v", "-P", port, "127.0.0.1", name, "fw.bin")
        assert r.returncode == 0, r.stderr
        assert b"> REST" not in r.stderr
        assert (work / name).read_bytes() == CONTENT


def test_continue_refuses_a_longer_local_file(qv, ftp, work):
    (work / "long").write_bytes(CONTENT + b"x")
    r = fetch(qv, work, "-c", "-P", ftp(), "127.0.0.1", "long", "fw.bin")
    assert (r.returncode, r.stderr) == (1, b"ftpget: `long' is longer than the remote file\n")
    assert (work / "long").read_bytes() == CONTENT + b"x"


# ------------------------------------------------------------------ failures

@pytest.mark.parametrize("args, message", [
    (["-u", "fw", "-p", "wrong", "fw.bin"], b"ftpget: PASS: 530 Authentication failed.\n"),
    (["-u", "nobody", "fw.bin"], b"ftpget: PASS: 530 Authentication failed.\n"),
    (["missing.bin"], b"ftpget: RETR missing.bin: 550 No such file or directory.\n"),
])
def test_refusals_leave_the_old_file(qv, ftp, work, args, message):
    (work / "old.bin").write_bytes(OLD)
    r = fetch(qv, work, "-P", ftp(), *args[:-1], "127.0.0.1", "old.bin", args[-1])
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", message)
    assert (work / "old.bin").read_bytes() == OLD
    assert left(work) == ["old.bin"]


@pytest.mark.parametrize("faults, message", [
    ("die", b"ftpget: connection closed by server\n"),
    # The server says the transfer completed; the sizes it gave say otherwise.
    ("short", b"ftpget: incomplete transfer: %d of %d bytes\n" % (len(CONTENT) // 2, len(CONTENT))),
    ("short,nosize", b"ftpget: incomplete transfer: %d of %d bytes\n" % (len(CONTENT) // 2, len(CONTENT))),
])
def test_cut_transfer_leaves_the_old_file(qv, ftp, work, faults, message):
    (work / "old.bin").write_bytes(OLD)
    r = fetch(qv, work, "-P", ftp(faults), "127.0.0.1", "old.bin", "fw.bin")
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", message)
    assert (work / "old.bin").read_bytes() == OLD
    assert left(work) == ["old.bin"]


def test_cut_continued_transfer_keeps_what_arrived(qv, ftp, work):
    (work / "part").write_bytes(CONTENT[:100])
    r = fetch(qv, work, "-c", "-P", ftp("die"), "127.0.0.1", "part", "fw.bin")
    assert r.returncode == 1
    # The server died half-way through the file: what came before is kept for the next try.
    assert (work / "part").read_bytes() == CONTENT[:len(CONTENT) // 2]
    r = fetch(qv, work, "-c", "-P", ftp(), "127.0.0.1", "part", "fw.bin")
    assert r.returncode == 0, r.stderr
    assert (work / "part").read_bytes() == CONTENT


def test_interrupted_transfer_removes_its_temporary(qv, ftp, work):
    (work / "old.bin").write_bytes(OLD)
    p = qv.popen("ftpget", "-P", ftp("stall"), "127.0.0.1", "old.bin", "fw.bin", cwd=work,
                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        def half_arrived():
            temps = [t for t in work.iterdir() if t.name.startswith("old.bin.")]
            return temps and temps[0].stat().st_size == len(CONTENT) // 2
        assert wait_for(half_arrived, 60)
        p.send_signal(signal.SIGTERM)
        assert p.wait(60) == -signal.SIGTERM
    finally:
        p.kill()
        p.wait()
    assert (work / "old.bin").read_bytes() == OLD
    assert left(work) == ["old.bin"]


def test_no_such_host_and_connection_refused(qv, net, work):
    r = fetch(qv, work, "nosuch.invalid", "out", "fw.bin")
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.startswith(b"ftpget: nosuch.invalid: ") and r.stderr.count(b"\n") == 1
    with socket.socket() as s:  # a port that nothing listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    r = fetch(qv, work, "-P", port, "127.0.0.1", "out", "fw.bin")
    assert (r.returncode, r.stdout, r.stderr) == (
        1, b"", b"ftpget: cannot connect to 127.0.0.1: Connection refused\n")
    assert left(work) == []


@pytest.mark.parametrize("args, message", [
    (["h", "out"], usage_text("ftpget").encode()),
    (["h", "out", "r", "x"], usage_text("ftpget").encode()),
    (["-x", "h", "out", "r"], None),
    (["-P", "0", "h", "out", "r"], b"ftpget: bad port `0'\n"),
    (["-P", "65536", "h", "out", "r"], b"ftpget: bad port `65536'\n"),
    (["-P", "21x", "h", "out", "r"], b"ftpget: bad port `21x'\n"),
    (["-P", "nosuchservice", "h", "out", "r"], b"ftpget: bad port `nosuchservice'\n"),
    # A line break would smuggle in another command.
    (["h", "out", "fw.bin\r\nDELE fw.bin"], b"ftpget: invalid remote file name\n"),
    (["-u", "a\nb", "h", "out", "r"], b"ftpget: invalid user name\n"),
    (["-p", "a\rb", "h", "out", "r"], b"ftpget: invalid password\n"),
    (["h", "out", "r" * 1017], b"ftpget: invalid remote file name\n"),
])
def test_argument_errors(qv, net, work, args, message):
    r = fetch(qv, work, *args)
    assert (r.returncode, r.stdout) == (1, b"")
    if message is None:
        assert r.stderr.endswith(usage_text("ftpget").encode())
    else:
        assert r.stderr == message
    assert left(work) == []


# ------------------------------------------------------------------ replies

class Scripted:
    """A one-connection FTP server of the test's own: sends the greeting, then for each
    command the reply its verb maps to (raw bytes, sent as they are). With no replies at
    all it closes the connection after the greeting."""

    def __init__(self, greeting, replies):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.greeting, self.replies = greeting, replies
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.sock.accept()
        with conn:
            conn.sendall(self.greeting)
            if not self.replies:
                return
            buffered = b""
            while True:
                data = conn.recv(4096)
                if not data:
                    return
                buffered += data
                while b"\r\n" in buffered:
                    line, buffered = buffered.split(b"\r\n", 1)
                    conn.sendall(self.replies.get(line.split(b" ")[0], b"502 not here\r\n"))

    def close(self):
        self.sock.close()
        self.thread.join(10)


LOGIN = {b"USER": b"230 in\r\n", b"TYPE": b"200 binary\r\n", b"SIZE": b"213 10\r\n"}


@pytest.mark.parametrize("greeting, replies, message", [
    # Multi-line replies: inner lines may look like replies of another code, or start
    # with a space; only the code of the first line, then a space, ends the reply.
    (b"220-Welcome\r\n220-still\r\n 220 indented\r\n221 other code\r\n220 ready\r\n",
     {b"USER": b"530-no\r\n530-really\r\n530 go away\r\n"}, "USER anonymous: 530 go away"),
    (b"120 soon\r\n220 ready\r\n", {b"USER": b"421 full\r\n"}, "USER anonymous: 421 full"),
    (b"220 ok\r\n", {b"USER": b"331 pass\r\n", b"PASS": b"332 account?\r\n"}, "PASS: 332 account?"),
    (b"220-open\r\n", {}, "connection closed by server"),
    (b"220 ok\r\n", {**LOGIN, b"SIZE": b"550 no\r\n", b"PASV": b"500 no passive\r\n"},
     "PASV: 500 no passive"),
])
def test_replies_are_read_whole(qv, net, work, greeting, replies, message):
    server = Scripted(greeting, replies)
    try:
        r = fetch(qv, work, "-P", server.port, "127.0.0.1", "out", "f")
    finally:
        server.close()
    assert (r.returncode, r.stderr) == (1, f"ftpget: {message}\n".encode())
    assert left(work) == []


@pytest.mark.parametrize("greeting, replies", [
    (b"220 bare line feed\n", {}),
    (b"220 stray\rCR\r\n", {}),
    (b"22 short\r\n", {}),
    (b"2200 long code\r\n", {}),
    (b"220\r\n", {}),
    (b"620 no such class\r\n", {}),
    (b"hello\r\n", {}),
    (b"220 nul\0\r\n", {}),
    (b"220 " + b"x" * 1020 + b"\r\n", {}),  # a line past 1024 bytes with its CR LF
    (b"220-" + b"x" * 1020 + b"\r\n220 end\r\n", {}),
    (b"220 ok\r\n", {**LOGIN, b"SIZE": b"213 12x\r\n"}),
    (b"220 ok\r\n", {**LOGIN, b"PASV": b"227 Entering Passive Mode (127,0,0,1,300,1)\r\n"}),
    (b"220 ok\r\n", {**LOGIN, b"PASV": b"227 Entering Passive Mode (127,0,0,1,4)\r\n"}),
    (b"220 ok\r\n", {**LOGIN, b"PASV": b"227 Entering Passive Mode (127,0,0,1,0,0)\r\n"}),
])
def test_malformed_replies(qv, net, work, greeting, replies):
    server = Scripted(greeting, replies)
    try:
        r = fetch(qv, work, "-P", server.port, "127.0.0.1", "out", "f")
    finally:
        server.close()
    assert (r.returncode, r.stderr) == (1, b"ftpget: malformed reply from server\n")
    assert left(work) == []


def test_longest_reply_line_is_taken(qv, net, work):
    # 1024 bytes with CR LF is the most a line may take.
    text = b"x" * (1024 - 6)
    server = Scripted(b"220 " + text + b"\r\n", {b"USER": b"530 " + text + b"\r\n"})
    try:
        r = fetch(qv, work, "-P", server.port, "127.0.0.1", "out", "f")
    finally:
        server.close()
    assert (r.returncode, r.stderr) == (1, b"ftpget: USER anonymous: 530 " + text + b"\n")
