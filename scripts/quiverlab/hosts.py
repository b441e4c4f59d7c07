"""The lab's hosts: network, mount and PID namespaces of the lab's user namespace, with the
lab's hosts file over /etc/hosts, running the machine's own programs."""
import os
import signal
import subprocess

from .links import interfaces
from .nodes import Node
from .topology import in_lab_range
from .util import LabError, spawn


class Host(Node):
    """Network, mount and PID namespaces of the lab's user namespace, running Debian's
    peer tools: tftpd-hpa, rsyslog, iputils ping."""

    HOLDER = ("[ -e /dev/log ] && mount --bind /dev/null /dev/log; mount --bind \"$1\" /etc/hosts && "
              "ip link set lo up && echo ready && exec sleep infinity")

    def __init__(self, name, settings, lab):
        super().__init__(name, settings, lab)
        self.dir = f"{lab.state}/{name}"
        os.mkdir(self.dir, 0o700)
        self.daemons = []
        # A PID namespace too: whatever runs in the host, even what a command leaves in
        # the background, ends with its first process.
        self.holder = spawn(["unshare", "--net", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc",
                             "--propagation", "private", "--", "sh", "-c", self.HOLDER, "holder",
                             f"{lab.state}/hosts"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.holder.stdout.readline()
        if line.strip() != "ready":
            raise LabError(f"host {name}: its namespaces could not be made: {line.strip()}")
        with open(f"/proc/{self.holder.pid}/task/{self.holder.pid}/children") as f:
            self.first = int(f.read().split()[0])

    def pid(self):
        return self.first

    def enter(self):
        return ["nsenter", "-t", str(self.first), "-n", "-m", "-p", f"--wdns={self.dir}", "--"]

    def shell(self, line):
        return self.enter() + ["/bin/sh", "-c", line], {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": self.dir}

    def listed(self):
        return self.first, "running" if self.holder.poll() is None else "ended"

    def run(self, command):
        r = subprocess.run(self.enter() + command, capture_output=True, text=True)
        if r.returncode != 0:
            raise LabError(f"host {self.name}: {' '.join(command)}: {r.stderr.strip()}")

    def configure(self, topo):
        """Addresses, routes and daemons, once the links exist."""
        for ifname, addrs, _, _ in interfaces(topo, self.name):
            for a in addrs:
                self.run(["ip", "addr", "add", a, "dev", ifname])
            self.run(["ip", "link", "set", ifname, "up"])
        for route in self.settings["routes"]:
            words = route.split()
            if words[0] != "default":
                in_lab_range(words[0])
            self.run(["ip", "route", "add"] + words)
        log = open(f"{self.dir}/daemons.log", "ab")
        if "tftp" in self.settings:
            # tftpd-hpa stays in the foreground, chrooted to the directory, as the lab's root.
            self.daemons.append(spawn(self.enter() + ["in.tftpd", "-L", "-u", "root", "-s", self.settings["tftp"],
                                                      "--address", ":69"], stdout=log, stderr=log))
        if self.settings.get("syslog"):
            conf = f"{self.dir}/rsyslog.conf"
            with open(conf, "w") as f:
                f.write(RSYSLOG_CONF.format(dir=self.dir))
            self.daemons.append(spawn(self.enter() + ["rsyslogd", "-n", "-f", conf, "-i", f"{self.dir}/rsyslog.pid"],
                                      stdout=log, stderr=log))

    def stop(self):
        if self.holder.poll() is None:
            os.kill(self.first, signal.SIGKILL)  # and with it every process of the host
        for p in [self.holder] + self.daemons:
            p.wait()


# The collector: one line per message with the sender's name (looked up in the lab's
# hosts file), facility.level, tag and text.
RSYSLOG_CONF = """global(workDirectory="{dir}")
module(load="imudp")
input(type="imudp" port="514")
template(name="lab" type="string"
         string="%timegenerated% %fromhost% %syslogfacility-text%.%syslogseverity-text% %syslogtag%%msg%\\n")
if $inputname == "imudp" then action(type="omfile" file="{dir}/syslog" template="lab")
"""
