#!/usr/bin/env bash
# The board (after the build has made build/ci/board): the time from qemu's start to the
# console prompt, and the resident memory of init, the idle console shell, syslogd and
# klogd on the target, read from /proc inside the board, and the time the shell's
# built-ins and wc take there (bench/mips16.sh counts their instructions). Each boot is a
# fresh qemu.
# The limits printed are the figures to hold: a boot slower or a process bigger is a
# regression to look at.
# Then the board as a router of the lab (lab/line-board.toml, one run): the time from
# `scripts/lab up` to the boards' prompts and until the host's ping crosses them, the
# round-trip time from the host to r3 beside the same path through namespace routers
# (lab/line.toml), and the same processes' memory on r2 while it routes.
# Usage: bench/board.sh [BOARDDIR] [boots]   (BUILD, MIPS_BUILD: the native and MIPS
# build trees of the lab, default build/ci and build/ci/mips)
set -euo pipefail
dir=$(realpath "${1:-build/ci/board}")
boots=${2:-3}
build=$(realpath "${BUILD:-build/ci}")
mips=$(realpath "${MIPS_BUILD:-build/ci/mips}")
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


# Work on the board itself, timed from the host through the console (an empty command's
# round trip taken off): the shell's built-ins (1,000 rounds, five times) and wc of 1 MB
# of text (each counting mode). The text is made on the board, the same on every boot.
WORK = {
    "board: shell built-ins": "for r in 1 2 3 4 5; do for a in 1 2 3 4 5 6 7 8 9 10; do "
    "for b in 1 2 3 4 5 6 7 8 9 10; do for c in a b c d e f g h i j; do x=$a$b$c; y=\"$x-$c\"; "
    ": $x $y; case $c in a) n=$x ;; *) last=$y ;; esac; done; done; done; done",
    "board: wc of 1 MB (4 modes)": "wc /tmp/big; wc -l /tmp/big; wc -w /tmp/big; wc -L /tmp/big",
}
MAKE_TEXT = ("for a in 1 2 3 4 5 6 7 8 9 10; do for b in 1 2 3 4 5 6 7 8 9 10; do "
             "echo \"$a $b: a line of words\tand a tab, some more words to count\"; done; done > /tmp/t; "
             "for i in 1 2 3 4 5 6 7 8 9 10 1 2 3 4 5 6 7 8 9 10 1 2 3 4 5 6 7 8 9 10 1 2 3 4 5 6 7 8 9 10 "
             "1 2 3 4 5 6 7 8 9 10 1 2 3 4 5 6 7 8 9 10 1 2 3 4 5 6 7 8 9 10 1 2 3 4 5 6 7 8 9 10 1 2; "
             "do cat /tmp/t; done > /tmp/big")


def timed(c, command):
    start = time.monotonic()
    c.run(command)
    return time.monotonic() - start


figures = {k: [] for k in LIMITS}
work = {k: [] for k in WORK}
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
    c.run(MAKE_TEXT)
    empty = min(timed(c, "true") for _ in range(3))
    for label, command in WORK.items():
        work[label].append(timed(c, command) - empty)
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
for label, values in work.items():
    print(f"{label:34s} {min(values):8.2f} s   (best of {len(values)})")
PY

/usr/bin/python3 - "$dir" "$build" "$mips" "$(dirname "$0")/.." <<'PY'
import os, re, shutil, subprocess, sys, tempfile, time

board_dir, build, mips, root = sys.argv[1:]
lab_script = f"{root}/scripts/lab"
LIMITS = {"init": 1900, "sh": 1700, "syslogd": 1950, "klogd": 1800}
FAR = "198.18.3.1"  # r3's far address: through r1 and r2
state_base = tempfile.mkdtemp(prefix="bench-board-lab-")
os.chmod(state_base, 0o755)  # the lab's routers are another uid outside


def lab(state, *args):
    r = subprocess.run(["/usr/bin/python3", lab_script, "--state", state, *args], capture_output=True, text=True)
    if r.returncode != 0 and args[0] != "exec":
        raise SystemExit(f"board.sh: lab {args[0]}: {r.stderr.strip()}")
    return r


def rtt(state):
    out = lab(state, "exec", "mgmt", "--", f"ping -c 20 -i 0.2 -q {FAR}").stdout
    m = re.search(r"= [\d.]+/([\d.]+)/", out)
    return float(m.group(1)) if m else None


try:
    state = f"{state_base}/boards"
    start = time.monotonic()
    lab(state, "up", f"{root}/lab/line-board.toml", "--build", build, "--board-build", mips, "--board", board_dir)
    up = time.monotonic() - start
    while lab(state, "exec", "mgmt", "--", f"ping -c 1 -W 1 {FAR}").returncode != 0:
        if time.monotonic() - start > 120:
            raise SystemExit("board.sh: the host's ping never crossed the boards")
    crossed = time.monotonic() - start
    through_boards = rtt(state)
    rss = {}
    ps = lab(state, "exec", "r2", "--", "ps").stdout.splitlines()[1:]
    for name, match in (("init", "init"), ("sh", "-sh"), ("syslogd", "syslogd"), ("klogd", "klogd")):
        pid = next((c[0] for c in (row.split() for row in ps) if len(c) >= 5 and c[4].rsplit("/", 1)[-1] == match), None)
        if name == "init":
            pid = "1"
        status = lab(state, "exec", "r2", "--", f"cat /proc/{pid}/status").stdout if pid else ""
        m = re.search(r"VmRSS:\s+(\d+) kB", status)
        rss[name] = int(m.group(1)) if m else None
    start = time.monotonic()
    lab(state, "down")
    down = time.monotonic() - start
    state = f"{state_base}/namespaces"
    lab(state, "up", f"{root}/lab/line.toml", "--build", build)
    lab(state, "exec", "mgmt", "--", f"ping -c 1 -W 5 {FAR}")
    through_namespaces = rtt(state)
    lab(state, "down")
finally:
    shutil.rmtree(state_base, ignore_errors=True)

print("== the boards as routers of the lab (lab/line-board.toml: r2 and r3 boards, VLAN 10 between them)")
print(f"{'lab up to every prompt':34s} {up:8.2f} s")
print(f"{'lab up until the host ping crosses':34s} {crossed:8.2f} s")
print(f"{'lab down':34s} {down:8.2f} s")
for label, value in (("host to r3 RTT through the boards", through_boards),
                     ("same path through namespaces", through_namespaces)):
    print(f"{label:34s} {value if value is not None else float('nan'):8.3f} ms (avg of 20)")
if through_boards and through_namespaces:
    print(f"{'ratio boards / namespaces':34s} {through_boards / through_namespaces:8.1f} x")
for name, label in (("init", "r2 init VmRSS"), ("sh", "r2 idle console shell VmRSS"),
                    ("syslogd", "r2 syslogd -C -R VmRSS"), ("klogd", "r2 klogd VmRSS")):
    value = rss[name]
    verdict = "ok" if value is not None and value <= LIMITS[name] else "OVER"
    print(f"{label:34s} {str(value):>8s} KiB (limit {LIMITS[name]} KiB: {verdict})")
PY
