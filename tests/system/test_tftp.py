"""tftpd and tftp against real peers inside a network namespace of the test's own.

Our tftpd gets its listening socket as descriptor 3 from the test (bound on the
namespace's loopback) and serves tftp-hpa's and atftp's clients; our tftp fetches from and
backs up to tftpd-hpa's in.tftpd, started by hand on port 69 of the namespace's loopback
with a directory of the test's own. The test plays the system daemon (entity 20) on a
temporary HUB_DIR; HUB_FLASH_DIR and HUB_ACL are temporary too. Hostile peers are raw UDP
sockets of the test. Packet loss and duplication come from nftables rules on the
namespace's input hook (random: the transfers must complete or fail cleanly either way).
Every test runs twice: with the root as our programs' working directory, and with an empty
directory of the test's own, which tftpd makes its root before it serves the request.
"""
import os
import select
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import IS_MIPS, command, usage_text
from firmware import TAG_SIZE, image, pattern
from tftpns import NetNamespace, wait_for

pytestmark = pytest.mark.root

RRQ, WRQ, DATA, ACK, ERROR = 1, 2, 3, 4, 5
LOAD_STARTING, LOAD_DONE, GET_CONFIG_FILE = 0x10000250, 0x10000251, 0x10000872
FLASH_LIMIT = 16384  # HUB_IMAGE_FLASH_SIZE in these tests: buffers of 16384 + 256 bytes
BUFFER = FLASH_LIMIT + 256


def image_of_size(total):
    return image(pattern(total - TAG_SIZE))


def config(size):
    text = b'<?xml version="1.0"?>\n<config>' + b"x" * size
    return text[:size - 9] + b"</config>" if size > 40 else text[:size]


def packet(opcode, number, data=b""):
    return struct.pack(">HH", opcode, number) + data


@pytest.fixture(params=["root", "own"], ids=["cwd-root", "cwd-own"])
def net(request, tmp_path):
    """The namespace; its `workdir` is where our tftpd and tftp start."""
    ns = NetNamespace()
    ns.workdir = "/"
    if request.param == "own":
        ns.workdir = tmp_path / "cwd"
        ns.workdir.mkdir()
    yield ns
    ns.close()


class Hub:
    """The stand-in's directories, with the test as the system daemon ctld (entity 20)."""

    def __init__(self, tmp_path, config_reply=None):
        self.dir = tmp_path / "hub"
        self.flash = tmp_path / "flash"
        self.dir.mkdir()
        self.flash.mkdir()
        self.acl = tmp_path / "tftp.acl"
        self.acl.write_text("# the namespace's loopback\n127.0.0.0/8\n")
        self.config_reply = config_reply
        self.messages = []
        self.ctld = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.ctld.bind(str(self.dir / "20"))
        self.ctld.settimeout(0.1)
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                data = self.ctld.recv(1 << 16)
            except socket.timeout:
                continue
            except OSError:
                return
            words = struct.unpack(">7I", data[:28])
            self.messages.append(words)
            if words[0] == GET_CONFIG_FILE and self.config_reply is not None:
                reply = struct.pack(">7I", GET_CONFIG_FILE, 20, 27, 0, 0, 0,
                                    len(self.config_reply)) + self.config_reply
                self.ctld.sendto(reply, str(self.dir / "27"))

    def types(self):
        return [m[0] for m in self.messages]

    def close(self):
        self.running = False
        self.thread.join()
        self.ctld.close()

    def env(self, **extra):
        env = {"HUB_DIR": str(self.dir), "HUB_FLASH_DIR": str(self.flash), "HUB_ACL": str(self.acl),
               "HUB_IMAGE_FLASH_SIZE": str(FLASH_LIMIT)}
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def stored(self):
        return {p.name: p.read_bytes() for p in self.flash.iterdir()}


@pytest.fixture
def hub(tmp_path):
    h = Hub(tmp_path)
    yield h
    h.close()


class Server:
    """Our tftpd, handed a bound UDP socket as descriptor 3."""

    def __init__(self, qv, net, hub, args=(), env=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        cmd, _ = command(qv.bindir, "tftpd", list(args))
        fd = self.sock.fileno()
        # The server confines itself to its working directory.
        self.proc = subprocess.Popen(net.prefix(net.workdir) + cmd,
                                     env=qv.env(hub.env(**(env or {}))), cwd=net.workdir,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     preexec_fn=lambda: os.dup2(fd, 3), pass_fds=(3,))
        self.sock.close()

    def finish(self, timeout=40):
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()
            raise
        return self.proc.returncode, out, err


def hpa_client(net, port, commands, cwd, timeout=90):
    """tftp-hpa's client, driven by its command language."""
    return subprocess.run(net.prefix(cwd) + ["tftp", "127.0.0.1", str(port)], input=commands,
                          cwd=cwd, capture_output=True, text=True, timeout=timeout)


def hpa_put(net, port, data, tmp_path, mode="binary", remote="up.bin", rexmt=1, total=5):
    local = tmp_path / "local.bin"
    local.write_bytes(data)
    return hpa_client(net, port, f"{mode}\nrexmt {rexmt}\ntimeout {total}\nput local.bin {remote}\nquit\n",
                      tmp_path)


def serve_put(qv, net, hub, tmp_path, data, env=None, **kw):
    server = Server(qv, net, hub, env=env)
    client = hpa_put(net, server.port, data, tmp_path, **kw)
    return (*server.finish(), client)


OLD = {"image": b"old image", "config": b"old config"}


def upload_lines(size, total):
    return f"{size} bytes allocated for image\nTotal upload size: {total} bytes\n"


# (name, file, environment, expected standard output, what is stored, load notices)
IMAGE_NOTICES = [LOAD_STARTING, LOAD_DONE]
UPLOADS = [
    ("image-300", image_of_size(300), {}, upload_lines(BUFFER, 300), "image", IMAGE_NOTICES),
    ("image-511", image_of_size(511), {}, upload_lines(BUFFER, 511), "image", IMAGE_NOTICES),
    ("image-512", image_of_size(512), {}, upload_lines(BUFFER, 512), "image", IMAGE_NOTICES),
    ("image-513", image_of_size(513), {}, upload_lines(BUFFER, 513), "image", IMAGE_NOTICES),
    ("image-3x512", image_of_size(1536), {}, upload_lines(BUFFER, 1536), "image", IMAGE_NOTICES),
    ("image-limit", image_of_size(BUFFER - 1), {}, upload_lines(BUFFER, BUFFER - 1), "image",
     IMAGE_NOTICES),
    ("image-one-over", image_of_size(BUFFER), {},
     f"{BUFFER} bytes allocated for image\nImage could not fit into {BUFFER} byte buffer.\n", None,
     [LOAD_STARTING]),
    ("empty", b"", {}, upload_lines(BUFFER, 0) + "Tftp Image failed: Illegal image.\n", None,
     IMAGE_NOTICES),
    ("one-byte", b"Q", {}, upload_lines(BUFFER, 1) + "Tftp Image failed: Illegal image.\n", None,
     IMAGE_NOTICES),
    ("bad-magic", b"QVIMAGE2" + image_of_size(1000)[8:], {},
     upload_lines(BUFFER, 1000) + "Tftp Image failed: Illegal image.\n", None, IMAGE_NOTICES),
    ("bad-length", image_of_size(1000) + b"!", {},
     upload_lines(BUFFER, 1001) + "Tftp Image failed: Illegal image.\n", None, IMAGE_NOTICES),
    ("bad-crc", image_of_size(1000)[:-1] + b"!", {},
     upload_lines(BUFFER, 1000) + "Tftp Image failed: Illegal image.\n", None, IMAGE_NOTICES),
    ("config-100", config(100), {}, upload_lines(65536, 100), "config", []),
    ("config-1024", config(1024), {}, upload_lines(65536, 1024), "config", []),
    ("config-limit", config(1023), {"HUB_CONFIG_FLASH_SIZE": 1024}, upload_lines(1024, 1023),
     "config", []),
    ("config-one-over", config(1024), {"HUB_CONFIG_FLASH_SIZE": 1024},
     "1024 bytes allocated for image\nImage could not fit into 1024 byte buffer.\n", None, []),
]


@pytest.mark.parametrize("name,data,env,out,kind,notices", UPLOADS, ids=[u[0] for u in UPLOADS])
def test_tftpd_receives_from_tftp_hpa(qv, net, hub, tmp_path, name, data, env, out, kind, notices):
    for key, old in OLD.items():
        (hub.flash / key).write_bytes(old)
    status, got, err, client = serve_put(qv, net, hub, tmp_path, data, env)
    assert (status, got, err) == (0, out, "")
    expected = dict(OLD)
    if kind:
        expected[kind] = data
        assert client.returncode == 0 and "Transfer timed out" not in client.stdout
    else:
        # Nothing partial: the earlier files stay as they were, and no temporary is left.
        pass
    assert hub.stored() == expected
    assert wait_for(lambda: hub.types() == notices, 2), hub.types()


def test_tftpd_receives_from_atftp_and_refuses_its_get(qv, net, hub, tmp_path):
    data = config(2000)
    (tmp_path / "c.xml").write_bytes(data)
    server = Server(qv, net, hub)
    put = subprocess.run(net.prefix(tmp_path) + ["atftp", "--put", "-l", "c.xml", "-r", "c.xml", "127.0.0.1",
                                         str(server.port)], cwd=tmp_path, capture_output=True,
                         text=True, timeout=60)
    assert server.finish() == (0, upload_lines(65536, 2000), "")
    assert put.returncode == 0, put.stderr
    assert hub.stored() == {"config": data}

    server = Server(qv, net, hub)
    get = subprocess.run(net.prefix(tmp_path) + ["atftp", "--get", "-l", "x", "-r", "x", "127.0.0.1",
                                         str(server.port)], cwd=tmp_path, capture_output=True,
                         text=True, timeout=60)
    assert server.finish() == (0, "", "")
    assert "Get not supported" in get.stdout + get.stderr
    assert hub.types() == []


def test_tftpd_refuses_get_and_netascii_from_tftp_hpa(qv, net, hub, tmp_path):
    server = Server(qv, net, hub)
    get = hpa_client(net, server.port, "binary\nrexmt 1\ntimeout 5\nget x x\nquit\n", tmp_path)
    assert server.finish() == (0, "", "")
    assert "Error code 0: Get not supported" in get.stdout + get.stderr

    status, out, err, put = serve_put(qv, net, hub, tmp_path, config(100), mode="ascii")
    assert (status, out, err) == (0, "Only support 'bin' mode. Type 'bin' at tftp client\n", "")
    assert "Error code 4: Illegal TFTP operation" in put.stdout + put.stderr
    assert hub.stored() == {}


class RawClient:
    """A hand-made TFTP client: the test decides every packet."""

    def __init__(self, server_port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(3)
        self.server = ("127.0.0.1", server_port)

    def send(self, data):
        self.sock.sendto(data, self.server)

    def receive(self, timeout=3):
        self.sock.settimeout(timeout)
        data, self.server = self.sock.recvfrom(1024)
        return data

    def unasked(self, timeout=0.3):
        """The packets that wait unread."""
        self.sock.settimeout(timeout)
        waiting = []
        try:
            while True:
                waiting.append(self.sock.recvfrom(1024)[0])
        except socket.timeout:
            return waiting

    def silent(self, timeout=0.3):
        self.sock.settimeout(timeout)
        try:
            data, _ = self.sock.recvfrom(1024)
        except socket.timeout:
            return True
        raise AssertionError(f"unexpected packet {data!r}")

    def close(self):
        """Done: the server's unasked repeat of its last ACK is refused, which ends its wait."""
        self.sock.close()


def wrq(name=b"f", mode=b"octet", rest=b""):
    return struct.pack(">H", WRQ) + name + b"\0" + mode + b"\0" + rest


# (name, request, expected first reply or None for silence)
REQUESTS = [
    ("capital-mode", wrq(mode=b"OCTET"), packet(ACK, 0)),
    ("options-ignored", wrq(rest=b"blksize\x001024\x00tsize\x000\x00"), packet(ACK, 0)),
    ("mode-without-nul", struct.pack(">H", WRQ) + b"f\0octet", packet(ACK, 0)),
    ("netascii", wrq(mode=b"netascii"), packet(ERROR, 4, b"Illegal TFTP operation\0")),
    ("no-mode", struct.pack(">H", WRQ) + b"f\0", packet(ERROR, 4, b"Illegal TFTP operation\0")),
    ("read", struct.pack(">H", RRQ) + b"f\0octet\0", packet(ERROR, 0, b"Get not supported\0")),
    ("unknown-opcode", struct.pack(">H", 9) + b"f\0octet\0", None),
    ("one-byte", b"\x00", None),
    ("oversized", wrq(name=b"n" * 600), packet(ERROR, 4, b"Illegal TFTP operation\0")),
]


@pytest.mark.parametrize("name,request_packet,reply", REQUESTS, ids=[r[0] for r in REQUESTS])
def test_tftpd_requests(qv, net, hub, name, request_packet, reply):
    server = Server(qv, net, hub)
    client = RawClient(server.port)
    client.send(request_packet)
    if reply is None:
        status, out, err = server.finish()
        assert client.silent()
        assert (status, err) == (0, "")
        return
    assert client.receive() == reply
    if reply[:2] == struct.pack(">H", ACK):
        client.send(packet(DATA, 1, config(100)))
        assert client.receive() == packet(ACK, 1)
        client.close()
        assert server.finish() == (0, upload_lines(65536, 100), "")
        assert hub.stored() == {"config": config(100)}
    else:
        status, out, err = server.finish()
        assert status == 0 and err == ""
        assert hub.stored() == {}


def test_tftpd_hostile_data_stream(qv, net, hub):
    """Truncated, foreign and out-of-order packets never reach the stored file."""
    block1, block2 = config(512), b"tail of the file"
    server = Server(qv, net, hub)
    client = RawClient(server.port)
    client.send(wrq())
    assert client.receive() == packet(ACK, 0)
    for junk in (b"", b"\x00", b"\x00\x03\x00", packet(9, 1, b"x"), packet(ACK, 1),
                 packet(DATA, 3, b"future"), packet(DATA, 0xFFFF, b"wrapped back")):
        client.send(junk)
    assert client.silent(0.5)
    client.send(packet(DATA, 1, block1))
    assert client.receive() == packet(ACK, 1)
    client.send(packet(DATA, 1, block1))  # a repeat: our ACK may have been lost
    assert client.receive() == packet(ACK, 1)
    client.send(packet(DATA, 2, block2))
    assert client.receive() == packet(ACK, 2)
    client.close()
    assert server.finish() == (0, upload_lines(65536, 512 + len(block2)), "")
    assert hub.stored() == {"config": block1 + block2}


def test_tftpd_oversized_data_is_cut_to_a_block(qv, net, hub):
    server = Server(qv, net, hub)
    client = RawClient(server.port)
    client.send(wrq())
    client.receive()
    client.send(packet(DATA, 1, config(600)))
    assert client.receive() == packet(ACK, 1)
    client.send(packet(DATA, 2, b""))
    assert client.receive() == packet(ACK, 2)
    client.close()
    assert server.finish() == (0, upload_lines(65536, 512), "")
    assert hub.stored() == {"config": config(600)[:512]}


@pytest.mark.parametrize("text,shown", [
    (b"disk on fire\0", "disk on fire"),
    (b"%s%n%s without its NUL", "%s%n%s without its NUL"),
    (b"", ""),
])
def test_tftpd_client_error_ends_transfer(qv, net, hub, text, shown):
    (hub.flash / "config").write_bytes(b"old")
    server = Server(qv, net, hub)
    client = RawClient(server.port)
    client.send(wrq())
    client.receive()
    client.send(packet(DATA, 1, config(512)))
    client.receive()
    client.send(packet(ERROR, 3, text))
    status, out, err = server.finish()
    assert (status, err) == (0, f"tftpd: {shown}\n")
    assert hub.stored() == {"config": b"old"}


def test_tftpd_gives_up_on_a_silent_client(qv, net, hub):
    """Four silent waits of 5 s; the last ACK is repeated meanwhile."""
    server = Server(qv, net, hub)
    client = RawClient(server.port)
    client.send(wrq())
    assert client.receive() == packet(ACK, 0)
    client.send(packet(DATA, 1, image_of_size(1000)[:512]))
    assert client.receive() == packet(ACK, 1)
    start = time.monotonic()
    assert client.receive(7) == packet(ACK, 1)  # after the first silent wait
    status, out, err = server.finish()
    assert (status, err) == (0, "tftpd: last timeout\n")
    assert 15 < time.monotonic() - start < 30
    assert out == f"{BUFFER} bytes allocated for image\n"
    assert hub.stored() == {}
    assert hub.types() == [LOAD_STARTING]


def test_tftpd_access_list_refuses_without_answer(qv, net, hub, tmp_path):
    hub.acl.write_text("10.0.0.0/8\n")
    server = Server(qv, net, hub, args=["-v", "2"])
    client = RawClient(server.port)
    client.send(wrq())
    status, out, err = server.finish()
    assert (status, out, err) == (0, "", "")
    assert client.silent()
    logged = "\n".join(net.logged())
    assert "ipAddr:127.0.0.1" in logged and "127.0.0.1 can't access to TFTP." in logged


def test_tftpd_uses_its_list_flash_bus_and_log_wherever_started(qv, net, hub, tmp_path):
    """What the server reaches after making its working directory its root is what the
    names led to before: the list (its bad line is logged), the flash directory, ctld and
    the log daemon."""
    hub.acl.write_text("bogus\n127.0.0.1\n")
    data = image_of_size(1500)
    server = Server(qv, net, hub, args=["-v", "2"])
    client = hpa_put(net, server.port, data, tmp_path)
    assert server.finish() == (0, upload_lines(BUFFER, 1500), "")
    assert client.returncode == 0 and "Transfer timed out" not in client.stdout
    assert hub.stored() == {"image": data}
    assert wait_for(lambda: hub.types() == [LOAD_STARTING, LOAD_DONE], 2), hub.types()
    logged = "\n".join(net.logged())
    for line in ("ipAddr:127.0.0.1", f"{hub.acl}:1: not an address or prefix, skipped",
                 "isConfigFile = 0", "stored image, 1500 bytes"):
        assert line in logged


def read_only(net, path):
    subprocess.run(net.prefix() + ["mount", "--bind", str(path), str(path)], check=True)
    subprocess.run(net.prefix() + ["mount", "-o", "remount,bind,ro", str(path)], check=True)


# (name, how the flash directory is spoilt, the reason logged)
UNWRITABLE = [
    ("read-only", lambda net, hub: read_only(net, hub.flash), "Read-only file system"),
    ("missing", lambda net, hub: hub.flash.rename(hub.flash.with_name("gone")),
     "No such file or directory"),
    ("a-file", lambda net, hub: (hub.flash.rmdir(), hub.flash.write_bytes(b"")), "Not a directory"),
]


@pytest.mark.parametrize("name,spoil,reason", UNWRITABLE, ids=[u[0] for u in UNWRITABLE])
def test_tftpd_refuses_unwritable_flash_with_reason(qv, net, hub, tmp_path, name, spoil, reason):
    if name == "read-only":
        (hub.flash / "image").write_bytes(b"old")
    spoil(net, hub)
    data = image_of_size(700)
    status, out, err, client = serve_put(qv, net, hub, tmp_path, data)
    assert (status, out, err) == (0, upload_lines(BUFFER, 700) + "Tftp Image failed: Illegal image.\n", "")
    assert client.returncode == 0
    if name == "read-only":
        assert hub.stored() == {"image": b"old"}
    assert f"could not store image: {reason}" in "\n".join(net.logged())


def test_tftpd_ends_on_sigterm(qv, net, hub):
    server = Server(qv, net, hub)
    client = RawClient(server.port)
    client.send(wrq())
    client.receive()
    time.sleep(0.2)
    server.proc.send_signal(signal.SIGTERM)
    status, out, err = server.finish()
    assert (status, out, err) == (0, "", "")
    assert any("received signal 15" in line for line in net.logged())


def read_output(proc, text, timeout=15):
    """What the process wrote to its standard output until `text` was in it (or it ended)."""
    got = b""
    end = time.monotonic() + timeout
    while text.encode() not in got:
        ready, _, _ = select.select([proc.stdout], [], [], max(0, end - time.monotonic()))
        chunk = os.read(proc.stdout.fileno(), 4096) if ready else b""
        if not chunk:
            break
        got += chunk
    return got.decode()


NEXT_REQUEST = "a request from another client on the server's port"
OWN_REQUEST = "the client's request again on the server's port"
REPEAT = packet(DATA, 2, b"another tail")
# (name, what arrives after the last ACK, each with the reply it expects; None: SIGTERM).
# After a second of silence the server sends its last ACK once more, unasked.
AFTER_LAST_ACK = [
    ("silent", [(None, packet(ACK, 2))]),
    ("repeats", [(REPEAT, packet(ACK, 2))] * 2),
    ("others-ignored", [(p, None) for p in (packet(DATA, 1, b"x" * 512), packet(DATA, 3, b""),
                                            packet(ACK, 2), packet(ERROR, 0, b"late\0"), b"\x00")]),
    # Whoever started the server hands the request on once it has ended.
    ("next-request", [(NEXT_REQUEST, None), (REPEAT, None)]),
    # A request repeated when the first ACK was late is no next request.
    ("own-request-again", [(OWN_REQUEST, None), (REPEAT, packet(ACK, 2))]),
    ("sigterm", None),
]


@pytest.mark.parametrize("name,after", AFTER_LAST_ACK, ids=[a[0] for a in AFTER_LAST_ACK])
def test_tftpd_after_the_last_ack(qv, net, hub, name, after):
    """The server stays a while to answer a repeat of the last block (its last ACK was lost)
    and nothing else, until the next request waits. The result is out before: the lines
    are written, and a SIGTERM then finds the file stored and the load done; the file is
    stored once."""
    data = image_of_size(1000)
    server = Server(qv, net, hub)
    client = RawClient(server.port)
    client.send(wrq())
    assert client.receive() == packet(ACK, 0)
    client.send(packet(DATA, 1, data[:512]))
    assert client.receive() == packet(ACK, 1)
    client.send(packet(DATA, 2, data[512:]))
    assert client.receive() == packet(ACK, 2)
    lines = upload_lines(BUFFER, 1000)
    early = read_output(server.proc, lines)
    assert early == lines
    if after is None:
        server.proc.send_signal(signal.SIGTERM)
    other = RawClient(server.port)
    for sent, reply in after or ():
        if sent in (NEXT_REQUEST, OWN_REQUEST):
            (other if sent is NEXT_REQUEST else client).sock.sendto(wrq(), ("127.0.0.1", server.port))
        elif sent is not None:
            client.send(sent)
        if reply:
            assert client.receive() == reply
    status, out, err = server.finish()
    assert (status, early + out, err) == (0, lines, "")
    # Besides the replies, at most the one last ACK sent unasked.
    assert client.unasked() in ([], [packet(ACK, 2)]) and other.silent()
    assert hub.stored() == {"image": data}
    assert wait_for(lambda: hub.types() == IMAGE_NOTICES, 2), hub.types()
    logged = net.logged()
    assert sum("stored image, 1000 bytes" in line for line in logged) == 1
    assert any("received signal 15" in line for line in logged) == (after is None)


def test_tftpd_block_numbers_wrap(qv, net, hub):
    """More than 65535 blocks: the block number wraps to 0 and the file stays whole."""
    blocks = 65536 + 3
    size = blocks * 512 + 100
    server = Server(qv, net, hub, env={"HUB_IMAGE_FLASH_SIZE": size})
    client = RawClient(server.port)
    client.send(wrq())
    assert client.receive() == packet(ACK, 0)
    chunk = image_of_size(512)
    for n in range(1, blocks + 1):
        client.send(packet(DATA, n & 0xFFFF, chunk))
        assert client.receive(10) == packet(ACK, n & 0xFFFF)
    client.send(packet(DATA, (blocks + 1) & 0xFFFF, b""))
    assert client.receive() == packet(ACK, (blocks + 1) & 0xFFFF)
    client.close()
    status, out, err = server.finish()
    assert (status, err) == (0, "")
    assert out.endswith(f"Total upload size: {blocks * 512} bytes\nTftp Image failed: Illegal image.\n")


# --- our client against tftpd-hpa ------------------------------------------------------


class HpaServer:
    def __init__(self, net, root):
        self.root = root
        self.proc = subprocess.Popen(net.prefix() + [
            # All addresses of the namespace: its loopback only. (Naming 127.0.0.1 fails:
            # the resolver's address check ignores loopback addresses.)
            "/usr/sbin/in.tftpd", "-4", "-L", "-s", str(root), "-c", "-p", "-u", "root"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # Ready once port 69 is taken.
        def bound():
            try:
                probe.bind(("127.0.0.1", 69))
            except OSError:
                return True
            probe.close()
            return False
        assert wait_for(bound, 5), "in.tftpd did not start"

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


@pytest.fixture
def hpa(net, tmp_path):
    root = tmp_path / "srv"
    root.mkdir()
    server = HpaServer(net, root)
    yield server
    server.close()


def run_tftp(qv, net, hub, *args, env=None, timeout=90):
    cmd, _ = command(qv.bindir, "tftp", [str(a) for a in args])
    return subprocess.run(net.prefix(net.workdir) + cmd, env=qv.env(hub.env(**(env or {}))),
                          cwd=net.workdir, capture_output=True, text=True, timeout=timeout)


def got_lines(total):
    return (f"Allocating {BUFFER} bytes for flash image.\nMemory allocated\n"
            f"Got image via tftp, total image size: {total}\n")


NOT_FOUND = "Tftp Image failed: tftp server OR file name not found.\n"
ILLEGAL = "Tftp Image failed: Illegal image.\n"
# (name, type, file, expected status, output, error output, stored)
FETCHES = [
    ("image-300", "i", image_of_size(300), 0, got_lines(300), "", "image"),
    ("image-512", "i", image_of_size(512), 0, got_lines(512), "", "image"),
    ("image-513", "i", image_of_size(513), 0, got_lines(513), "", "image"),
    ("image-2x512", "i", image_of_size(1024), 0, got_lines(1024), "", "image"),
    ("image-limit", "i", image_of_size(BUFFER - 1), 0, got_lines(BUFFER - 1), "", "image"),
    ("image-one-over", "i", image_of_size(BUFFER), 1,
     f"Allocating {BUFFER} bytes for flash image.\nMemory allocated\n"
     f"Image could not fit into {BUFFER} byte buffer.\n" + NOT_FOUND,
     "tftp: write: File too large\n", None),
    ("empty", "i", b"", 0, got_lines(0) + ILLEGAL, "", None),
    ("one-byte", "i", b"Q", 0, got_lines(1) + ILLEGAL, "", None),
    ("bad-crc", "i", image_of_size(700)[:-1] + b"?", 0, got_lines(700) + ILLEGAL, "", None),
    ("config-100", "c", config(100), 0, got_lines(100), "", "config"),
    ("config-1536", "c", config(1536), 0, got_lines(1536), "", "config"),
]


@pytest.mark.parametrize("name,kind,data,status,out,err,stored", FETCHES, ids=[f[0] for f in FETCHES])
def test_tftp_fetches_from_tftpd_hpa(qv, net, hub, hpa, name, kind, data, status, out, err, stored):
    (hpa.root / "file").write_bytes(data)
    (hub.flash / "image").write_bytes(b"old")
    r = run_tftp(qv, net, hub, "-g", "-t", kind, "-f", "file", "127.0.0.1")
    assert (r.returncode, r.stdout, r.stderr) == (status, out, err)
    expected = {"image": b"old"}
    if stored:
        expected[stored] = data
    assert hub.stored() == expected
    assert wait_for(lambda: hub.types() == ([LOAD_STARTING, LOAD_DONE] if kind == "i" else []), 2)


def test_tftp_missing_file_and_default_name(qv, net, hub, hpa):
    r = run_tftp(qv, net, hub, "-g", "127.0.0.1")
    assert (r.returncode, r.stdout, r.stderr) == (1, NOT_FOUND, "tftp: server says: File not found\n")
    assert wait_for(lambda: hub.types() == [LOAD_STARTING, LOAD_DONE], 2)
    (hpa.root / "vault.config").write_bytes(image_of_size(600))
    r = run_tftp(qv, net, hub, "-g", "127.0.0.1")
    assert (r.returncode, r.stdout) == (0, got_lines(600))


@pytest.mark.parametrize("size", [0, 100, 1024, 1500])
def test_tftp_backs_up_configuration(qv, net, tmp_path, hpa, size):
    data = config(size)
    hub = Hub(tmp_path, config_reply=data)
    try:
        (hpa.root / "backup.xml").write_bytes(b"stale")
        r = run_tftp(qv, net, hub, "-p", "-f", "backup.xml", "127.0.0.1")
        assert (r.returncode, r.stdout, r.stderr) == (
            0, f"backed up config file to backup.xml ({size} bytes)\n", "")
        assert (hpa.root / "backup.xml").read_bytes() == data
        assert hub.types() == [GET_CONFIG_FILE]
        assert hub.messages[0] == (GET_CONFIG_FILE, 27, 20, 1 << 30, 0, 0, 0)
    finally:
        hub.close()


def test_tftp_backup_without_system_daemon(qv, net, hub, hpa, tmp_path):
    hub.close()
    os.unlink(hub.dir / "20")
    r = run_tftp(qv, net, hub, "-p", "-v", "2", "127.0.0.1")
    assert r.returncode == 1
    assert r.stdout == "Could not back up config file.\n"
    assert r.stderr.startswith("tftp: read: ")
    assert any("could not send GET_CONFIG_FILE msg to ctld." in line for line in net.logged())


def test_tftp_without_bus(qv, net, hub, tmp_path):
    r = run_tftp(qv, net, hub, "-g", "127.0.0.1", env={"HUB_DIR": tmp_path / "missing"})
    assert (r.returncode, r.stdout, r.stderr) == (0, "failed to open comm link with ctld, tftp failed.", "")


@pytest.mark.parametrize("args", [
    [], ["-g"], ["127.0.0.1"], ["-p", "-t", "i", "127.0.0.1"], ["-p", "-t", "c", "127.0.0.1"],
    ["-g", "-t", "f", "127.0.0.1"], ["-p", "-g", "127.0.0.1"], ["-g", "-t", "x", "127.0.0.1"],
    ["-g", "-t", "", "127.0.0.1"],
])
def test_tftp_usage(qv, net, hub, args):
    r = run_tftp(qv, net, hub, *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", usage_text("tftp"))


class RawServer:
    """A hand-made server on port 69: answers from a transfer port of its own."""

    def __init__(self):
        self.listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.listen.bind(("127.0.0.1", 69))
        self.listen.settimeout(10)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(10)

    def request(self):
        data, self.client = self.listen.recvfrom(1024)
        return data

    def send(self, data, sock=None):
        (sock or self.sock).sendto(data, self.client)

    def receive(self, timeout=10):
        self.sock.settimeout(timeout)
        data, _ = self.sock.recvfrom(1024)
        return data

    def close(self):
        self.listen.close()
        self.sock.close()


def start_tftp(qv, net, hub, *args):
    cmd, _ = command(qv.bindir, "tftp", list(args))
    return subprocess.Popen(net.prefix(net.workdir) + cmd, env=qv.env(hub.env()),
                            cwd=net.workdir, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("error,shown", [
    (packet(ERROR, 1, b"%s%n%x and no NUL"), "tftp: server says: %s%n%x and no NUL\n"),
    (packet(ERROR, 2, b"\0"), "tftp: server says: Access violation\n"),
    (packet(ERROR, 2), "tftp: server says: Access violation\n"),
    (packet(ERROR, 9, b"\0"), ""),
])
def test_tftp_server_errors(qv, net, hub, error, shown):
    server = RawServer()
    try:
        proc = start_tftp(qv, net, hub, "-g", "-t", "c", "127.0.0.1")
        assert server.request() == struct.pack(">H", RRQ) + b"vault.config\0octet\0"
        server.send(error)
        out, err = proc.communicate(timeout=30)
        assert (proc.returncode, out, err) == (1, NOT_FOUND, shown)
    finally:
        server.close()


def test_tftp_ignores_junk_and_strays(qv, net, hub):
    """Junk from the server is dropped; a reply from another port counts as a timeout."""
    server = RawServer()
    stray = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stray.bind(("127.0.0.1", 0))
    try:
        proc = start_tftp(qv, net, hub, "-g", "-t", "c", "127.0.0.1")
        server.request()
        server.send(packet(DATA, 7, b"not yet"))  # its port becomes the server's
        for junk in (b"\x00", b"\x00\x03\x00", packet(9, 1), packet(ACK, 1), packet(DATA, 2, b"x")):
            server.send(junk)
        server.send(packet(DATA, 1, b"stray"), sock=stray)
        # The stray made the client send its request once more, to the port it learnt.
        assert server.receive().startswith(struct.pack(">H", RRQ))
        server.send(packet(DATA, 1, config(512)))
        assert server.receive() == packet(ACK, 1)
        server.send(packet(DATA, 1, config(512)))  # a repeat: the ACK goes out again
        assert server.receive() == packet(ACK, 1)
        server.send(packet(DATA, 2, b"</end>"))
        assert server.receive() == packet(ACK, 2)
        out, err = proc.communicate(timeout=30)
        assert (proc.returncode, out, err) == (0, got_lines(518), "tftp: timeout\n")
        assert hub.stored() == {"config": config(512) + b"</end>"}
    finally:
        stray.close()
        server.close()


def test_tftp_error_and_strays_after_the_first_block(qv, net, hub):
    """Blocks after the first land in the image buffer: a stray, a repeat and an ERROR there
    neither reach the stored file nor lose the ERROR's text."""
    (hub.flash / "config").write_bytes(b"old")
    server = RawServer()
    stray = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stray.bind(("127.0.0.1", 0))
    try:
        proc = start_tftp(qv, net, hub, "-g", "-t", "c", "127.0.0.1")
        server.request()
        server.send(packet(DATA, 1, config(512)))
        assert server.receive() == packet(ACK, 1)
        server.send(packet(DATA, 2, b"y" * 512), sock=stray)  # counts as a timeout
        assert server.receive() == packet(ACK, 1)
        server.send(packet(DATA, 1, b"z" * 512))  # a repeat: the ACK goes out again
        assert server.receive() == packet(ACK, 1)
        server.send(packet(DATA, 2, config(512)))
        assert server.receive() == packet(ACK, 2)
        server.send(packet(ERROR, 3, b"disk %n on fire"))
        out, err = proc.communicate(timeout=30)
        assert proc.returncode == 1
        assert out == f"Allocating {BUFFER} bytes for flash image.\nMemory allocated\n" + NOT_FOUND
        assert err == "tftp: timeout\ntftp: server says: disk %n on fire\n"
        assert hub.stored() == {"config": b"old"}
    finally:
        stray.close()
        server.close()


def test_tftp_put_ignores_repeated_acks_and_needs_the_last_one(tmp_path, qv, net):
    hub = Hub(tmp_path, config_reply=config(600))
    server = RawServer()
    try:
        proc = start_tftp(qv, net, hub, "-p", "127.0.0.1")
        assert server.request() == struct.pack(">H", WRQ) + b"vault.config\0octet\0"
        server.send(packet(ACK, 0))
        assert server.receive() == packet(DATA, 1, config(600)[:512])
        server.send(packet(ACK, 0))  # a repeat is not answered: that would double every block
        with pytest.raises(socket.timeout):
            server.receive(0.5)
        server.send(packet(ACK, 1))
        assert server.receive() == packet(DATA, 2, config(600)[512:])
        # The last block unacknowledged: after five tries the backup has failed.
        start = time.monotonic()
        out, err = proc.communicate(timeout=60)
        assert 20 < time.monotonic() - start < 40
        assert (proc.returncode, out) == (1, "Could not back up config file.\n")
        assert err == "tftp: timeout\n" * 5 + "tftp: last timeout\n"
    finally:
        server.close()
        hub.close()


# --- faults on the link ------------------------------------------------------------------


def faults(net, loss, dup):
    net.nft(f"""table ip fault {{
  chain input {{ type filter hook input priority 0; policy accept;
    meta l4proto udp numgen random mod 100 < {dup} dup to 127.0.0.1 device "lo"
    meta l4proto udp numgen random mod 100 < {loss} drop
  }}
}}""")


def drop_once(net, head):
    """Drops the first UDP datagram to each port that starts with the 4 bytes `head`;
    its repeats get through."""
    net.nft(f"""table ip fault {{
  set dropped {{ type inet_service; flags dynamic; }}
  chain input {{ type filter hook input priority 0; policy accept;
    meta l4proto udp @th,64,32 0x{head.hex()} udp dport != @dropped add @dropped {{ udp dport }} drop
  }}
}}""")


def dropped(net):
    listing = subprocess.run(net.prefix() + ["nft", "list", "set", "ip", "fault", "dropped"],
                             capture_output=True, text=True, check=True).stdout
    return "elements" in listing


# tftp-hpa's client as the tests set it, and with its defaults (a repeat after 5 s, 25 s in all)
@pytest.mark.parametrize("rexmt,total", [(1, 5), (5, 25)], ids=["rexmt-1", "hpa-defaults"])
def test_tftpd_answers_the_last_block_again_when_its_ack_is_lost(qv, net, hub, tmp_path, rexmt,
                                                                  total):
    drop_once(net, packet(ACK, 2))
    data = image_of_size(1000)
    status, out, err, client = serve_put(qv, net, hub, tmp_path, data, rexmt=rexmt, total=total)
    assert dropped(net)
    assert (status, out, err) == (0, upload_lines(BUFFER, 1000), "")
    assert client.returncode == 0 and "Transfer timed out" not in client.stdout, client.stdout
    assert hub.stored() == {"image": data}
    assert wait_for(lambda: hub.types() == IMAGE_NOTICES, 2), hub.types()
    assert sum("stored image, 1000 bytes" in line for line in net.logged()) == 1


@pytest.mark.parametrize("loss,dup", [(10, 10), (30, 30)])
def test_tftpd_under_loss_and_duplication(qv, net, hub, tmp_path, loss, dup):
    faults(net, loss, dup)
    data = config(4000)
    (hub.flash / "config").write_bytes(b"old")
    status, out, err, client = serve_put(qv, net, hub, tmp_path, data, total=30)
    assert status == 0, err
    if hub.stored() == {"config": data}:
        assert out == upload_lines(65536, 4000)
    else:
        # Failed cleanly: the earlier file is untouched.
        assert hub.stored() == {"config": b"old"}
        assert "last timeout" in err or "failed to read" in out


@pytest.mark.parametrize("loss,dup", [(10, 10), (30, 30)])
def test_tftp_under_loss_and_duplication(qv, net, tmp_path, hpa, loss, dup):
    hub = Hub(tmp_path, config_reply=config(3000))
    try:
        faults(net, loss, dup)
        data = image_of_size(4000)
        (hpa.root / "file").write_bytes(data)
        r = run_tftp(qv, net, hub, "-g", "-f", "file", "127.0.0.1", timeout=120)
        if r.returncode == 0:
            assert r.stdout == got_lines(4000)
            assert hub.stored() == {"image": data}
        else:
            assert r.stdout.endswith(NOT_FOUND) and "last timeout" in r.stderr
            assert hub.stored() == {}
        r = run_tftp(qv, net, hub, "-p", "-f", "backup.xml", "127.0.0.1", timeout=120)
        if r.returncode == 0:
            assert (hpa.root / "backup.xml").read_bytes() == config(3000)
        else:
            assert r.stdout == "Could not back up config file.\n"
    finally:
        hub.close()
