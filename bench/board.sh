#!/usr/bin/env bash
# The board (after the build has made build/ci/board): the time from qemu's start to the
# console prompt, and the resident memory of init, the idle console shell, syslogd and
# klogd on the target, read from /proc inside the board. Each boot is a fresh qemu.
# The limits printed are the figures to hold: a boot slower or a process bigger is a
# regression to look at.
# Usage: bench/board.sh [BOARDDIR] [boots]
set -euo pipefail
dir=$(realpath "${1:-build/ci/board}")
boots=${2:-3}
if [ -e "$dir/unavailable" ]; then
    echo "board.sh: no board kernel: $(cat "$dir/unavailable")"
    exit 0
fi
[ -r "$dir/root.cpio" ] || { echo "board.sh: no board in $dir (cmake --build --preset ci)" >&2; exit 1; }

/usr/bin/python3 - "$dir" "$boots" "$(dirname "$0")/../scripts/board-boot" <<'PY'
import os, re, select, subprocess, sys, time

board_dir, boots, boot = sys.argv[1], int(sys.argv[2]), sys.argv[3]
PROMPT = b"Please press Enter to activate this console."
SHELL = b"Built-in shell (msh)"
# Measured 2.70 s, 1696 and 1520 KiB; the daemons are provisional until they are built.
LIMITS = {"prompt": 5.0, "init": 1900, "sh": 1700, "syslogd": 1950, "klogd": 1800}


class Console:
    def __init__(self):
        self.master, slave = os.openpty()
        self.start = time.monotonic()
        self.proc = subprocess.Popen([boot, board_dir], stdin=slave, stdout=slave, stderr=slave,
                                     start_new_session=True)
        os.close(slave)
        self.out = b""
        self.n = 0

    def wait(self, what, timeout=60):
        end = time.monotonic() + timeout
        while not (what.search(self.out) if hasattr(what, "search") else what in self.out):
            if time.monotonic() > end:
                raise SystemExit(f"board.sh: {what!r} not seen")
            if select.select([self.master], [], [], 0.05)[0]:
                self.out += os.read(self.master, 65536)
        return time.monotonic() - self.start

    def run(self, command):
        self.n += 1
        begin = len(self.out)
        os.write(self.master, f'echo @@""B{self.n}; {command}; echo @@""E{self.n}\n'.encode())
        self.wait(re.compile(rb"@@E%d\r*\n" % self.n))
        text = self.out[begin:].decode("latin-1").replace("\r", "")
        return text[text.index(f"@@B{self.n}\n") + len(f"@@B{self.n}\n"):text.index(f"@@E{self.n}\n")]

    def rss(self, pid):
        m = re.search(r"VmRSS:\s+(\d+) kB", self.run(f"cat /proc/{pid}/status"))
        return int(m.group(1)) if m else None

    def pid_of(self, name):
        for row in self.run("ps").splitlines()[1:]:
            cols = row.split()
            if len(cols) >= 5 and cols[4].rsplit("/", 1)[-1] == name:
                return cols[0]
        return None

    def close(self):
        os.write(self.master, b"reboot\n")
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


figures = {k: [] for k in LIMITS}
for _ in range(boots):
    c = Console()
    figures["prompt"].append(c.wait(PROMPT))
    os.write(c.master, b"\n")
    c.wait(SHELL)
    c.run("dmesg -n 1")
    time.sleep(1)  # let the shell settle
    figures["init"].append(c.rss(1))
    figures["sh"].append(c.rss(c.pid_of("-sh")))
    # The inittab starts both daemons.
    for daemon in ("syslogd", "klogd"):
        pid = c.pid_of(daemon)
        if pid:
            figures[daemon].append(c.rss(pid))
    c.close()

print(f"== the board: {boots} boots of qemu-system-mips -M malta")
for key, unit, label in [("prompt", "s", "qemu start to console prompt"), ("init", "KiB", "init VmRSS"),
                         ("sh", "KiB", "idle console shell VmRSS"), ("syslogd", "KiB", "syslogd -C VmRSS"),
                         ("klogd", "KiB", "klogd VmRSS")]:
    values = [v for v in figures[key] if v is not None]
    if not values:
        print(f"{label:34s} {'not running':>12s}")
        continue
    best = min(values)
    shown = f"{best:.2f}" if unit == "s" else str(best)
    verdict = "ok" if best <= LIMITS[key] else "OVER"
    print(f"{label:34s} {shown:>8s} {unit:3s} (best of {len(values)}; limit {LIMITS[key]} {unit}: {verdict})")
PY
