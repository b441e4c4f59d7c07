"""Routers of kind "board": qemu's MIPS Malta machine with the board's kernel
(scripts/board-kernel) and an initramfs of the MIPS build with the router's own files
(scripts/board-image). Its serial console takes the place of the pseudo-terminal, where an
exec types the command line between two marks. Each link gets a PCnet card whose frames
qemu passes as datagrams over a socket to the lab's process, which relays them through a
packet socket to the veth end in a network namespace of the board's own, unchanged, VLAN
tags included: no tap device, so no root."""
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import tty

import rootboot

from .. import control
from ..links import interfaces
from ..router import ASK, Router
from ..util import ROOT, LabError, in_netns, spawn
from toolkit import build_tree, fail

DEFAULT_DIR = os.path.join(ROOT, "build", "ci", "board")
ETH_P_ALL, SOL_PACKET, PACKET_AUXDATA, PACKET_IGNORE_OUTGOING = 3, 263, 8, 23
PACKET_OUTGOING, TP_STATUS_VLAN_VALID, TP_STATUS_VLAN_TPID_VALID = 4, 0x10, 0x40


class Card:
    """A network card of a board. qemu's side is a datagram socket, one frame per datagram;
    the link's side a packet socket bound to the veth end in the board's network namespace.
    Frames pass as they are, 802.1Q tags included."""

    def __init__(self, ifname, mac):
        self.ifname, self.mac = ifname, mac
        self.qemu, self.ours = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
        # A card whose ring is full (or not yet set up) drops what arrives, as a real one does;
        # the lab never waits on it.
        self.ours.setblocking(False)
        self.ours.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
        self.wire = None
        self.loss = 0

    def attach(self, netns_pid):
        def bound():
            s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)
            # Our own sends would come back as outgoing frames; the kernel moves a VLAN tag
            # of what arrives into the auxiliary data, from where it is put back.
            s.setsockopt(SOL_PACKET, PACKET_IGNORE_OUTGOING, 1)
            s.setsockopt(SOL_PACKET, PACKET_AUXDATA, 1)
            s.bind((self.ifname, ETH_P_ALL))
            return s
        self.wire = in_netns(netns_pid, bound)

    def to_board(self):
        frame, ancillary, _, address = self.wire.recvmsg(65536, socket.CMSG_SPACE(20))
        if address[2] == PACKET_OUTGOING:
            return
        for level, kind, data in ancillary:
            if level == SOL_PACKET and kind == PACKET_AUXDATA and len(data) >= 20:
                status, _, _, _, _, tci, tpid = struct.unpack("=IIIHHHH", data[:20])
                if status & TP_STATUS_VLAN_VALID:
                    tpid = tpid if status & TP_STATUS_VLAN_TPID_VALID else 0x8100
                    frame = frame[:12] + struct.pack("!HH", tpid, tci) + frame[12:]
        if self.loss and random.randrange(100) < self.loss:
            return
        try:
            self.ours.send(frame)
        except (BlockingIOError, ConnectionRefusedError):
            pass

    def from_board(self):
        try:
            frame = self.ours.recv(65536)
            self.wire.send(frame)
        except (BlockingIOError, OSError):
            pass

    def close(self):
        for s in (self.qemu, self.ours, self.wire):
            if s is not None:
                s.close()


class Machine:
    """The machine of a router of kind "board": qemu's MIPS Malta machine with the board's kernel and an
    initramfs of the MIPS build with the router's own files, its serial console on a
    pseudo-terminal, one PCnet card per link. The cards' far sides are the veth ends in a
    network namespace of the lab's, held by a process of the board's own."""

    HOLDER = "echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6 && echo ready && exec sleep infinity"

    def __init__(self, router, index, kernel, image):
        self.router, self.kernel, self.image = router, kernel, image
        # Nothing of the namespace itself may speak on the links: no IPv6 of its own there.
        self.holder = spawn(["unshare", "--net", "--", "sh", "-c", self.HOLDER], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
        line = self.holder.stdout.readline()
        if line.strip() != "ready":
            raise LabError(f"router {router.name}: its network namespace could not be made: {line.strip()}")
        self.netns_pid = self.holder.pid
        self.cards = [Card(ifname, f"52:54:00:b0:{index:02x}:{n:02x}")
                      for n, (ifname, *_) in enumerate(interfaces(router.lab.topo, router.name))]
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)  # the board's own terminal does the line discipline
        os.set_blocking(self.master, False)
        self.proc = None

    def go(self):
        """Binds the cards to the link ends and starts qemu."""
        netdevs = []
        for n, card in enumerate(self.cards):
            card.attach(self.netns_pid)
            netdevs += ["-netdev", f"dgram,id=n{n},local.type=fd,local.str={card.qemu.fileno()}",
                        "-device", f"pcnet,netdev=n{n},mac={card.mac},romfile="]
        command = ["qemu-system-mips", "-M", "malta", "-m", "256", "-kernel", f"{self.kernel}/vmlinux",
                   "-initrd", self.image, "-append", "console=ttyS0 rdinit=/sbin/init", "-display", "none",
                   "-vga", "none", "-monitor", "none", "-serial", "stdio", "-no-reboot"]
        self.proc = spawn(command + (netdevs or ["-nic", "none"]), stdin=self.slave, stdout=self.slave,
                          stderr=subprocess.PIPE, pass_fds=[c.qemu.fileno() for c in self.cards])
        for card in self.cards:
            card.qemu.close()
            card.qemu = None
        os.close(self.slave)
        self.slave = None

    def shut_down(self):
        """Init's power-off, typed at the console shell (a command that runs is interrupted)."""
        os.write(self.master, b"\x03\rkill -USR2 1\r")

    def stop(self):
        for p in (self.proc, self.holder):
            if p is not None and p.poll() is None:
                p.kill()
            if p is not None:
                p.wait()
        for card in self.cards:
            card.close()
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = None


def board_of(args):
    """The board's kernel (scripts/board-kernel's build), or the reason there is none."""
    where = os.path.abspath(args.board or DEFAULT_DIR)
    kernel = f"{where}/current" if os.path.isdir(f"{where}/current") else where
    if not os.path.exists(f"{kernel}/vmlinux"):
        why = ""
        if os.path.exists(f"{where}/unavailable"):
            with open(f"{where}/unavailable") as f:
                why = f" ({f.read().strip()})"
        fail(f"no board kernel in {where}{why}: scripts/board-kernel {where} builds it")
    return {"kernel": os.path.realpath(kernel)}


def board_image(state, board):
    """The boards' common image, made here as the build's owner (cmake --install writes
    into the build tree): the MIPS build, the board's skeleton and the kernel's modules."""
    skeleton = f"{state}/board.rootfs"
    for step in ([f"{ROOT}/scripts/board-rootfs", skeleton],
                 [f"{ROOT}/scripts/board-image", "--build", board["build"], "--rootfs", skeleton,
                  "--kernel", board["kernel"], "-o", f"{state}/board.cpio"]):
        r = subprocess.run(step, capture_output=True, text=True)
        if r.returncode != 0:
            shutil.rmtree(state, ignore_errors=True)
            fail(f"the boards' image could not be made: {(r.stdout + r.stderr).strip()}")
    shutil.rmtree(skeleton)
    os.chmod(f"{state}/board.cpio", 0o644)




class BoardRouter(Router):
    KIND = "board"
    TFTPD_REFUSED = ("needs a router in namespaces (the lab hands its tftpd a socket); a board has no way in "
                     "for it")
    LIMITS_REFUSED = "a board has the limits of its machine (qemu's 256 MiB, its own kernel, its image's /etc/fstab)"
    TAGS_ITSELF = True
    START_ORDER = 0
    TOOLS = ("qemu-system-mips", "ethtool")
    relays_frames = True

    def __init__(self, name, settings, lab):
        super().__init__(name, settings, lab)
        self.image = None
        self.execs = []          # exec requests waiting: (connection, output descriptor, line)
        self.command = None      # the one its console runs now: (connection, output, number, seen)
        self.serial = 0

    @classmethod
    def before_build(cls, topo, args):
        topo["board"] = board_of(args)

    @classmethod
    def after_build(cls, topo, args, build):
        # Boards run the MIPS build: --board-build, else this one if it is one, else the
        # mips preset's.
        mips = rootboot.emulated_target(f"{build}/quiver") == ("mips", "mips-linux-gnu")
        topo["board"]["build"] = os.path.abspath(args.board_build) if args.board_build else \
            build if mips else build_tree("mips")

    @classmethod
    def stage(cls, state, topo):
        """The boards' common image, then what each board's own image needs: the files of
        /etc a router's are made from, the kernel qemu boots and the tool that lays the
        router's files over the image."""
        board = topo["board"]
        board_image(state, board)
        shutil.copytree(f"{board['build']}/rootfs/etc", f"{state}/board-build/rootfs/etc", symlinks=True)
        board["build"] = f"{state}/board-build"
        os.makedirs(f"{state}/board-kernel")
        shutil.copy2(f"{board['kernel']}/vmlinux", f"{state}/board-kernel/vmlinux")
        board["kernel"] = f"{state}/board-kernel"
        board["image_tool"] = shutil.copy2(f"{ROOT}/scripts/board-image", f"{state}/board-image")

    @classmethod
    def prepare(cls, lab, routers):
        """Each board's initramfs, made side by side: the lab's image of the boards (made
        by `up') and the router's own files over it."""
        board = lab.topo["board"]
        making = []
        for r in routers:
            add = r.overlay(lab.topo, board["build"])
            r.image = f"{lab.state}/{r.name}.cpio"
            making.append((r, subprocess.Popen(
                [board["image_tool"], "--base", f"{lab.state}/board.cpio", "--add", add, "-o", r.image],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)))
        for r, proc in making:
            out = proc.communicate()[0]
            if proc.returncode != 0:
                raise LabError(f"router {r.name}: its image could not be made: {out.strip()}")

    def boot(self):
        index = list(self.lab.topo["routers"]).index(self.name) + 1  # for the cards' addresses
        self.root = Machine(self, index, self.lab.topo["board"]["kernel"], self.image)

    def first_lines(self):
        # Kernel messages go to the ring (klogd) instead of crossing the console.
        return ["dmesg -n 1"]

    def vlan_lines(self, ifname, vlan):
        # 802.1Q is a module there: the router's own lines load it and make the VLAN
        # interface on the trunk.
        return [f"ifconfig {ifname} up"], None

    def pid(self):
        return self.root.netns_pid

    def listed_pid(self):
        return self.root.proc.pid if self.root.proc is not None else None  # qemu's

    def errors(self):
        return None if self.root is None or self.root.proc is None else self.root.proc.stderr

    def watches(self):
        watch = super().watches()
        if self.root is not None and self.root.proc is not None and self.root.proc.poll() is None:
            for card in self.root.cards:
                watch[card.wire.fileno()] = card.to_board
                watch[card.ours.fileno()] = card.from_board
        return watch

    def drop(self, ifname, percent):
        # A board's frames never meet that namespace's netfilter: its card drops them.
        next(c for c in self.root.cards if c.ifname == ifname).loss = percent
        return None

    def after_prompt(self, data):
        """A board's exec: its console prints the command's output between two marks,
        then its status."""
        if ASK in data:
            os.write(self.root.master, b"\r")  # the console shell ended; init asks again
        if self.command is None:
            return
        conn, fd, n, seen = self.command
        seen += data
        self.command = (conn, fd, n, seen)
        end = re.search(rb"@@E%d (\d+)\r*\n" % n, seen)
        begin = re.search(rb"@@B%d\r*\n" % n, seen)
        if end is None or begin is None:
            return
        output = memoryview(seen[begin.end():end.start()].replace(b"\r", b""))
        try:
            while output:
                output = output[os.write(fd, output):]
        except OSError:
            pass
        os.close(fd)
        self.command = None
        control.reply(conn, {"status": int(end.group(1))})
        self.lab.forget(conn)

    def prompted(self):
        self.next_exec()

    def next_exec(self):
        """Types the next exec at the console shell, one at a time."""
        if self.command is not None or self.attached is not None or not self.ready or not self.execs or \
                self.lab.stopping:
            return
        conn, fd, line = self.execs.pop(0)
        self.serial += 1
        # One line, so that nothing typed ahead is echoed into the output; the marks are
        # split by quotes, so that the echo of the typed line holds neither; a subshell,
        # so that `exit' or `cd' leave the console shell as it is.
        os.write(self.root.master, f'echo @@""B{self.serial}; ( {line} ); echo @@""E{self.serial} $?\r'.encode())
        self.command = (conn, fd, self.serial, b"")

    def exec(self, conn, line):
        """Through the serial console: one line, its output (one stream) and status back,
        the output written into the pipe once the command has ended."""
        ended = self.root.proc.poll() is not None
        if "\n" in line or self.attached is not None or ended:
            why = "has ended" if ended else "takes one line per exec" if self.attached is None else \
                "has its console held by another terminal"
            control.reply(conn, {"error": f"the board {self.name} {why}"})
            conn.close()
            return
        out_r, out_w = os.pipe2(os.O_CLOEXEC)
        if not control.hand(conn, ["stdout"], [out_r]):
            os.close(out_w)
            return
        self.execs.append((conn, out_w, line))
        self.lab.clients[conn] = (self, None)
        self.next_exec()

    def console_refused(self):
        if self.command is not None or self.execs:
            return "runs an exec"
        return super().console_refused()

    def outcome(self, proc):
        if self.root.proc.poll() is not None:
            return {"error": f"the board {self.name} has ended"}
        return super().outcome(proc)

    def release(self, conn):
        super().release(conn)
        for waiting in [e for e in self.execs if e[0] is conn]:
            self.execs.remove(waiting)
            os.close(waiting[1])
        if self.command is not None and self.command[0] is conn:
            # Given up while it runs: interrupted at the console.
            os.close(self.command[1])
            self.command = None
            try:
                os.write(self.root.master, b"\x03")
            except OSError:
                pass  # the board has ended
        self.next_exec()

    def shut_down(self):
        self.root.shut_down()

    def how_ended(self):
        # A board's power-off ends qemu.
        return "powered off" if self.root.proc.poll() == 0 else "stopped"
