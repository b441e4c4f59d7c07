"""ping and ping6 over real raw sockets, inside two network namespaces of the test's own.

The applet runs on the near side (see netpair.py), whose /var is a private tmpfs. The
reports to the diagnostics daemon are read from a socket the test binds as $HUB_DIR/21
(and as the requester's id for -t) in a temporary directory; the system log from a
socket bound as the near side's /var/log/log. Malformed, foreign, forged and duplicate
packets come from raw sockets on the far side, whose kernel is told not to answer echo
requests for those tests. iputils ping runs on the same pair where the output is meant to agree.
"""
import os
import re
import signal
import socket
import struct
import threading
import time

import pytest

from conftest import usage_text
from netpair import FAR_LL, FAR_V4, NEAR_IF, NEAR_V4, NetPair, can_build

pytestmark = pytest.mark.root

LONG_NAME = "a-rather-long-host-name-for-the-report." + "x" * 21  # 60 characters
REPLY = re.compile(r"^(\d+) bytes from (\S+): (icmp6?_seq)=(\d+) ttl=(-?\d+)"
                   r"(?: time=(\d+)\.(\d) ms)?( \(DUP!\))?$")
HEADER = struct.Struct("!7I")


@pytest.fixture
def pair(tmp_path, bindir):
    reason = can_build()
    if reason:
        pytest.skip(reason)
    p = NetPair(tmp_path / "ns", bindir, hosts=f"127.0.0.1 {LONG_NAME}\n{FAR_V4} far4\n")
    yield p
    p.close()


@pytest.fixture
def tmp_path(tmp_path):
    (tmp_path / "ns").mkdir()
    (tmp_path / "hub").mkdir()
    return tmp_path


def bind_dgram(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(str(path))
    return s


def drain(sock, wait=0.5):
    """Every datagram queued on sock, waiting up to `wait` seconds for the first."""
    out = []
    sock.settimeout(wait)
    while True:
        try:
            out.append(sock.recv(70000))
        except (socket.timeout, BlockingIOError):
            return out
        sock.settimeout(0)


def report(state, host, success, failure, times, requester=0, dst=21):
    """A whole HUB_MSG_PING_STATE_CHANGED message as the bus carries it. times: the
    round trips so far in tenths of a millisecond."""
    if success:
        avg, low, high = sum(times) // (success * 10), min(times) // 10, max(times) // 10
    else:
        avg = low = high = 0
    body = (state.encode().ljust(64, b"\0") + host.encode()[:47].ljust(48, b"\0") +
            struct.pack("!6I", success, failure, avg, low, high, requester))
    return HEADER.pack(0x10000267, 40, dst, 0x80000000, 0, 0, 136) + body


def replies(stdout):
    return [REPLY.match(line) for line in stdout.splitlines() if REPLY.match(line)]


def tenths(match):
    return int(match.group(6)) * 10 + int(match.group(7))


def statistics(host, transmitted, received, duplicates=0):
    dup = f"{duplicates} duplicates, " if duplicates else ""
    loss = (transmitted - received) * 100 // transmitted
    return (f"\n--- {host} ping statistics ---\n{transmitted} packets transmitted, "
            f"{received} packets received, {dup}{loss}% packet loss\n")


# ------------------------------------------------------------------ usage and errors

@pytest.mark.parametrize("name", ["ping", "ping6"])
@pytest.mark.parametrize("args", [[], ["-q"], ["-x", "h"], ["-"], ["-c"], ["-s"], ["-q", "-c"]])
def test_usage_errors(pair, name, args):
    r = pair.run(name, *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", usage_text(name))


@pytest.mark.parametrize("name, args, message", [
    ("ping", ["-s", "65508", "h"], "ping: data size 65508 out of range 0-65507\n"),
    ("ping", ["-s", "-1", "h"], "ping: data size -1 out of range 0-65507\n"),
    ("ping6", ["-s", "65528", "h"], "ping6: data size 65528 out of range 0-65527\n"),
    ("ping", ["-c", "1", "nosuch.invalid"], "ping: nosuch.invalid: Unknown host\n"),
    ("ping6", ["-c", "1", "nosuch.invalid"], "ping6: nosuch.invalid: Unknown host\n"),
    # Each resolves only names of its own family.
    ("ping", ["-c", "1", "::1"], "ping: ::1: Unknown host\n"),
    ("ping6", ["-c", "1", "far4"], "ping6: far4: Unknown host\n"),
    ("ping6", ["-c", "1", "-I", "nosuch0", "::1"], "ping6: nosuch0: invalid interface name\n"),
])
def test_errors_before_the_run(pair, tmp_path, name, args, message):
    warden = bind_dgram(tmp_path / "hub" / "21")
    r = pair.run(name, *args, env={"HUB_DIR": str(tmp_path / "hub")})
    assert (r.returncode, r.stdout, r.stderr) == (1, "", message)
    assert drain(warden, 0.1) == []  # no run started, nothing reported


@pytest.mark.parametrize("name", ["ping", "ping6"])
def test_raw_socket_needs_privilege(pair, name):
    r = pair.run(name, "-c", "1", "127.0.0.1", user=65534)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"{name}: permission denied. (are you root?)\n"


# ------------------------------------------------------------------ replies and reports

def test_loopback_reports_every_reply_to_warden_and_requester(pair, tmp_path):
    hub = tmp_path / "hub"
    warden, requester = bind_dgram(hub / "21"), bind_dgram(hub / "77")
    r = pair.run("ping", "-c", "2", "-t", "77", "127.0.0.1", env={"HUB_DIR": str(hub)})
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "PING 127.0.0.1 (127.0.0.1): 56 data bytes"
    got = replies(r.stdout)
    assert [(m.group(1, 2, 3, 4, 5), m.group(8)) for m in got] == [
        (("56", "127.0.0.1", "icmp_seq", "0", "64"), None),
        (("56", "127.0.0.1", "icmp_seq", "1", "64"), None)]
    times = [tenths(m) for m in got]
    low, high = min(times), max(times)
    avg = sum(times) // 2
    assert r.stdout.endswith(statistics("127.0.0.1", 2, 2) +
                             f"round-trip min/avg/max = {low // 10}.{low % 10}/"
                             f"{avg // 10}.{avg % 10}/{high // 10}.{high % 10} ms\n")
    expected = [report("Ping_InProgress", "127.0.0.1", 1, 0, times[:1], 77),
                report("Ping_InProgress", "127.0.0.1", 2, 0, times, 77),
                report("Complete", "127.0.0.1", 2, 0, times, 77)]
    assert drain(warden) == expected
    # The same messages, addressed to the requester.
    assert drain(requester) == [m[:8] + struct.pack("!I", 77) + m[12:] for m in expected]


def test_long_host_name_is_cut_in_the_report(pair, tmp_path):
    hub = tmp_path / "hub"
    warden = bind_dgram(hub / "21")
    r = pair.run("ping", "-q", "-c", "1", LONG_NAME, env={"HUB_DIR": str(hub)})
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"PING {LONG_NAME} (127.0.0.1): 56 data bytes\n" +
                               statistics(LONG_NAME, 1, 1))
    messages = drain(warden)
    assert [m[28 + 64:28 + 112] for m in messages] == [LONG_NAME[:47].encode() + b"\0"] * 2
    assert [m[28:28 + 16].rstrip(b"\0") for m in messages] == [b"Ping_InProgress", b"Complete"]


@pytest.mark.parametrize("size", [0, 7, 8, 57, 65507])
def test_data_sizes(pair, tmp_path, size):
    # 57: an odd length, which the kernel answers only if the checksum's last byte is
    # right. Below 8 there is no room for the send time: counted, not timed.
    hub = tmp_path / "hub"
    warden = bind_dgram(hub / "21")
    r = pair.run("ping", "-c", "1", "-s", size, "127.0.0.1", env={"HUB_DIR": str(hub)})
    assert r.returncode == 0, r.stderr
    got = replies(r.stdout)
    assert [m.group(1, 4) for m in got] == [(str(size), "0")]
    timed = size >= 8
    assert (got[0].group(6) is not None) == timed
    assert ("round-trip" in r.stdout) == timed
    times = [tenths(got[0])] if timed else [0]
    assert drain(warden)[-1] == report("Complete", "127.0.0.1", 1, 0, times)


def test_quiet_and_count_attached_to_option_and_arguments_after_host(pair):
    # "-c9 1": the count comes from the next argument; "-c 1" after the host is ignored,
    # so the default of 4 replies holds.
    r = pair.run("ping", "-q", "-c9", "1", "127.0.0.1")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("PING 127.0.0.1 (127.0.0.1): 56 data bytes\n" +
                               statistics("127.0.0.1", 1, 1) + "round-trip ")
    r = pair.run("ping", "-q", "127.0.0.1", "-c", "1")
    assert r.stdout.startswith("PING 127.0.0.1 (127.0.0.1): 56 data bytes\n" +
                               statistics("127.0.0.1", 4, 4))


def test_count_zero_runs_until_interrupted(pair, tmp_path):
    hub = tmp_path / "hub"
    warden = bind_dgram(hub / "21")
    p = pair.popen("ping", "-c", "0", "-l", "127.0.0.1", env={"HUB_DIR": str(hub)})
    try:
        assert p.stdout.readline() == "PING 127.0.0.1 (127.0.0.1): 56 data bytes\n"
        assert REPLY.match(p.stdout.readline().rstrip("\n"))
        assert REPLY.match(p.stdout.readline().rstrip("\n"))
        assert pair.var("pingPid").read_text() == f"{p.pid}\n"
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=20)
    finally:
        p.kill()
        p.wait()
    assert (p.returncode, err) == (0, "")
    # The interrupt comes between the second and the third request, unless the machine
    # is very slow.
    assert re.match(r"\n--- 127.0.0.1 ping statistics ---\n([23]) packets transmitted, "
                    r"\1 packets received, 0% packet loss\nround-trip ", out), out
    assert not pair.var("pingPid").exists()
    messages = drain(warden)
    assert messages[-1][28:28 + 9] == b"Complete\0"


@pytest.mark.parametrize("quiet", [False, True])
def test_loopback_test_mode_records_yes(pair, quiet):
    r = pair.run("ping", "-b", *(["-q"] if quiet else []), "-c", "1", "127.0.0.1")
    assert r.returncode == 0, r.stderr
    if quiet:
        assert r.stdout == ""
    else:
        assert [m.group(1, 2, 4) for m in replies(r.stdout)] == [("56", "127.0.0.1", "0")]
        assert len(r.stdout.splitlines()) == 1
    assert pair.var("loopback").read_text() == "yes\n"


def test_no_reply_waits_ten_seconds_then_records_no(pair, tmp_path):
    hub = tmp_path / "hub"
    warden = bind_dgram(hub / "21")
    pair.sysctl("far", "net.ipv4.icmp_echo_ignore_all", 1)
    start = time.monotonic()
    p = pair.popen("ping", "-b", "-l", "-c", "1", FAR_V4, env={"HUB_DIR": str(hub)})
    try:
        for _ in range(100):
            if pair.var("pingPid").exists():
                break
            time.sleep(0.05)
        assert pair.var("pingPid").read_text() == f"{p.pid}\n"
        out, err = p.communicate(timeout=30)
    finally:
        p.kill()
        p.wait()
    assert time.monotonic() - start >= 9.5
    assert (p.returncode, out, err) == (1, "", "")
    assert pair.var("loopback").read_text() == "no\n"
    assert not pair.var("pingPid").exists()
    assert drain(warden) == [report("Complete", FAR_V4, 0, 1, [])]


def test_send_failure_reports_and_logs(pair, tmp_path):
    hub = tmp_path / "hub"
    log = bind_dgram(pair.var("log/log"))
    # No WARDEN socket: the failed report is logged too.
    r = pair.run("ping", "-b", "-c", "1", "10.99.0.1", env={"HUB_DIR": str(hub)})
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "ping: sendto: Network is unreachable\n"
    assert pair.var("loopback").read_text() == "no\n"
    lines = [m.decode() for m in drain(log)]
    assert len(lines) == 2, lines
    assert re.fullmatch(r"<27>\w{3} [ \d]\d \d\d:\d\d:\d\d ping: "
                        r"sendping:\d+: Fail to do the loopback\.\.", lines[0])
    assert re.fullmatch(r"<27>.* ping: sendEventMessage:\d+: could not send out "
                        r"HUB_MSG_PING_STATE_CHANGED to WARDEN, ret=2", lines[1])


def test_send_failure_report_without_loopback_mode(pair, tmp_path):
    hub = tmp_path / "hub"
    warden = bind_dgram(hub / "21")
    r = pair.run("ping", "-c", "1", "10.99.0.1", env={"HUB_DIR": str(hub)})
    assert (r.returncode, r.stderr) == (1, "ping: sendto: Network is unreachable\n")
    assert r.stdout == "PING 10.99.0.1 (10.99.0.1): 56 data bytes\n"
    assert drain(warden) == [report("Error_CannotResolveHostName", "10.99.0.1", 0, 1, [])]


@pytest.mark.parametrize("args, stderr", [
    (["-c", "1", "nosuch.invalid"], "ping: nosuch.invalid: Unknown host\n"),
    (["-c", "1", "10.99.0.1"], "ping: sendto: Network is unreachable\n"),
    (["-s", "65508", "h"], "ping: data size 65508 out of range 0-65507\n"),
    (["-c"], usage_text("ping")),
])
def test_pid_file_removed_after_failures(pair, args, stderr):
    r = pair.run("ping", "-l", *args)
    assert (r.returncode, r.stderr) == (1, stderr)
    assert not pair.var("pingPid").exists()


@pytest.mark.parametrize("ending", [signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE])
def test_pid_file_removed_when_a_signal_ends_the_run(pair, ending):
    p = pair.popen("ping", "-c", "0", "-l", "127.0.0.1")
    try:
        assert p.stdout.readline() == "PING 127.0.0.1 (127.0.0.1): 56 data bytes\n"
        assert REPLY.match(p.stdout.readline().rstrip("\n"))
        assert pair.var("pingPid").read_text() == f"{p.pid}\n"
        if ending == signal.SIGPIPE:
            p.stdout.close()  # the reader goes away: the next reply line meets no one
        else:
            p.send_signal(ending)
        p.wait(timeout=20)
    finally:
        p.kill()
        p.wait()
    # Ended by the signal itself, as without the pid file.
    assert p.returncode == -ending
    assert not pair.var("pingPid").exists()


# ------------------------------------------------------------------ injected packets

def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def icmp4(type_, ident, seq, data, code=0):
    head = struct.pack("!BBHHH", type_, code, 0, ident, seq)
    return struct.pack("!BBHHH", type_, code, checksum(head + data), ident, seq) + data


def ipv4(payload, ttl=64, options=b""):
    ihl = (20 + len(options)) // 4
    head = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, 20 + len(options) + len(payload), 0, 0,
                       ttl, 1, 0, socket.inet_aton(FAR_V4), socket.inet_aton(NEAR_V4))
    return head + options + payload


def far_responder(pair, build, requests):
    """Answers `requests` echo requests on the far side with the packets build() makes
    from (ident, seq, data); returns the thread."""
    listen = pair.socket("far", socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    send = pair.socket("far", socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    listen.settimeout(15)

    def serve():
        try:
            done = 0
            while done < requests:
                packet = listen.recv(70000)
                icmp = packet[(packet[0] & 15) * 4:]
                if icmp[0] != 8:
                    continue
                ident, seq = struct.unpack("!HH", icmp[4:8])
                for out in build(ident, seq, icmp[8:]):
                    send.sendto(out, (NEAR_V4, 0))
                done += 1
        except socket.timeout:
            pass
        finally:
            listen.close()
            send.close()

    t = threading.Thread(target=serve)
    t.start()
    return t


def far_responder6(pair, build, requests, hops=None):
    """The same for ping6: build() makes ICMPv6 messages from (ident, seq, data), sent back
    to where each echo request came from, with the hop limit given."""
    listen = pair.socket("far", socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
    listen.settimeout(15)
    if hops is not None:
        listen.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_UNICAST_HOPS, hops)

    def serve():
        try:
            done = 0
            while done < requests:
                data, sender = listen.recvfrom(70000)
                if data[0] != 128:
                    continue
                ident, seq = struct.unpack("!HH", data[4:8])
                for out in build(ident, seq, data[8:]):
                    listen.sendto(out, sender)
                done += 1
        except socket.timeout:
            pass
        finally:
            listen.close()

    t = threading.Thread(target=serve)
    t.start()
    return t


def icmp6(type_, ident, seq, data):
    """An ICMPv6 echo message; the kernel fills in the checksum of a raw ICMPv6 socket."""
    return struct.pack("!BBHHH", type_, 0, 0, ident, seq) + data


def test_foreign_malformed_and_duplicate_packets(pair, tmp_path):
    hub = tmp_path / "hub"
    warden = bind_dgram(hub / "21")
    pair.sysctl("far", "net.ipv4.icmp_echo_ignore_all", 1)
    nops = b"\x01" * 40  # a 60-byte IP header

    def build(ident, seq, data):
        genuine = ipv4(icmp4(0, ident, seq, data), ttl=33)
        if seq:
            return [genuine]
        return [
            ipv4(icmp4(0, ident ^ 1, seq, data)),          # another ping's reply
            ipv4(icmp4(3, ident, seq, data, code=1)),      # warnings name the type
            ipv4(icmp4(13, ident, seq, data)),
            ipv4(icmp4(99, ident, seq, data)),
            ipv4(icmp4(8, ident, seq, data)),              # a request: ignored
            ipv4(icmp4(0, ident, seq, b""), options=nops),  # 68 bytes: no room for the time
            ipv4(icmp4(0, ident, seq, b"")[:4], options=nops),  # ICMP header cut short
            ipv4(icmp4(0, ident, seq, data[:10])),         # shorter than the data size
            genuine, genuine,                               # the second is a duplicate
        ]

    t = far_responder(pair, build, 2)
    r = pair.run("ping", "-c", "2", FAR_V4, env={"HUB_DIR": str(hub)})
    t.join()
    assert r.returncode == 0, r.stderr
    assert r.stderr == ("ping: Warning: Got ICMP 3 (Destination Unreachable)\n"
                        "ping: Warning: Got ICMP 13 (Timestamp Request)\n"
                        "ping: Warning: Got ICMP 99 (unknown ICMP type)\n")
    got = replies(r.stdout)
    assert [(m.group(1, 2, 4, 5), m.group(8)) for m in got] == [
        (("56", FAR_V4, "0", "33"), None), (("56", FAR_V4, "0", "33"), " (DUP!)"),
        (("56", FAR_V4, "1", "33"), None)]
    times = [tenths(m) for m in got]
    assert statistics(FAR_V4, 2, 2, 1) in r.stdout
    avg = sum(times) // 3  # the printed average counts the duplicate
    assert f"/{avg // 10}.{avg % 10}/" in r.stdout
    # The duplicate's time counts and it is reported; the reported average divides by
    # the replies without it.
    assert drain(warden) == [report("Ping_InProgress", FAR_V4, 1, 0, times[:1]),
                             report("Ping_InProgress", FAR_V4, 1, 0, times[:2]),
                             report("Ping_InProgress", FAR_V4, 2, 0, times),
                             report("Complete", FAR_V4, 2, 0, times)]


def bad_checksum(packet):
    """An IPv4 datagram whose ICMP checksum no longer holds."""
    return packet[:22] + bytes([packet[22] ^ 0x10]) + packet[23:]


# Packets sent ahead of the genuine reply to the first request; none of them may count.
FORGED_REPLIES = {
    "next sequence, not sent yet": lambda ident, seq, data: [ipv4(icmp4(0, ident, seq + 1, data))],
    "sequence never sent": lambda ident, seq, data: [ipv4(icmp4(0, ident, 1000, data)),
                                                     ipv4(icmp4(0, ident, 65535, data))],
    "bad checksum": lambda ident, seq, data: [bad_checksum(ipv4(icmp4(0, ident, seq, data)))],
    "data changed after the checksum": lambda ident, seq, data: [
        ipv4(icmp4(0, ident, seq, data)[:-1] + bytes([data[-1] ^ 0xFF]))],
}


@pytest.mark.parametrize("forged", FORGED_REPLIES.values(), ids=FORGED_REPLIES.keys())
def test_forged_replies_are_not_counted(pair, tmp_path, forged):
    hub = tmp_path / "hub"
    warden = bind_dgram(hub / "21")
    pair.sysctl("far", "net.ipv4.icmp_echo_ignore_all", 1)

    def build(ident, seq, data):
        genuine = ipv4(icmp4(0, ident, seq, data), ttl=33)
        return [*forged(ident, seq, data), genuine] if seq == 0 else [genuine]

    t = far_responder(pair, build, 2)
    r = pair.run("ping", "-c", "2", FAR_V4, env={"HUB_DIR": str(hub)})
    t.join()
    assert (r.returncode, r.stderr) == (0, "")
    got = replies(r.stdout)
    assert [(m.group(1, 2, 4, 5), m.group(8)) for m in got] == [
        (("56", FAR_V4, "0", "33"), None), (("56", FAR_V4, "1", "33"), None)]
    assert statistics(FAR_V4, 2, 2) in r.stdout
    times = [tenths(m) for m in got]
    assert drain(warden) == [report("Ping_InProgress", FAR_V4, 1, 0, times[:1]),
                             report("Ping_InProgress", FAR_V4, 2, 0, times),
                             report("Complete", FAR_V4, 2, 0, times)]


def test_forged_replies_do_not_hide_a_lost_request(pair, tmp_path):
    # The first request gets only forged answers, the second the genuine one.
    hub = tmp_path / "hub"
    warden = bind_dgram(hub / "21")
    pair.sysctl("far", "net.ipv4.icmp_echo_ignore_all", 1)

    def build(ident, seq, data):
        if seq == 0:
            return [out for forge in FORGED_REPLIES.values() for out in forge(ident, seq, data)]
        return [ipv4(icmp4(0, ident, seq, data), ttl=33)] if seq == 1 else []

    t = far_responder(pair, build, 2)
    p = pair.popen("ping", "-c", "0", FAR_V4, env={"HUB_DIR": str(hub)})
    watchdog = threading.Timer(30, p.kill)
    watchdog.start()
    try:
        assert p.stdout.readline() == f"PING {FAR_V4} ({FAR_V4}): 56 data bytes\n"
        line = REPLY.match(p.stdout.readline().rstrip("\n"))
        assert line and line.group(4, 5, 8) == ("1", "33", None), line
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=20)
    finally:
        watchdog.cancel()
        p.kill()
        p.wait()
        t.join()
    assert (p.returncode, err) == (0, "")
    # The interrupt comes before the third request, unless the machine is very slow.
    sent = re.match(r"\n--- \S+ ping statistics ---\n([23]) packets transmitted", out)
    assert sent, out
    transmitted = int(sent.group(1))
    assert out.startswith(statistics(FAR_V4, transmitted, 1) + "round-trip "), out
    assert drain(warden)[-1] == report("Complete", FAR_V4, 1, transmitted - 1, [tenths(line)])


def test_output_agrees_with_iputils(pair):
    ours = pair.run("ping", "-c", "2", FAR_V4)
    theirs = pair.peer("ping", "-c", "2", FAR_V4)
    assert ours.returncode == theirs.returncode == 0, (ours.stderr, theirs.stderr)
    # Same source and ttl; ours counts data bytes where iputils counts the ICMP message.
    pick = re.compile(r"^\d+ bytes from ([^:]+): icmp_seq=\d+ ttl=(\d+) time=", re.M)
    assert pick.findall(ours.stdout) == pick.findall(theirs.stdout) == [(FAR_V4, "64")] * 2
    header = f"--- {FAR_V4} ping statistics ---"
    assert header in ours.stdout.splitlines() and header in theirs.stdout.splitlines()
    counts = re.compile(r"^(\d+) packets transmitted, (\d+) (?:packets )?received, .*?(\d+)% packet loss",
                        re.M)
    assert counts.findall(ours.stdout) == counts.findall(theirs.stdout) == [("2", "2", "0")]


# ------------------------------------------------------------------ ping6

def test_ping6_loopback_and_hop_limit(pair):
    r = pair.run("ping6", "-c", "2", "::1")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("PING ::1 (::1): 56 data bytes\n")
    # The hop limit arrives only when asked for with IPV6_RECVHOPLIMIT.
    assert [m.group(1, 2, 3, 4, 5) for m in replies(r.stdout)] == [
        ("64", "::1", "icmp6_seq", "0", "64"), ("64", "::1", "icmp6_seq", "1", "64")]
    assert statistics("::1", 2, 2) + "round-trip min/avg/max = " in r.stdout


def test_ping6_runs_until_interrupted_and_quiet(pair):
    p = pair.popen("ping6", "-v", "-q", "::1")  # the last of -v and -q wins
    try:
        assert p.stdout.readline() == "PING ::1 (::1): 56 data bytes\n"
        time.sleep(1.5)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=20)
    finally:
        p.kill()
        p.wait()
    assert (p.returncode, err) == (0, "")
    assert re.match(r"\n--- ::1 ping statistics ---\n([23]) packets transmitted, \1 packets "
                    r"received, 0% packet loss\nround-trip min/avg/max = [\d./]+ ms\n$", out), out


@pytest.mark.parametrize("size", [0, 7, 57, 65527])
def test_ping6_data_sizes(pair, size):
    r = pair.run("ping6", "-c", "1", "-s", size, "::1")
    assert r.returncode == 0, r.stderr
    got = replies(r.stdout)
    assert [m.group(1, 4) for m in got] == [(str(size + 8), "0")]
    assert (got[0].group(6) is not None) == (size >= 8) == ("round-trip" in r.stdout)


def test_ping6_link_local_with_interface(pair):
    r = pair.run("ping6", "-c", "1", "-I", NEAR_IF, FAR_LL)
    assert r.returncode == 0, r.stderr
    assert [m.group(1, 2, 4, 5) for m in replies(r.stdout)] == [("64", FAR_LL, "0", "64")]
    # A multicast destination: the reply line names the destination, not the sender.
    r = pair.run("ping6", "-c", "1", "-s", "4", "-I", NEAR_IF, "ff02::1")
    assert r.returncode == 0, r.stderr
    assert [m.group(1, 2, 6) for m in replies(r.stdout)] == [("12", "ff02::1", None)]
    assert "round-trip" not in r.stdout


def test_ping6_output_agrees_with_iputils(pair):
    ours = pair.run("ping6", "-c", "2", "-I", NEAR_IF, FAR_LL)
    theirs = pair.peer("ping", "-6", "-c", "2", "-I", NEAR_IF, FAR_LL)
    assert ours.returncode == theirs.returncode == 0, (ours.stderr, theirs.stderr)
    pick = re.compile(r"^(\d+) bytes from ([^:%]+(?::[^:%]*)*?)(?:%\w+)?: icmp6?_seq=\d+ ttl=(\d+)",
                      re.M)
    assert pick.findall(ours.stdout) == pick.findall(theirs.stdout) == [("64", FAR_LL, "64")] * 2


def test_ping6_injected_packets_and_verbose_warnings(pair):
    pair.sysctl("far", "net.ipv6.icmp.echo_ignore_all", 1)

    def build(ident, seq, body):
        if seq:
            return [icmp6(129, ident, seq, body)]
        return [icmp6(129, ident ^ 1, seq, body), icmp6(1, ident, seq, body),
                icmp6(2, ident, seq, body), icmp6(200, ident, seq, body),
                icmp6(128, ident, seq, body), icmp6(129, ident, seq, body[:20]),
                icmp6(129, ident, seq, body), icmp6(129, ident, seq, body)]

    t = far_responder6(pair, build, 2, hops=33)
    r = pair.run("ping6", "-v", "-c", "2", "-I", NEAR_IF, FAR_LL)
    t.join()
    assert r.returncode == 0, r.stderr
    assert r.stderr == ("ping6: Warning: Got ICMP 1 (Destination Unreachable)\n"
                        "ping6: Warning: Got ICMP 2 (Packet too big)\n"
                        "ping6: Warning: Got ICMP 200 (unknown ICMP type)\n")
    assert [(m.group(1, 2, 4, 5), m.group(8)) for m in replies(r.stdout)] == [
        (("64", FAR_LL, "0", "33"), None), (("64", FAR_LL, "0", "33"), " (DUP!)"),
        (("64", FAR_LL, "1", "33"), None)]
    assert statistics(FAR_LL, 2, 2, 1) in r.stdout


@pytest.mark.parametrize("forged_seq", [lambda seq: seq + 1, lambda seq: 1000],
                         ids=["next sequence, not sent yet", "sequence never sent"])
def test_ping6_replies_to_sequences_not_sent_are_not_counted(pair, forged_seq):
    pair.sysctl("far", "net.ipv6.icmp.echo_ignore_all", 1)

    def build(ident, seq, body):
        forged = [icmp6(129, ident, forged_seq(seq), body)] if seq == 0 else []
        return forged + [icmp6(129, ident, seq, body)]

    t = far_responder6(pair, build, 2)
    r = pair.run("ping6", "-c", "2", "-I", NEAR_IF, FAR_LL)
    t.join()
    assert (r.returncode, r.stderr) == (0, "")
    assert [(m.group(4), m.group(8)) for m in replies(r.stdout)] == [("0", None), ("1", None)]
    assert statistics(FAR_LL, 2, 2) in r.stdout


def test_ping6_without_verbose_filters_warnings(pair):
    pair.sysctl("far", "net.ipv6.icmp.echo_ignore_all", 1)
    t = far_responder6(pair, lambda ident, seq, body: [icmp6(kind, ident, seq, body)
                                                       for kind in (1, 129)], 1)
    r = pair.run("ping6", "-c", "1", "-I", NEAR_IF, FAR_LL)
    t.join()
    assert (r.returncode, r.stderr) == (0, "")
    assert len(replies(r.stdout)) == 1
