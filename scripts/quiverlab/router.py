"""What every router of a lab is, whatever boots it: its own files over the build's root,
its console (kept in NAME.console, watched until the prompt shows), its exec's shell."""
import ipaddress
import os
import re

from .links import interfaces
from .nodes import Node

ASK = b"Please press Enter to activate this console."
# Each console file keeps its newest output: at this size it becomes NAME.console.1.
CONSOLE_KEEP = 1 << 20


class ConsoleLog:
    """A router's console output in NAME.console, its newest part kept as container
    engines keep logs: at CONSOLE_KEEP bytes the file becomes NAME.console.1 (replacing
    the one before) and a new one starts, so at most twice that stays. NAME.console is
    never missing: the full file is linked to its new name before the empty one
    replaces it."""

    def __init__(self, path):
        self.path = path
        self.fd = self.open(path)
        self.size = os.fstat(self.fd).st_size

    @staticmethod
    def open(path):
        return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o600)

    def rotate(self):
        for name in (".new", ".old"):
            if os.path.lexists(self.path + name):
                os.unlink(self.path + name)
        fd = self.open(self.path + ".new")
        try:
            os.link(self.path, self.path + ".old")
            os.replace(self.path + ".old", self.path + ".1")
        except OSError:
            os.replace(self.path, self.path + ".1")  # a file system without links
        os.replace(self.path + ".new", self.path)
        os.close(self.fd)
        self.fd, self.size = fd, 0

    def write(self, data):
        while data:
            if self.size >= CONSOLE_KEEP:
                try:
                    self.rotate()
                except OSError:
                    try:
                        os.ftruncate(self.fd, 0)  # bounded still, the older part lost
                    except OSError:
                        pass
                    self.size = 0
            part = data[:CONSOLE_KEEP - self.size]
            try:
                os.write(self.fd, part)
            except OSError:
                pass  # a full disk loses console output, never the lab
            self.size += len(part)
            data = data[len(part):]


class Router(Node):
    """A router: its engine's subclass says how it boots (`root': what runs it, with `proc'
    and the console's `master'), how a command reaches it and how it ends."""

    # The settings a kind refuses, with the reason (None: it takes them).
    TFTPD_REFUSED = None
    LIMITS_REFUSED = None
    # Whether it tags VLANs on a kernel of its own, needing nothing of the machine's.
    TAGS_ITSELF = False
    # Whether it gets the limits, cgroups and id slice of scripts/limits.py.
    LIMITED = False
    # Kinds of a lower order start first (a board's image is made before the rest).
    START_ORDER = 1
    # The machine's tools `up' needs for it.
    TOOLS = ()

    def __init__(self, name, settings, lab):
        super().__init__(name, settings, lab)
        self.root = None
        self.log = ConsoleLog(f"{lab.state}/{name}.console")
        self.seen = b""          # console output until the prompt
        self.ready = False
        self.attached = None     # the connection holding the console

    # The steps of `up', each engine's own: before_build and after_build (the caller's
    # side: what the options choose), stage (copies into the state directory), prepare
    # (in the lab's process, for all routers of the kind at once), boot and go (each
    # router, go once the links exist).
    @classmethod
    def before_build(cls, topo, args):
        pass

    @classmethod
    def after_build(cls, topo, args, build):
        pass

    @classmethod
    def stage(cls, state, topo):
        pass

    @classmethod
    def prepare(cls, lab, routers):
        pass

    def boot(self):
        raise NotImplementedError

    def go(self):
        self.root.go()

    def vlan_lines(self, ifname, vlan):
        """rcS's lines that make a VLAN interface on the trunk, and its name."""
        return [f"ifconfig {ifname} up", f"vconfig add {ifname} {vlan}"], f"{ifname}.{vlan}"

    def first_lines(self):
        return []

    def overlay(self, topo, build):
        """The router's own files over the root: host name, prompt, rcS with its
        interfaces and the topology's lines, access list."""
        top = f"{self.lab.state}/{self.name}.etc"
        os.makedirs(f"{top}/etc/init.d")
        os.makedirs(f"{top}/etc/hub")
        with open(f"{top}/etc/hostname", "w") as f:
            f.write(self.name + "\n")
        with open(f"{build}/rootfs/etc/profile") as f:
            profile = f.read()
        with open(f"{top}/etc/profile", "w") as f:
            f.write(profile + f"PS1='{self.name}# '\n")
        with open(f"{build}/rootfs/etc/init.d/rcS") as f:
            rcs = f.read()
        lines = [f"# The lab's links of {self.name}, then its own lines."] + self.first_lines()
        for ifname, addrs, _, vlan in interfaces(topo, self.name):
            dev = ifname
            if vlan:
                more, dev = self.vlan_lines(ifname, vlan)
                lines += more
                if dev is None:
                    continue
            v4 = [ipaddress.ip_interface(a) for a in addrs if ":" not in a]
            v6 = [a for a in addrs if ":" in a]
            if v4:
                lines.append(f"ifconfig {dev} {v4[0].ip} netmask {v4[0].netmask} up")
            else:
                lines.append(f"ifconfig {dev} up")
            lines += [f"ifconfig {dev} add {a}" for a in v6]
        with open(f"{top}/etc/init.d/rcS", "w") as f:
            f.write(rcs + "\n" + "\n".join(lines) + "\n" + self.settings["rcS"])
        os.chmod(f"{top}/etc/init.d/rcS", 0o755)
        if "syslogd" in self.settings:
            # The options of the router's syslogd, in inittab's line that starts it.
            with open(f"{build}/rootfs/etc/inittab") as f:
                lines = f.read().splitlines()
            lines = [re.sub(r"(:/sbin/syslogd).*", lambda m: f"{m.group(1)} {self.settings['syslogd']}", l)
                     if not l.startswith("#") else l for l in lines]
            with open(f"{top}/etc/inittab", "w") as f:
                f.write("\n".join(lines) + "\n")
        if "acl" in self.settings:
            with open(f"{top}/etc/hub/tftp.acl", "w") as f:
                f.write("# Written by the lab.\n" + "".join(l + "\n" for l in self.settings["acl"]))
        return top

    def errors(self):
        """What its boot writes besides the console (a stream), or None."""
        return None

    def running(self):
        return self.root is not None and self.root.proc is not None and self.root.proc.poll() is None

    def watches(self):
        watch = {}
        if self.root is None:
            return watch
        if self.attached is None and self.root.master is not None:
            watch[self.root.master] = self.read_console
        errors = self.errors()
        if errors and not errors.closed:
            watch[errors.fileno()] = self.read_errors
        return watch

    def read_console(self):
        try:
            data = os.read(self.root.master, 4096)
        except (BlockingIOError, OSError):
            data = b""
        if data:
            self.console_output(data)

    def read_errors(self):
        errors = self.errors()
        data = os.read(errors.fileno(), 4096)
        if data:
            self.log.write(data)
        else:
            errors.close()

    def console_output(self, data):
        self.log.write(data)
        if self.ready:
            self.after_prompt(data)
            return
        self.seen += data
        if ASK in self.seen:
            self.seen = self.seen.split(ASK, 1)[1]
            os.write(self.root.master, b"\r")
        elif f"{self.name}# ".encode() in self.seen:
            self.ready, self.seen = True, b""
            self.prompted()

    def after_prompt(self, data):
        """Console output once the router is up."""

    def prompted(self):
        """The console shows its prompt for the first time."""

    def console_refused(self):
        if self.attached is not None:
            return "is held by another terminal"
        return None

    def attach(self, conn):
        self.attached = conn

    def release(self, conn):
        if self.attached is conn:
            self.attached = None

    def shut_down(self):
        """Asks the system to halt through init's shutdown sequence."""
        raise NotImplementedError

    def how_ended(self):
        return "stopped"

    def listed(self):
        up = self.running()
        return self.listed_pid(), ("running" if up else "ended") + (", console attached" if self.attached else "")

    def listed_pid(self):
        return self.pid()

    def stop(self):
        if self.root is not None:
            self.root.stop()
