"""The lab's own process (its supervisor), root of the lab's user namespace: boots every
router and host, makes the links, then serves the commands in one event loop, relaying
the boards' frames and handing routers' tftpd their requests on the way."""
import json
import os
import select
import signal
import socket
import subprocess
import sys
import time

import rootboot

from . import control, links
from .hosts import Host
from .topology import engines_of, table
from .util import CLONE_NEWNET, CLONE_NEWUSER, LabError, columns, libc

BOOT_TIMEOUT = 120


class Lab:
    def __init__(self, state, build, topo):
        self.state, self.build, self.topo = state, build, topo
        self.routers, self.hosts = {}, {}
        self.control = None
        self.wake = None         # read end of the pipe a child's end writes to
        self.clients = {}        # connection -> (router or host, process) of a running request
        self.stopping = False
        self.maps = None
        self.tftpd_path = next((f"/{d}/tftpd" for d in ("sbin", "usr/sbin", "bin", "usr/bin")
                                if os.path.lexists(f"{build}/rootfs/{d}/tftpd")), "/sbin/tftpd")

    def child_maps(self):
        """One to one: every id the lab's namespace has, for each router's."""
        def read(name):
            with open(f"/proc/self/{name}") as f:
                return [(int(w[0]), int(w[0]), int(w[2])) for w in (l.split() for l in f)]
        return read("uid_map"), read("gid_map")

    def nodes(self):
        return {**self.routers, **self.hosts}

    def start(self):
        self.maps = self.child_maps()
        with open(f"{self.state}/hosts", "w") as f:
            f.write("127.0.0.1\tlocalhost\n::1\tlocalhost\n")
            for link in self.topo["links"]:
                for end in link["ends"]:
                    for a in end["addresses"]:
                        f.write(f"{a.split('/')[0]}\t{end['node']}\n")
        # The routers' roots may be ids of their own: they pass through the state
        # directory (mode 0711) to their mount points, and see nothing else of it.
        os.mkdir(f"{self.state}/roots", 0o711)
        for engine in sorted(engines_of(self.topo), key=lambda e: e.START_ORDER):
            mine = [engine(name, settings, self) for name, settings in self.topo["routers"].items()
                    if settings["kind"] == engine.KIND]
            self.routers.update((r.name, r) for r in mine)
            engine.prepare(self, mine)
        for name in self.topo["routers"]:
            self.routers[name].boot()
        for name, settings in self.topo["hosts"].items():
            self.hosts[name] = Host(name, settings, self)
        nodes = self.nodes()
        for link in self.topo["links"]:
            links.connect(link, nodes)
        for h in self.hosts.values():
            h.configure(self.topo)
        for r in self.routers.values():
            r.go()
        deadline = time.monotonic() + BOOT_TIMEOUT * (3 if rootboot.emulated_target(f"{self.build}/quiver") else 1)
        while not all(r.ready for r in self.routers.values()):
            if time.monotonic() > deadline:
                late = [r.name for r in self.routers.values() if not r.ready]
                raise LabError(f"no prompt from {', '.join(late)} within the time allowed")
            self.step(0.1)

    def step(self, timeout):
        """One round of the event loop: each descriptor waited on has its handler (the
        nodes' consoles, boot errors, cards and TFTP ports; requests; the wake pipe)."""
        watch = {}
        for r in self.routers.values():
            watch.update(r.watches())
        if self.control is not None:
            watch[self.control.fileno()] = self.accept
        if self.wake is not None:
            watch[self.wake] = self.woken
        for conn in self.clients:
            watch[conn.fileno()] = lambda conn=conn: self.client_event(conn)
        try:
            ready, _, _ = select.select(list(watch), [], [], timeout)
        except InterruptedError:
            ready = []
        for fd in ready:
            watch[fd]()
        for r in self.routers.values():
            r.tick()
        for conn, (node, proc) in list(self.clients.items()):
            outcome = node.outcome(proc)
            if outcome is not None:
                control.reply(conn, outcome)
                self.forget(conn)

    def woken(self):
        try:
            os.read(self.wake, 512)
        except BlockingIOError:
            pass

    def forget(self, conn):
        node, _ = self.clients.pop(conn, (None, None))
        if node is not None:
            node.release(conn)
        conn.close()

    def accept(self):
        conn, _ = self.control.accept()
        request = control.request_of(conn)
        if request is None:
            conn.close()
            return
        what = request.get("command")
        handler = {"exec": self.serve_exec, "console": self.serve_console, "loss": self.serve_loss,
                   "list": self.serve_list, "down": self.serve_down}.get(what)
        if handler is None:
            conn.close()
            return
        node = self.nodes().get(request.get("name", ""))
        if what in ("exec", "console", "loss") and node is None:
            control.reply(conn, {"error": f"no router or host `{request.get('name')}' in this lab"})
            conn.close()
            return
        handler(conn, node, request)

    def serve_exec(self, conn, node, request):
        node.exec(conn, request.get("line", ""))

    def serve_console(self, conn, node, request):
        why = node.console_refused()
        if why:
            control.reply(conn, {"error": f"the console of {node.name} {why}"})
            conn.close()
            return
        node.attach(conn)
        self.clients[conn] = (node, None)
        socket.send_fds(conn, [b"console\n"], [node.root.master])

    def serve_loss(self, conn, node, request):
        control.reply(conn, links.set_loss(self.topo, self.nodes(), node.name, request.get("ifname", ""),
                                           int(request.get("percent", 0))))
        conn.close()

    def serve_list(self, conn, node, request):
        control.reply(conn, {"text": self.listing()})
        conn.close()

    def serve_down(self, conn, node, request):
        self.stopping = True
        control.reply(conn, {"text": self.down()})
        conn.close()

    def client_event(self, conn):
        # A client that closes its end has detached (console) or given up (exec).
        try:
            data = conn.recv(64)
        except OSError:
            data = b""
        if not data:
            node, proc = self.clients.get(conn, (None, None))
            if proc is not None and proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            self.forget(conn)

    def listing(self):
        rows = [("NAME", "KIND", "PID", "STATE")]
        for node in list(self.routers.values()) + list(self.hosts.values()):
            pid, how = node.listed()
            rows.append((node.name, node.KIND, str(pid or "-"), how))
        return columns(rows) + f"state: {self.state}\n\n" + table(self.topo)

    def down(self):
        """Each router halts through init's shutdown sequence; then hosts and the rest go."""
        for conn in list(self.clients):
            self.forget(conn)
        booted = [r for r in self.routers.values() if r.running()]
        for r in booted:
            r.shut_down()
        deadline = time.monotonic() + 30
        while any(r.running() for r in booted) and time.monotonic() < deadline:
            self.drain(0.1)
        ended = {r.name: r.how_ended() for r in booted}
        self.stop()
        return "".join(f"{name}: {how}\n" for name, how in ended.items())

    def drain(self, timeout):
        """Keeps the consoles read while the routers shut down, so that none blocks."""
        fds = [r.root.master for r in self.routers.values() if r.root is not None and r.root.master is not None]
        ready, _, _ = select.select(fds, [], [], timeout)
        for r in self.routers.values():
            if r.root is not None and r.root.master in ready:
                try:
                    r.log.write(os.read(r.root.master, 4096))
                except OSError:
                    pass

    def stop(self):
        """Ends whatever still runs and removes what the lab made."""
        for r in self.routers.values():
            r.stop()
        for h in self.hosts.values():
            h.stop()


def supervise(state, build, channel_fd):
    """The lab's own process: enters the lab's namespaces, boots, reports, serves."""
    channel = socket.socket(fileno=channel_fd)
    rootboot.check(libc.unshare(CLONE_NEWUSER | CLONE_NEWNET), "unshare")
    channel.sendall(b"map")
    if channel.recv(16) != b"go":
        sys.exit(1)
    os.setresgid(0, 0, 0)
    os.setresuid(0, 0, 0)
    # The hosts start from the lab's own keyring, each router from one of its own.
    rootboot.join_new_session_keyring()
    topo = json.loads(sys.stdin.read())
    lab = Lab(state, build, topo)

    def on_signal(signum, frame):
        raise KeyboardInterrupt

    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, on_signal)
    try:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        lab.start()
        lab.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        umask = os.umask(0o177)  # the lab's own user alone connects
        lab.control.bind(f"{state}/control")
        os.umask(umask)
        lab.control.listen(16)
        with open(f"{state}/pid", "w") as f:
            f.write(f"{os.getpid()}\n")
    except (LabError, OSError, subprocess.CalledProcessError, KeyboardInterrupt) as e:
        lab.stop()
        channel.sendall(f"error {e or 'interrupted'}".encode())
        sys.exit(1)
    channel.sendall(b"ready")
    channel.close()
    # From here the lab's log takes what it prints.
    log = os.open(f"{state}/lab.log", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    for fd in (1, 2):
        os.dup2(log, fd)
    # A child's end wakes the loop at once, so that an exec's status goes back without
    # waiting out the round's time limit.
    lab.wake, wake = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
    signal.set_wakeup_fd(wake, warn_on_full_buffer=False)
    signal.signal(signal.SIGCHLD, lambda *_: None)
    try:
        while not lab.stopping:
            lab.step(1.0)
    except KeyboardInterrupt:
        lab.stop()
    finally:
        if os.path.exists(f"{state}/control"):
            os.unlink(f"{state}/control")
