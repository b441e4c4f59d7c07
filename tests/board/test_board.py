"""The MIPS build as the whole user space of an emulated big-endian MIPS board.

One boot of qemu's Malta machine with the board's kernel (scripts/board-kernel) and an
initramfs made by the image step (scripts/board-image) from the rootfs skeleton, the
executable under test and a few files of the test's own (an ext2 image, a loop helper).
The test drives the console through a pseudo-terminal: it types a command line that ends
in a mark, and takes what the board prints between the marks and the exit status. The
tests run in file order on that one system, which the last one reboots.

The network is qemu's user-mode one with restrict=on: the board reaches the emulated
gateway 10.0.2.2 and its TFTP server, which serves a folder of the test, and nothing
outside the emulator; the gateway answers echo requests itself.
"""
import os
import re
import select
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import EXE, ROOT, TARGET
import firmware

BOARD = Path(os.environ.get("QV_BOARD", ROOT / "build" / "ci" / "board"))
ROOTFS = Path(os.environ.get("QV_BOARD_ROOTFS", BOARD / "rootfs"))
BANNER = "init started:  Quiver v1.00 (2010.04.07-11:35+0000) multi-call binary"
ASKFIRST = "Please press Enter to activate this console."
SHELL_BANNER = "Built-in shell (msh)"
GATEWAY, ADDRESS = "10.0.2.2", "10.0.2.15"


def unavailable():
    """Why the board cannot boot here, or None."""
    if TARGET != "mips":
        return "the board runs the MIPS build (QUIVER_TARGET=mips)"
    reason = BOARD / "unavailable"
    if reason.exists():
        return f"no board kernel: {reason.read_text().strip()}"
    if not (BOARD / "current" / "vmlinux").exists():
        return f"no board kernel in {BOARD}: run scripts/board-kernel {BOARD}"
    for tool in ("qemu-system-mips", "mips-linux-gnu-gcc", "mke2fs"):
        if not shutil.which(tool):
            return f"{tool} not installed"
    return None


pytestmark = pytest.mark.skipif(unavailable() is not None, reason=unavailable() or "")


class Board:
    """The booted board: its console and what it printed."""

    def __init__(self, image, tftp):
        self.master, slave = os.openpty()
        self.output = b""
        self.started = time.monotonic()
        env = dict(os.environ, QEMU_IMAGE=str(image), QEMU_TFTP=str(tftp))
        self.proc = subprocess.Popen([str(ROOT / "scripts" / "board-boot"), str(BOARD)], stdin=slave,
                                     stdout=slave, stderr=slave, env=env, start_new_session=True)
        os.close(slave)
        self.serial = 0

    def pump(self, until, timeout):
        """Reads the console until the pattern (bytes or compiled regex) is seen."""
        deadline = time.monotonic() + timeout
        while True:
            found = until.search(self.output) if hasattr(until, "search") else until in self.output
            if found:
                return True
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.master], [], [], min(left, 0.1))
            if ready:
                try:
                    data = os.read(self.master, 65536)
                except OSError:
                    data = b""
                if not data:
                    return False
                self.output += data

    def text(self):
        return self.output.decode("latin-1").replace("\r\n", "\n").replace("\r", "")

    def expect(self, pattern, timeout=30):
        if not self.pump(pattern.encode(), timeout):
            raise AssertionError(f"{pattern!r} not seen; console:\n{self.text()[-4000:]}")

    def type(self, data):
        os.write(self.master, data.encode())

    def run(self, command, timeout=30):
        """Runs a command line in the console shell; returns (output, exit status).

        The marks are written so that the echo of the typed line does not contain
        them: the shell joins "@@""B" into "@@B" only when it runs the line."""
        self.serial += 1
        n = self.serial
        begin = len(self.output)
        # One line, so that nothing typed ahead is echoed into the command's output.
        separator = " " if command.rstrip().endswith("&") else "; "
        self.type(f'echo @@""B{n}; {command}{separator}echo @@""E{n} $?\n')
        end = re.compile(rb"@@E%d (\d+)\r*\n" % n)
        if not self.pump(end, timeout):
            raise AssertionError(f"{command!r} did not finish; console:\n{self.text()[-4000:]}")
        data = self.output[begin:].decode("latin-1").replace("\r\n", "\n").replace("\r", "")
        start = data.index(f"@@B{n}\n") + len(f"@@B{n}\n")
        finish = re.search(r"@@E%d (\d+)\n" % n, data)
        return data[start:finish.start()], int(finish.group(1))

    def close(self):
        # The whole session: qemu with the script that started it.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        if self.master >= 0:
            os.close(self.master)
            self.master = -1


@pytest.fixture(scope="module")
def board(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("board")
    extra = tmp / "extra" / "test"
    extra.mkdir(parents=True)
    subprocess.run(["mips-linux-gnu-gcc", "-Os", "-Wall", "-Werror", "-Wl,-z,noexecstack", "-o",
                    str(extra / "loop_attach"), str(Path(__file__).with_name("loop_attach.c"))], check=True)
    disk = tmp / "disk"
    disk.mkdir()
    (disk / "hello.txt").write_text("hello from ext2\n")
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-d", str(disk), str(extra / "disk.ext2"),
                    "1024"], check=True, env={"PATH": "/usr/sbin:/sbin:/usr/bin:/bin", "E2FSPROGS_FAKE_TIME": "0"})
    tftp = tmp / "tftp"
    tftp.mkdir()
    (tftp / "good.img").write_bytes(firmware.image(bytes(range(256)) * 12))
    (tftp / "broken.img").write_bytes(firmware.corrupt(firmware.image(b"payload " * 300), -1))  # the CRC no longer matches
    image = tmp / "root.cpio"
    subprocess.run([str(ROOT / "scripts" / "board-image"), "--build", str(EXE.parent), "--rootfs", str(ROOTFS),
                    "--kernel", str(BOARD / "current"), "--add", str(tmp / "extra"), "-o", str(image)], check=True)
    b = Board(image, tftp)
    try:
        b.expect(BANNER, timeout=60)
        # The console shell comes up at once (respawn) or after Enter (askfirst).
        b.pump(re.compile(re.escape(ASKFIRST.encode()) + b"|" + re.escape(SHELL_BANNER.encode())), 30)
        if ASKFIRST.encode() in b.output:
            b.type("\n")
        b.expect(SHELL_BANNER)
        b.boot_text = b.text()
        # Kernel messages stay in the ring buffer instead of crossing the console output.
        assert b.run("dmesg -n 1") == ("", 0)
        b.release = (BOARD / "current" / "release").read_text().strip()
        b.modules = f"/lib/modules/{b.release}"
        yield b
    finally:
        b.close()


def lines_of(text):
    return [line for line in text.split("\n") if line]


# ---------------------------------------------------------------- start-up, processes, mounts

def test_init_start_up_order(board):
    text = board.boot_text
    order = ["Run /sbin/init as init process", BANNER, SHELL_BANNER]
    if ASKFIRST in text:
        order.insert(2, ASKFIRST)
    at = [text.find(mark) for mark in order]
    assert -1 not in at and at == sorted(at), text[-3000:]
    # The kernel no longer finds an executable stack to complain about.
    out, status = board.run("dmesg")
    assert status == 0 and "Linux version" in out
    assert "executable stack" not in out
    # The start-up script mounted the kernel interfaces before the shell came up.
    out, _ = board.run("mount")
    for fs in ("proc on /proc type proc", "sysfs on /sys type sysfs", "devtmpfs on /dev type devtmpfs"):
        assert fs in out


def test_ps_shows_init_as_process_1_and_the_console_shell(board):
    out, status = board.run("ps")
    assert status == 0
    rows = lines_of(out)
    assert rows[0].split() == ["PID", "Uid", "VmSize", "Stat", "Command"]
    first = rows[1].split()
    assert first[0] == "1" and first[-1] == "init"
    assert any(r.split()[-1] == "-sh" for r in rows), out
    assert any(r.split()[-1] == "[kthreadd]" for r in rows), out


def test_df_and_mount_agree_with_the_kernel(board):
    out, status = board.run("df")
    assert status == 0
    rows = {r.split()[-1]: r.split() for r in lines_of(out)[1:]}
    assert {"/dev", "/tmp", "/var"} <= set(rows), out
    mounts, _ = board.run("cat /proc/mounts")
    assert "tmpfs /tmp tmpfs" in mounts
    out, status = board.run("mount -t tmpfs")
    assert status == 0
    assert lines_of(out) == [line for line in lines_of(board.run("mount")[0]) if " type tmpfs " in line]


def test_sysinfo_on_the_board(board):
    out, status = board.run("sysinfo")
    assert status == 0
    procs = int(re.search(r"Number of processes: (\d+)", out).group(1))
    assert procs >= 15  # kernel threads, init, the shell
    meminfo, _ = board.run("cat /proc/meminfo")
    total_kib = int(re.search(r"MemTotal:\s+(\d+) kB", meminfo).group(1))
    mem = re.search(r"Mem:\s+(\d+)\s+(\d+)\s+(\d+)", out)
    assert int(mem.group(1)) == total_kib
    assert int(mem.group(2)) + int(mem.group(3)) == total_kib


@pytest.mark.parametrize("number,name", [(7, "EMT"), (10, "BUS"), (16, "USR1"), (17, "USR2"), (18, "CHLD"),
                                         (19, "PWR"), (23, "STOP"), (24, "TSTP"), (25, "CONT")])
def test_kill_l_has_the_mips_numbers(board, number, name):
    out, status = board.run("kill -l")
    assert status == 0 and re.search(r"(^|\s)%d\) SIG%s\s" % (number, name), out), out
    out, status = board.run(f"kill -l {number}")
    assert (out.strip(), status) == (name, 0)


def test_signals_by_mips_number_reach_a_process(board):
    out, status = board.run("sleep 30 &")
    assert status == 0
    out, _ = board.run("ps")
    pid = next(r.split()[0] for r in lines_of(out) if r.split()[4:] == ["sleep", "30"])
    # 17 is SIGUSR2 on MIPS (SIGSTOP elsewhere): the sleep ends instead of stopping.
    out, status = board.run(f"kill -17 {pid}")
    assert status == 0 and out in ("", f"{pid}: SIGUSR2\n"), out
    time.sleep(0.5)
    out, _ = board.run("ps")
    assert not [r for r in lines_of(out) if r.split()[0] == pid], out


def test_top_draws_two_screens(board):
    # The console is no controlling terminal (init opens it without taking it), so top,
    # which runs until it is killed, gets a signal from the shell instead of Ctrl-C. Into a
    # file its screens come out in buffer-sized pieces, hence four seconds for two.
    out, status = board.run("top -d 1 > /tmp/top & sleep 4; kill $!", timeout=20)
    assert status == 0
    screens, _ = board.run("cat /tmp/top")
    assert screens.count("\x1b[H\x1b[J") >= 2, screens
    first = screens.split("\x1b[H\x1b[J")[1]
    assert re.match(r"Mem: \d+K used, \d+K free", first), first
    assert "Load average:" in first and "PID USER     STATUS   RSS  PPID %CPU %MEM COMMAND" in first
    rows = [r.split() for r in lines_of(first)[3:]]
    assert ["1", "root", "S"] == rows[[r[0] for r in rows].index("1")][:3]
    board.run("rm /tmp/top")


# ---------------------------------------------------------------- modules and the kernel log

def test_insmod_rmmod_and_dmesg_with_the_test_module(board):
    m = board.modules
    board.run("dmesg -c")
    assert board.run(f'insmod {m}/qvtest.ko value=7 "label=two words"') == ("", 0)
    assert board.run("cat /sys/module/qvtest/parameters/value") == ("7\n", 0)
    assert board.run("cat /sys/module/qvtest/parameters/label") == ("two words\n", 0)
    out, status = board.run("dmesg")
    assert "qvtest: loaded with value=7 label=two words\n" in out and status == 0
    # Loaded once only.
    out, status = board.run(f"insmod {m}/qvtest.ko")
    assert (out, status) == (f"insmod: cannot insert `{m}/qvtest.ko': File exists (-1): File exists\n", 1)
    assert board.run(f"rmmod {m}/qvtest.ko") == ("", 0)
    out, _ = board.run("dmesg -c")
    assert out.endswith("qvtest: unloaded\n"), out
    assert board.run("rmmod qvtest") == ("rmmod: qvtest: No such file or directory\n", 1)


@pytest.mark.parametrize("args,message", [
    ("{m}/qvtest.ko value=x", "cannot insert `{m}/qvtest.ko': Invalid parameters (-1): Invalid argument"),
    ("/etc/fstab", "cannot insert `/etc/fstab': Invalid module format (-1): Exec format error"),
    ("/nonexistent.ko", "cannot open module `/nonexistent.ko': No such file or directory"),
    ("{m}/8021q.ko", "cannot insert `{m}/8021q.ko': Unknown symbol in module (-1): No such file or directory"),
])
def test_insmod_errors_from_the_kernel(board, args, message):
    m = board.modules
    out, status = board.run("insmod " + args.format(m=m))
    assert (out, status) == (f"insmod: {message.format(m=m)}\n", 1)
    assert board.run("cat /proc/modules") == ("", 0)


def load_vlan_chain(board):
    for name in ("llc", "stp", "garp", "8021q"):
        assert board.run(f"insmod {board.modules}/{name}.ko") == ("", 0), name


def test_8021q_chain_loads_in_order_and_modules_in_use_stay(board):
    board.run("dmesg -c")
    load_vlan_chain(board)
    out, _ = board.run("dmesg")
    assert "8021q: 802.1Q VLAN Support v1.8" in out
    listed = {r.split()[0]: r.split() for r in lines_of(board.run("cat /proc/modules")[0])}
    assert set(listed) == {"llc", "stp", "garp", "8021q"}
    assert listed["garp"][3] == "8021q,"
    # In use: refused at once, never waited for.
    assert board.run("rmmod llc") == ("rmmod: llc: Resource temporarily unavailable\n", 1)
    assert board.run("rmmod llc 8021q") == ("rmmod: llc: Resource temporarily unavailable\n", 1)
    assert board.run("rmmod garp stp llc") == ("", 0)
    assert board.run("cat /proc/modules") == ("", 0)


def test_module_parameter_set_at_load(board):
    assert board.run(f"insmod {board.modules}/sch_htb.ko htb_hysteresis=1") == ("", 0)
    assert board.run("cat /sys/module/sch_htb/parameters/htb_hysteresis") == ("1\n", 0)
    assert board.run("rmmod sch_htb") == ("", 0)


def test_rmmod_all_removes_a_chain_of_modules_that_depend_on_each_other(board):
    load_vlan_chain(board)
    assert board.run(f"insmod {board.modules}/qvtest.ko") == ("", 0)
    assert board.run(f"insmod {board.modules}/sch_htb.ko") == ("", 0)
    assert len(lines_of(board.run("cat /proc/modules")[0])) == 6
    assert board.run("rmmod -a") == ("", 0)
    assert board.run("cat /proc/modules") == ("", 0)
    # Nothing left to remove is no failure either.
    assert board.run("rmmod -a") == ("", 0)


def test_dmesg_clear_and_size(board):
    board.run("dmesg -c")
    assert board.run("dmesg") == ("", 0)
    assert board.run(f"insmod {board.modules}/qvtest.ko value=3") == ("", 0)
    out, status = board.run("dmesg -s 4096")
    assert status == 0 and out == "qvtest: loaded with value=3 label=none\n"
    assert board.run("rmmod qvtest") == ("", 0)


# ---------------------------------------------------------------- storage

def test_mount_a_loop_ext2_image(board):
    out, status = board.run("/test/loop_attach /test/disk.ext2")
    assert status == 0 and out.startswith("/dev/loop"), out
    device = out.strip()
    assert board.run(f"mount -t ext2 {device} /mnt") == ("", 0)
    assert board.run("cat /mnt/hello.txt") == ("hello from ext2\n", 0)
    out, _ = board.run("mount")
    assert f"{device} on /mnt type ext2 (rw" in out
    out, _ = board.run("df /mnt")
    row = lines_of(out)[-1].split()
    assert row[0] == device and row[-1] == "/mnt" and int(row[1]) > 900
    assert board.run("umount /mnt") == ("", 0)
    # Read-only and without a type: found by trying the kernel's file systems.
    assert board.run(f"mount -r {device} /mnt") == ("", 0)
    out, _ = board.run("mount")
    assert f"{device} on /mnt type ext2 (ro" in out
    out, status = board.run("echo x > /mnt/new")
    assert status != 0
    assert board.run("umount /mnt") == ("", 0)
    assert board.run(f"/test/loop_attach -d {device}") == ("", 0)


# ---------------------------------------------------------------- network

def test_ifconfig_and_route_set_up_the_card_and_a_default_route(board):
    assert board.run(f"ifconfig eth0 {ADDRESS} netmask 255.255.255.0 up") == ("", 0)
    out, status = board.run("ifconfig eth0")
    assert status == 0 and "HWaddr 52:54:00:12:34:56" in out and f"inet addr:{ADDRESS}" in out
    assert board.run(f"route add default gw {GATEWAY}") == ("", 0)
    out, status = board.run("route -n")
    assert status == 0
    assert any(r.split()[:2] == ["0.0.0.0", GATEWAY] for r in lines_of(out)), out


def test_ping_the_board_and_reach_the_gateway(board):
    board.run(f"ifconfig eth0 {ADDRESS} netmask 255.255.255.0 up")
    assert board.run("ifconfig lo 127.0.0.1 up") == ("", 0)
    # qemu's user network answers echo requests to its gateway itself (ttl 255), with
    # restrict=on: nothing leaves the emulator.
    out, status = board.run(f"ping -c 3 {ADDRESS}", timeout=30)
    assert status == 0, out
    assert "3 packets transmitted, 3 packets received" in out
    out, status = board.run(f"ping -c 3 {GATEWAY}", timeout=30)
    assert status == 0, out
    assert "3 packets transmitted, 3 packets received" in out
    assert re.search(r"bytes from 10\.0\.2\.2: icmp_seq=0 ttl=\d+ time=", out), out
    arp, _ = board.run("cat /proc/net/arp")
    assert re.search(r"^10\.0\.2\.2\s+0x1\s+0x2\s+52:55:0a:00:02:02", arp, re.M), arp


def test_vconfig_adds_and_removes_a_vlan_on_the_card(board):
    load_vlan_chain(board)
    out, status = board.run("vconfig add eth0 5")
    assert status == 0, out
    out, status = board.run("ifconfig eth0.5")
    assert status == 0 and out.startswith("eth0.5"), out
    out, status = board.run("vconfig rem eth0.5")
    assert status == 0, out
    out, status = board.run("ifconfig eth0.5")
    assert status != 0
    assert board.run("rmmod -a") == ("", 0)


def test_tftp_gets_an_image_into_the_flash_folder(board):
    board.run(f"ifconfig eth0 {ADDRESS} netmask 255.255.255.0 up")
    board.run("mkdir -p /var/run/hub /var/flash")
    env = "HUB_DIR=/var/run/hub HUB_FLASH_DIR=/var/flash"
    out, status = board.run(f"{env} tftp -g -t i -f broken.img {GATEWAY}", timeout=60)
    assert "Tftp Image failed: Illegal image." in out, out
    assert board.run("ls /var/flash") == ("", 0)
    out, status = board.run(f"{env} tftp -g -t i -f good.img {GATEWAY}", timeout=60)
    assert status == 0, out
    size = 256 + 256 * 12
    assert f"Got image via tftp, total image size: {size}" in out, out
    out, _ = board.run("wc -c /var/flash/image")
    assert int(out.split()[0]) in (size, size - 256), out


# ---------------------------------------------------------------- logging

def test_syslogd_to_the_ring_with_logread_and_klogd(board):
    assert board.run("syslogd -C") == ("", 0)
    time.sleep(0.5)
    assert board.run("logger -t boardtest hello from the board") == ("", 0)
    out, status = board.run("logread")
    assert status == 0 and "boardtest: hello from the board" in out, out
    assert board.run("klogd") == ("", 0)
    time.sleep(0.5)
    assert board.run(f"insmod {board.modules}/qvtest.ko value=11") == ("", 0)
    deadline = time.monotonic() + 10
    while True:
        out, _ = board.run("logread")
        if "qvtest: loaded with value=11" in out or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    assert "kernel: qvtest: loaded with value=11" in out, out
    board.run("rmmod qvtest")


# ---------------------------------------------------------------- shutdown

def test_reboot_runs_the_shutdown_and_ends_qemu(board):
    begin = len(board.output)
    board.type("reboot\n")
    try:
        status = board.proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        status = None
    board.pump(b"\0", 1)  # whatever is still in the terminal
    text = board.output[begin:].decode("latin-1").replace("\r\n", "\n").replace("\r", "")
    order = ["The system is going down NOW !!", "Sending SIGTERM to all processes.",
             "Sending SIGKILL to all processes.", "Please stand by while rebooting the system.",
             "reboot: Restarting system"]
    at = [text.find(mark) for mark in order]
    assert -1 not in at and at == sorted(at), text
    assert status == 0, text
