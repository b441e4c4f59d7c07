"""What every node of a lab is: a process whose network namespace holds its link ends,
entered with nsenter, where an exec's command runs with pipes of the lab's."""
import os

from . import control
from .links import dropping
from .util import spawn


class Node:
    KIND = "host"
    # Its link ends are relayed frame by frame to cards of its own (a board's).
    relays_frames = False

    def __init__(self, name, settings, lab):
        self.name, self.settings, self.lab = name, settings, lab

    def pid(self):
        """The process whose network namespace holds the node's ends of its links."""
        raise NotImplementedError

    def enter(self):
        """The nsenter command line that runs a command in the node."""
        raise NotImplementedError

    def join(self):
        """Runs in a process the lab starts in the node, before nsenter."""

    def shell(self, line):
        """The command line and environment of an exec's line."""
        raise NotImplementedError

    def watches(self):
        """{descriptor: handler} that the event loop waits on for the node."""
        return {}

    def tick(self):
        """After each round of the event loop."""

    def exec(self, conn, line):
        """Starts an exec. Its streams are pipes of the lab's: the command gets one end of
        each, the client the other, over the connection, and copies between them and its
        own standard descriptors. No descriptor of the caller's enters the node, so
        nothing the node leaves running reaches the caller once the exec has ended, and
        the lab's process copies none of the command's data."""
        command, env = self.shell(line)
        (in_r, in_w), (out_r, out_w), (err_r, err_w) = (os.pipe2(os.O_CLOEXEC) for _ in range(3))
        try:
            if not control.hand(conn, ["stdin", "stdout", "stderr"], [in_w, out_r, err_r]):
                return
            try:
                proc = spawn(command, stdin=in_r, stdout=out_w, stderr=err_w, env=env, start_new_session=True,
                             then=self.join)
            except OSError as e:
                control.reply(conn, {"error": f"{command[0]}: {e.strerror}"})
                conn.close()
                return
            self.lab.clients[conn] = (self, proc)
        finally:
            for fd in (in_r, out_w, err_w):
                os.close(fd)

    def console_refused(self):
        """Why the node's console cannot be had now, or None."""
        return "is a host"

    def outcome(self, proc):
        """The reply that ends a client's request, once there is one."""
        if proc is not None and proc.poll() is not None:
            return {"status": proc.returncode}
        return None

    def release(self, conn):
        """The client has gone: whatever it held of the node is given back."""

    def drop(self, ifname, percent):
        """Random drops of what arrives on one of the node's ends; None, or the error."""
        return dropping(self.pid(), ifname, percent)

    def listed(self):
        """(pid, state) in the lab's listing."""
        raise NotImplementedError

    def stop(self):
        """Ends whatever of the node still runs."""
