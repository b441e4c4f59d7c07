"""Routers of kind "namespace": the build's root booted by scripts/rootboot.py in a user
namespace that is a child of the lab's, with PID, mount, UTS, IPC and network namespaces
of its own, in its cgroups with its limits; its console a pseudo-terminal."""
import os
import resource
import shutil
import signal
import socket

import limits
import rootboot

from ..router import Router
from ..util import LabError, in_netns, spawn


class NamespaceRouter(Router):
    KIND = "namespace"
    LIMITED = True

    def __init__(self, name, settings, lab):
        super().__init__(name, settings, lab)
        self.tftp = None         # UDP port 69 of the router, for its tftpd
        self.tftpd = None        # the tftpd serving the request now

    def boot(self):
        add = self.overlay(self.lab.topo, self.lab.build)
        first = self.settings.get("slice", 0) * rootboot.RANGE_SIZE
        if first:
            # Ids of its own: its root is the first of them outside its namespace too,
            # and owns its files of the lab.
            own = ([(0, first, rootboot.RANGE_SIZE)], [(0, first, rootboot.RANGE_SIZE)])
            for d, _, files in os.walk(add):
                for path in [d] + [f"{d}/{f}" for f in files]:
                    os.lchown(path, first, first)
            os.chmod(add, 0o700)
        try:
            self.root = rootboot.Root(self.lab.build, term="vt102", hostname=self.name, add=add,
                                      maps=own if first else self.lab.maps, workdir=f"{self.lab.state}/roots",
                                      hold=True, cgroup=self.settings.get("cgroup", []), nproc=self.settings["pids"],
                                      owner=(first, first) if first else None,
                                      root_size=self.settings["root-size"], var_size=self.settings["var-size"])
        except (rootboot.BootError, OSError) as e:
            raise LabError(f"router {self.name}: {e}")
        finally:
            # Copied into its root: gone, so that no file of another id is left for `down'.
            shutil.rmtree(add, ignore_errors=True)
        os.set_blocking(self.root.master, False)

    def go(self):
        if self.settings["tftpd"]:
            def bound():
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind(("0.0.0.0", 69))
                return s
            self.tftp = in_netns(self.pid(), bound)
        self.root.go()

    def pid(self):
        return self.root.host_pid_of_init()

    def enter(self):
        """nsenter into every namespace of the router, its root and working directory, as
        its root: the lab's own ids where the router has the lab's, else the router's."""
        return ["nsenter", "-t", str(self.pid()), "-U", "-m", "-u", "-i", "-n", "-p", "-r", "-w"] + \
            ([] if self.settings.get("slice") else ["--preserve-credentials"]) + ["--"]

    def join(self):
        """In a process the lab starts in the router, before nsenter: into the router's
        cgroups, with its RLIMIT_NPROC (which counts from nsenter's fork on, in the
        router's namespace)."""
        limits.join(self.settings.get("cgroup", []))
        resource.setrlimit(resource.RLIMIT_NPROC, (self.settings["pids"], self.settings["pids"]))

    def shell(self, line):
        # As the console's login shell: its profile first.
        return self.enter() + ["/bin/sh", "-c", ". /etc/profile; " + line], {"HOME": "/", "TERM": "vt102"}

    def errors(self):
        return None if self.root is None or self.root.proc is None else self.root.proc.stdout

    def watches(self):
        watch = super().watches()
        if self.root is not None and self.tftp is not None and self.tftpd is None:
            watch[self.tftp.fileno()] = self.serve_tftp
        return watch

    def serve_tftp(self):
        """The management daemon's part: the request waits on the socket, and the
        router's tftpd reads it from descriptor 3."""
        sock = self.tftp.fileno()
        self.tftpd = spawn(self.enter() + [self.lab.tftpd_path], env={"PATH": "/bin:/sbin:/usr/bin"},
                           stdout=self.root.slave, stderr=self.root.slave, pass_fds=(3,),
                           then=lambda: (self.join(), os.dup2(sock, 3)))

    def tick(self):
        if self.tftpd is not None and self.tftpd.poll() is not None:
            if self.tftpd.returncode != 0:
                # tftpd itself always ends with 0: it did not start, so the request it was
                # to read is dropped rather than handed to another that fails too.
                self.tftp.setblocking(False)
                try:
                    self.tftp.recv(1)
                except BlockingIOError:
                    pass
            self.tftpd = None

    def shut_down(self):
        pid = self.pid()
        if pid:
            os.kill(pid, signal.SIGUSR1)

    def how_ended(self):
        # A halt ends a PID namespace's init as if by SIGINT.
        return "halted" if self.root.proc.poll() == -signal.SIGINT else "stopped"

    def stop(self):
        if self.tftpd is not None and self.tftpd.poll() is None:
            self.tftpd.kill()
            self.tftpd.wait()
        if self.tftp is not None:
            self.tftp.close()
        super().stop()
