"""The protocol between the commands and the lab's process, over the unix socket `control'
in the state directory: one JSON request per connection, answered by one JSON line. An
exec's or a console's descriptors go with a header line before it ("exec stdin stdout
stderr", "console"), as SCM_RIGHTS."""
import fcntl
import json
import os
import select
import socket
import struct
import termios

from .util import LabError


def reply(conn, message):
    try:
        conn.sendall((json.dumps(message) + "\n").encode())
    except OSError:
        pass


def hand(conn, names, fds):
    """Gives the client its ends of an exec's pipes (and closes ours); False when it has gone."""
    try:
        socket.send_fds(conn, [("exec " + " ".join(names) + "\n").encode()], fds)
        return True
    except OSError:
        conn.close()
        return False
    finally:
        for fd in fds:
            os.close(fd)


def request_of(conn):
    """The request a new connection makes, or None."""
    conn.settimeout(5)
    try:
        # A plain read: descriptors sent along are dropped by the kernel, never taken.
        request = json.loads(conn.recv(1 << 16).decode())
    except (OSError, ValueError):
        return None
    conn.settimeout(None)
    return request if isinstance(request, dict) else None


def connect(state, request):
    """The client's side: a connection that carries the request; raises LabError."""
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        conn.connect(f"{state}/control")
    except OSError:
        raise LabError(f"no lab runs in {state} (scripts/lab up FILE starts one)")
    conn.sendall(json.dumps(request).encode())
    return conn


def answer(conn, data=b""):
    while not data.endswith(b"\n"):
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    try:
        return json.loads(data.decode())
    except ValueError:
        return {"error": "the lab's process ended"}


def relay(conn, pipes, data):
    """Copies between our standard descriptors and the exec's pipes until the lab reports
    the command's end, then what its output pipes hold at that moment: what the node runs
    afterwards reads nothing more of ours and writes nothing more to us. Input is read
    ahead as far as the pipe takes it; what the command never takes is lost."""
    into = pipes.get("stdin")
    outputs = {fd: target for name, target in (("stdout", 1), ("stderr", 2)) if (fd := pipes.get(name)) is not None}
    pending = b""
    if into is not None:
        os.set_blocking(into, False)

    def copy(fd, size):
        try:
            chunk = os.read(fd, size)
        except OSError:
            chunk = b""
        try:
            view = memoryview(chunk)
            while view:
                view = view[os.write(outputs[fd], view):]
        except OSError:
            chunk = b""  # ours is closed: the command gets SIGPIPE on its next write
        if not chunk:
            os.close(fd)
            del outputs[fd]
        return len(chunk)

    try:
        while not data.endswith(b"\n"):
            readers = [conn.fileno()] + list(outputs) + ([0] if into is not None and not pending else [])
            ready, writable, _ = select.select(readers, [into] if pending else [], [])
            if conn.fileno() in ready:
                try:
                    chunk = conn.recv(4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                data += chunk
            for fd in [fd for fd in outputs if fd in ready]:
                copy(fd, 65536)
            if 0 in ready:
                try:
                    pending = os.read(0, 65536)
                except OSError:
                    pending = b""
                if not pending:
                    os.close(into)  # the end of input reaches the command
                    into = None
            if writable:
                try:
                    pending = pending[os.write(into, pending):]
                except BlockingIOError:
                    pass
                except OSError:
                    os.close(into)  # the command reads no more
                    into, pending = None, b""
        for fd in list(outputs):
            left = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
            while left > 0 and fd in outputs:
                left -= copy(fd, min(left, 65536))
    finally:
        for fd in list(outputs) + ([into] if into is not None else []):
            try:
                os.close(fd)
            except OSError:
                pass  # closed already when an interrupt came between
    return answer(conn, data)
