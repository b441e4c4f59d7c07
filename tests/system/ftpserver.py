"""pyftpdlib's FTP server on 127.0.0.1, for ftpget's tests: run as
`/usr/bin/python3 ftpserver.py ROOT PORT FAULTS`; it prints the port it listens on (PORT,
or one the kernel picks for 0) and serves ROOT to the anonymous user and to "fw" with the
password "s3cret", until it is killed.

FAULTS, a ,-list, makes the server's file reads go wrong half-way through a file:
  none   every file is served as it is;
  die    the server process ends, so both connections are cut;
  short  the file seems to end there: the server says the transfer completed;
  stall  the read waits for ever, the data connection stays open;
  nosize as none, but SIZE is refused and the reply to RETR names the size, as vsftpd
         does: "150 Opening BINARY mode data connection for fw.bin (N bytes)."
"""
import os
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler, proto_cmds
from pyftpdlib.servers import FTPServer

ROOT, PORT, FAULTS = sys.argv[1], int(sys.argv[2]), set(sys.argv[3].split(","))


class HalfFile:
    """A file whose reads go wrong once half of it is read."""

    def __init__(self, f):
        self.f = f
        self.name = f.name
        self.half = os.fstat(f.fileno()).st_size // 2

    def read(self, n):
        left = self.half - self.f.tell()
        if left <= 0:
            if "die" in FAULTS:
                os._exit(0)
            if "stall" in FAULTS:
                time.sleep(3600)
            return b""
        return self.f.read(min(n, left))

    def seek(self, *args):
        return self.f.seek(*args)

    def tell(self):
        return self.f.tell()

    def close(self):
        self.f.close()

    @property
    def closed(self):
        return self.f.closed


class FaultyFS(AbstractedFS):
    def open(self, filename, mode):
        f = super().open(filename, mode)
        cut = FAULTS & {"die", "short", "stall"}
        return HalfFile(f) if cut and "r" in mode else f


class Handler(FTPHandler):
    abstracted_fs = FaultyFS
    use_sendfile = False  # reads go through the file object, where the faults are
    proto_cmds = {k: v for k, v in proto_cmds.items() if not ("nosize" in FAULTS and k == "SIZE")}

    def respond(self, resp, *args, **kw):
        if "nosize" in FAULTS and resp[:4] in ("125 ", "150 "):
            size = os.path.getsize(self.fs.ftp2fs(self._last_retr))
            resp = f"150 Opening BINARY mode data connection for {self._last_retr} ({size} bytes)."
        super().respond(resp, *args, **kw)

    def ftp_RETR(self, file):
        self._last_retr = self.fs.fs2ftp(file)
        return super().ftp_RETR(file)


authorizer = DummyAuthorizer()
authorizer.add_anonymous(ROOT)
authorizer.add_user("fw", "s3cret", ROOT, perm="elr")
Handler.authorizer = authorizer
server = FTPServer(("127.0.0.1", PORT), Handler)
print(server.socket.getsockname()[1], flush=True)
server.serve_forever()
