"""insmod, rmmod and dmesg, with their kernel calls caught before they reach the kernel.

Each run starts the applet in a user namespace of its own (no capability of the host)
under a seccomp filter that hands every init_module, delete_module and syslog call to
the test as a user notification, and refuses finit_module outright. The test reads the
call's arguments from the process's memory, writes ring-buffer data where dmesg asked
for it, and answers with a result or an error. Opens are handed over too: the module
list the test keeps stands in for /proc/modules (a descriptor of the test's own put into
the process), every other open goes on to the kernel. No module is loaded or removed,
the host's ring buffer is never cleared and its console level never changed.
"""
import ctypes
import errno
import fcntl
import os
import platform
import select
import socket
import struct
import subprocess
import tempfile
import time

import pytest

from conftest import Runner, command, usage_text

libc = ctypes.CDLL(None, use_errno=True)

SYSCALLS = {175: "init_module", 176: "delete_module", 103: "syslog", 257: "openat", 2: "open"}
AUDIT_ARCH_X86_64 = 0xC000003E
RET_KILL, RET_NOTIFY, RET_ALLOW, RET_ERRNO = 0x80000000, 0x7FC00000, 0x7FFF0000, 0x00050000
NOTIF_RECV, NOTIF_SEND, NOTIF_ADDFD = 0xC0502100, 0xC0182101, 0x40182103
FLAG_CONTINUE, ADDFD_SEND = 1, 2


def _bpf(code, k, jt=0, jf=0):
    return struct.pack("HBBI", code, jt, jf, k)


LD, JEQ, JGE, RET = 0x20, 0x15, 0x35, 0x06
FILTER = b"".join([
    _bpf(LD, 4),                              # 0 arch
    _bpf(JEQ, AUDIT_ARCH_X86_64, 0, 11),      # 1 other arch: kill
    _bpf(LD, 0),                              # 2 call number
    _bpf(JGE, 0x40000000, 9, 0),              # 3 x32 numbers: kill
    _bpf(JEQ, 175, 6, 0),                     # 4 init_module: ask the test
    _bpf(JEQ, 176, 5, 0),                     # 5 delete_module: ask the test
    _bpf(JEQ, 103, 4, 0),                     # 6 syslog: ask the test
    _bpf(JEQ, 257, 3, 0),                     # 7 openat: ask the test
    _bpf(JEQ, 2, 2, 0),                       # 8 open: ask the test
    _bpf(JEQ, 313, 2, 0),                     # 9 finit_module: EPERM
    _bpf(RET, RET_ALLOW),                     # 10
    _bpf(RET, RET_NOTIFY),                    # 11
    _bpf(RET, RET_ERRNO | errno.EPERM),       # 12
    _bpf(RET, RET_KILL),                      # 13
])


class SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]


pytestmark = [
    pytest.mark.skipif(platform.machine() != "x86_64", reason="the seccomp filter is written for x86-64 hosts"),
    pytest.mark.root,
]


# qemu-mips (7.2) has no translation for these two calls: it answers ENOSYS itself.
NO_INIT_MODULE = pytest.mark.native_only("qemu user emulation does not translate init_module (ENOSYS)")
NO_MODULE_CALLS = pytest.mark.native_only("qemu user emulation does not translate delete_module (ENOSYS)")


class Call:
    def __init__(self, name, args, pid):
        self.name, self.args, self.pid = name, args, pid
        self.text = self.image = None

    def __repr__(self):
        return f"Call({self.name}, {self.args}, text={self.text!r})"


def _read_mem(pid, addr, size):
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        mem.seek(addr)
        return mem.read(size)


def _read_string(pid, addr):
    out = b""
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        while len(out) < 65536:
            mem.seek(addr + len(out))
            chunk = mem.read(1)  # byte by byte: never read past the string's page
            if not chunk or chunk == b"\0":
                break
            out += chunk
    return out.decode()


def run_caught(bindir, name, *args, replies=None, files=None, timeout=30, cwd=None):
    """Runs an applet with its kernel calls caught; returns (CompletedProcess, calls).

    replies maps a call name to an answer: 0 or a result (success), -ERRNO (failure),
    for syslog bytes to deliver as the ring buffer's contents, or a function of the
    Call that returns one of these. Unlisted calls fail with EPERM. files maps a path to
    what opening it gives: a function returning the contents (bytes), or -ERRNO; other
    opens reach the kernel."""
    replies = dict(replies or {})
    files = files or {}
    replies["openat"] = replies["open"] = lambda call: _open_reply(call, files)
    cmd, argv0 = command(bindir, name, [str(a) for a in args])
    parent, child = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    program = ctypes.create_string_buffer(FILTER, len(FILTER))
    fprog = SockFprog(len(FILTER) // 8, ctypes.cast(program, ctypes.c_void_p))

    def guard():
        if libc.unshare(0x10000000) != 0:  # CLONE_NEWUSER: no capability of the host
            raise OSError(ctypes.get_errno(), "unshare")
        if libc.prctl(38, 1, 0, 0, 0) != 0:  # PR_SET_NO_NEW_PRIVS
            raise OSError(ctypes.get_errno(), "no_new_privs")
        fd = libc.syscall(317, 1, 8, ctypes.byref(fprog))  # seccomp(SET_MODE_FILTER, NEW_LISTENER)
        if fd < 0:
            raise OSError(ctypes.get_errno(), "seccomp")
        socket.send_fds(child, [b"L"], [fd])
        os.close(fd)

    env = Runner(bindir).env({k: v for k, v in os.environ.items() if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS")})
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env,
                                cwd=cwd, preexec_fn=guard)
        child.close()
        _, fds, _, _ = socket.recv_fds(parent, 16, 1)
        parent.close()
        listener = fds[0]
        calls = []
        deadline = time.monotonic() + timeout
        try:
            # The process cannot end while one of its calls waits for an answer.
            while proc.poll() is None:
                ready, _, _ = select.select([listener], [], [], 0.05)
                if ready:
                    _answer(listener, replies, calls)
                if time.monotonic() > deadline:
                    proc.kill()
                    raise TimeoutError(f"{name} did not finish")
        finally:
            os.close(listener)
            proc.wait()
        out.seek(0)
        err.seek(0)
        r = subprocess.CompletedProcess(cmd, proc.returncode, out.read().decode(), err.read().decode())
    return r, calls


class Substitute:
    """The answer to an open: a descriptor of the test's own, holding these bytes."""

    def __init__(self, data):
        self.data = data


def _open_reply(call, files):
    entry = files.get(call.text)
    if entry is None:
        return None  # on to the kernel
    return entry if isinstance(entry, int) else Substitute(entry())


def _send(listener, ident, val=0, error=0, flags=0):
    try:
        fcntl.ioctl(listener, NOTIF_SEND, struct.pack("QqiI", ident, val, error, flags))
    except OSError:
        pass  # the process is gone


def _substitute_fd(listener, ident, data):
    fd = os.memfd_create("caught")
    try:
        os.write(fd, data)
        os.lseek(fd, 0, os.SEEK_SET)
        # The new descriptor becomes the open's result in the process.
        fcntl.ioctl(listener, NOTIF_ADDFD, struct.pack("QIIII", ident, ADDFD_SEND, fd, 0, os.O_CLOEXEC))
    except OSError:
        pass
    finally:
        os.close(fd)


def _answer(listener, replies, calls):
    buf = bytearray(80)
    try:
        fcntl.ioctl(listener, NOTIF_RECV, buf, True)
    except OSError:
        return  # the process is gone
    ident, pid, _flags, nr, _arch, _ip = struct.unpack_from("QIIiIQ", buf, 0)
    args = struct.unpack_from("6Q", buf, 32)
    call = Call(SYSCALLS.get(nr, str(nr)), args, pid)
    reply = replies.get(call.name, -errno.EPERM)
    val, error = 0, 0
    if call.name == "init_module":
        call.image = _read_mem(pid, args[0], args[1]) if args[1] else b""
        call.text = _read_string(pid, args[2])
    elif call.name == "delete_module":
        call.text = _read_string(pid, args[0]) if args[0] else None
    elif call.name in ("openat", "open"):
        call.text = _read_string(pid, args[1] if call.name == "openat" else args[0])
    if callable(reply):
        reply = reply(call)
    if call.name in ("openat", "open"):
        if reply is None:
            return _send(listener, ident, flags=FLAG_CONTINUE)
        calls.append(call)
        if isinstance(reply, Substitute):
            return _substitute_fd(listener, ident, reply.data)
        return _send(listener, ident, error=reply)
    if isinstance(reply, bytes):
        data = reply[:args[2]]
        with open(f"/proc/{pid}/mem", "r+b", buffering=0) as mem:
            mem.seek(args[1])
            mem.write(data)
        val = len(data)
    elif reply < 0:
        error = reply
    else:
        val = reply
    calls.append(call)
    _send(listener, ident, val, error)


@pytest.fixture
def caught(bindir):
    def run(name, *args, **kw):
        return run_caught(bindir, name, *args, **kw)
    return run


@pytest.fixture
def module(tmp_path):
    path = tmp_path / "usb-storage.ko"
    path.write_bytes(b"\x7fELF" + bytes(range(256)) * 40)
    return path


# ---------------------------------------------------------------- insmod

@NO_INIT_MODULE
@pytest.mark.parametrize("params,expected", [
    ([], ""),
    (["a=1"], "a=1 "),
    (["a=1", "b=two words"], 'a=1 "b=two words" '),
    (["tab=x\ty", "quote=\"q\"", ""], '"tab=x\ty" quote="q"  '),
])
def test_insmod_hands_whole_file_and_parameter_string(caught, module, params, expected):
    r, calls = caught("insmod", module, *params, replies={"init_module": 0})
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert [c.name for c in calls] == ["init_module"]
    assert calls[0].image == module.read_bytes()
    assert calls[0].text == expected


@NO_INIT_MODULE
@pytest.mark.parametrize("error,reason", [
    (errno.ENOENT, "Unknown symbol in module"),
    (errno.ESRCH, "Module has wrong symbol version"),
    (errno.ENOEXEC, "Invalid module format"),
    (errno.EINVAL, "Invalid parameters"),
    (errno.EPERM, os.strerror(errno.EPERM)),
    (errno.EEXIST, os.strerror(errno.EEXIST)),
])
def test_insmod_failure_reasons(caught, module, error, reason):
    r, calls = caught("insmod", module, "x=1", replies={"init_module": -error})
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr == f"insmod: cannot insert `{module}': {reason} (-1): {os.strerror(error)}\n"
    assert len(calls) == 1


@NO_INIT_MODULE
def test_insmod_refused_by_the_kernel_without_capability(caught, module):
    # Not answered by the test: the filter's default answer is the kernel's own, EPERM.
    r, _ = caught("insmod", module)
    assert r.stderr == f"insmod: cannot insert `{module}': Operation not permitted (-1): Operation not permitted\n"


def test_insmod_usage_and_file_errors(caught, tmp_path):
    r, calls = caught("insmod")
    assert (r.returncode, r.stderr, calls) == (1, usage_text("insmod"), [])
    # No option parsing: -f is the module file's name.
    r, calls = caught("insmod", "-f", "a=1", cwd=tmp_path)
    assert (r.returncode, r.stderr, calls) == (1, "insmod: cannot open module `-f': No such file or directory\n", [])
    (tmp_path / "empty.ko").write_bytes(b"")
    r, calls = caught("insmod", tmp_path / "empty.ko")
    assert (r.returncode, calls) == (1, [])
    assert r.stderr == f"insmod: cannot mmap `{tmp_path}/empty.ko': Invalid argument\n"
    r, calls = caught("insmod", tmp_path)
    assert r.returncode == 1 and r.stderr.startswith(f"insmod: cannot mmap `{tmp_path}': ") and calls == []


# ---------------------------------------------------------------- rmmod

REMOVAL_FLAGS = os.O_NONBLOCK | os.O_EXCL


@NO_MODULE_CALLS
def test_rmmod_names_from_paths(caught):
    names = ["/lib/modules/usb-storage.ko", "snd-hda-intel", "a.b.c", "dir.d/mod-x.ko.gz", "plain"]
    r, calls = caught("rmmod", *names, replies={"delete_module": 0})
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert [c.text for c in calls] == ["usb_storage", "snd_hda_intel", "a", "mod_x", "plain"]
    assert {c.args[1] for c in calls} == {REMOVAL_FLAGS}


@NO_MODULE_CALLS
def test_rmmod_reports_each_failure_and_goes_on(caught):
    r, calls = caught("rmmod", "in-use", "other", replies={"delete_module": -errno.EBUSY})
    assert r.returncode == 1
    assert r.stderr == ("rmmod: in-use: Device or resource busy\n"
                        "rmmod: other: Device or resource busy\n")
    assert [c.text for c in calls] == ["in_use", "other"]
    r, _ = caught("rmmod", "nosuch")
    assert (r.returncode, r.stderr) == (1, "rmmod: nosuch: Operation not permitted\n")


class ModuleTable:
    """A kernel's loaded modules as /proc/modules shows them, newest first; the removals
    the test answers take modules out. uses maps a module to the modules it uses."""

    def __init__(self, uses, refuse=(), extra=""):
        self.uses = dict(uses)
        self.refuse = dict(refuse)
        self.extra = extra

    def users(self, name):
        return [m for m, used in self.uses.items() if name in used]

    def text(self):
        lines = [f"{m} 16384 {len(self.users(m))} {''.join(u + ',' for u in self.users(m)) or '-'} "
                 f"Live 0x00000000" for m in self.uses]
        return ("\n".join(reversed(lines)) + "\n" + self.extra).encode()

    def remove(self, call):
        name = call.text
        if name not in self.uses:
            return -errno.ENOENT
        if name in self.refuse:
            return -self.refuse[name]
        if self.users(name):
            return -errno.EWOULDBLOCK
        del self.uses[name]
        return 0


def rmmod_all(caught, table, *args):
    return caught("rmmod", "-a", *args, replies={"delete_module": table.remove},
                  files={"/proc/modules": table.text})


@NO_MODULE_CALLS
def test_rmmod_all_removes_unused_modules_until_none_is_left(caught):
    # 802.1Q's chain: each removal leaves the module below it unused for the next pass.
    table = ModuleTable({"llc": [], "stp": ["llc"], "garp": ["stp", "llc"], "8021q": ["garp"],
                         "qvtest": [], "pcnet32": [], "user": ["pcnet32"]},
                        extra="loading 4096 0 - Loading 0x00000000\nnounload 4096 - - Live 0x0\nbad line\n")
    r, calls = rmmod_all(caught, table, "ignored")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    removals = [c.text for c in calls if c.name == "delete_module"]
    assert removals == ["user", "qvtest", "8021q", "pcnet32", "garp", "stp", "llc"]
    assert {c.args[1] for c in calls if c.name == "delete_module"} == {REMOVAL_FLAGS}
    # One read of the list per pass, the last one finding nothing to remove.
    assert [c.text for c in calls if c.name != "delete_module"] == ["/proc/modules"] * 5
    assert table.uses == {}


@NO_MODULE_CALLS
def test_rmmod_all_reports_a_module_that_refuses_once_and_goes_on(caught):
    table = ModuleTable({"base": [], "stuck": ["base"], "free": [], "perm": []},
                        refuse={"stuck": errno.EBUSY, "perm": errno.EPERM})
    r, calls = rmmod_all(caught, table)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "rmmod: perm: Operation not permitted\nrmmod: stuck: Device or resource busy\n"
    assert [c.text for c in calls if c.name == "delete_module"] == ["perm", "free", "stuck"]
    assert set(table.uses) == {"base", "stuck", "perm"}


def test_rmmod_all_with_nothing_to_remove_or_no_list(caught):
    r, calls = rmmod_all(caught, ModuleTable({}, extra="busy 4096 1 - Live 0x0\n"))
    assert (r.returncode, r.stderr, [c.text for c in calls]) == (0, "", ["/proc/modules"])
    r, calls = caught("rmmod", "-a", files={"/proc/modules": -errno.ENOENT})
    assert (r.returncode, r.stderr) == (1, "rmmod: /proc/modules: No such file or directory\n")
    assert [c.text for c in calls] == ["/proc/modules"]


@pytest.mark.parametrize("args", [[], ["-f", "x"], ["-w", "x"]])
def test_rmmod_usage(caught, args):
    r, calls = caught("rmmod", *args)
    assert r.returncode == 1 and r.stderr.endswith(usage_text("rmmod")) and calls == []


# ---------------------------------------------------------------- dmesg

@pytest.mark.parametrize("data,expected", [
    (b"<6>first line\n<4>second\n<12>third", "first line\nsecond\nthird\n"),
    (b"<1>abc\n<2>def\n", "abc\ndef\n"),
    (b"", ""),
    (b"<6>", ""),
    (b"<6", ""),
    (b"<6x\n", "x\n"),
    (b"plain\n<", "plain\n"),
    (b"<<3>x", "<3>x\n"),
    (b"\n\n<1>z", "\n\nz\n"),
    (b"a<5>b\nc", "a<5>b\nc\n"),
])
def test_dmesg_drops_level_prefixes(caught, data, expected):
    r, calls = caught("dmesg", replies={"syslog": data})
    assert (r.returncode, r.stdout, r.stderr) == (0, expected, "")
    assert [(c.args[0], c.args[2]) for c in calls] == [(3, 8196)]


@pytest.mark.parametrize("args,action,third", [
    (["-c"], 4, 8196),
    (["-s", "4096"], 3, 4096),
    (["-s", "524288", "-c"], 4, 524288),
    (["-n", "5"], 8, 5),
    (["-n", "0"], 8, 0),
    (["-n", "10"], 8, 10),
    (["-c", "-n", "3"], 8, 3),
    (["-n", "3", "-c"], 4, 8196),
])
def test_dmesg_actions(caught, args, action, third):
    r, calls = caught("dmesg", *args, replies={"syslog": b"<5>line\n" if action != 8 else 0})
    assert r.returncode == 0 and r.stderr == ""
    assert r.stdout == ("" if action == 8 else "line\n")
    assert [(c.args[0], c.args[2]) for c in calls] == [(action, third)]


@pytest.mark.parametrize("args", [["-n", "11"], ["-n", "-1"], ["-n", "x"], ["-s", "1000"],
                                  ["-s", "524289"], ["extra"], ["-x"], ["-n"]])
def test_dmesg_usage(caught, args):
    r, calls = caught("dmesg", *args)
    assert r.returncode == 1 and r.stderr.endswith(usage_text("dmesg")) and calls == []


@pytest.mark.parametrize("args", [[], ["-c"], ["-n", "1"]])
def test_dmesg_refused(caught, args):
    r, calls = caught("dmesg", *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "dmesg: Operation not permitted\n")
    assert len(calls) == 1


def test_module_calls_without_kernel_support(caught, module):
    # What the router sees from a kernel without module support; under emulation it is
    # qemu's own answer to both calls.
    r, _ = caught("insmod", module, replies={"init_module": -errno.ENOSYS})
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == (f"insmod: cannot insert `{module}': Function not implemented (-1): "
                        "Function not implemented\n")
    r, _ = caught("rmmod", "usb-storage", "x", replies={"delete_module": -errno.ENOSYS})
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == ("rmmod: usb-storage: Function not implemented\n"
                        "rmmod: x: Function not implemented\n")
    r, _ = caught("rmmod", "-a", replies={"delete_module": -errno.ENOSYS},
                  files={"/proc/modules": lambda: b"mod 4096 0 - Live 0x0\n"})
    assert (r.returncode, r.stderr) == (1, "rmmod: mod: Function not implemented\n")
