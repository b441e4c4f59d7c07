#!/usr/bin/env bash
# lab/line.toml under sustained load for a while (default 10 minutes):
#   - a syslog flood on r3 (a loop of logger, each line numbered), forwarded by r3's
#     syslogd to the collector on mgmt;
#   - a ping across every link once a second (mgmt - r1, r1 - r2, r2 - r3);
#   - firmware uploads from mgmt's tftp-hpa into r2, one after the other, through the r1 - r2
#     link with 20 % loss (syslog spared), every fourth image corrupt;
#   - a shell loop on r1 (command substitution, pipelines, loops).
# Afterwards, each a failure (exit 1) when it does not hold:
#   - every long-lived process of the routers (init, syslogd, klogd, the console shells,
#     the loops' shells) has the same anonymous memory and open descriptors as after the
#     first minute (its resident memory is printed beside);
#   - no zombie in the lab, seen twice a second apart;
#   - every numbered log line is at the collector, or in r3's ring (which keeps the
#     latest lines its size holds);
#   - every upload left r2's flash holding the image it sent, whole, or the one before.
# Needs root (the routers' /proc), tftp-hpa, tftpd-hpa, rsyslog (installed by scripts/setup).
# Usage: bench/lab-soak.sh [--minutes N] [native-build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=10
if [ "${1:-}" = --minutes ]; then
    minutes=$2
    shift 2
fi
build=$(realpath "${1:-build/ci}")
[ "$(id -u)" = 0 ] || { echo "bench/lab-soak.sh: needs root (the routers' /proc)" >&2; exit 1; }
[ -x "$build/quiver" ] && [ -d "$build/rootfs" ] ||
    { echo "bench/lab-soak.sh: no $build/quiver or $build/rootfs (cmake --build --preset ci)" >&2; exit 1; }
tmp=$(mktemp -d)
chmod 755 "$tmp"  # the lab's root, an unprivileged uid outside, keeps its state in here
trap 'rm -rf "$tmp"' EXIT

/usr/bin/python3 - "$build" "$minutes" "$tmp" <<'PY'
import os, re, subprocess, sys, time

sys.path.insert(0, "scripts")
import firmware

build, minutes, tmp = sys.argv[1], float(sys.argv[2]), sys.argv[3]
state = f"{tmp}/lab"
LAB = ["/usr/bin/python3", "scripts/lab", "--state", state]
ENV = dict(os.environ, PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
NONCE = f"soak-{os.getpid()}"
ROUTERS = ("r1", "r2", "r3")
LINKS = [("mgmt", "192.0.2.2"), ("r1", "198.51.100.2"), ("r2", "203.0.113.2")]
STOP = "[ ! -e /tmp/soak.stop ]"
problems = []


def lab(*args, **kw):
    return subprocess.run(LAB + list(args), env=ENV, capture_output=True, **kw)


def background(node, line, out):
    """A command of the load, running in node until its exec is ended or it ends itself."""
    return subprocess.Popen(LAB + ["exec", node, "--", line], env=ENV, stdin=subprocess.DEVNULL,
                            stdout=open(out, "wb"), stderr=subprocess.STDOUT)


def proc_stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    return stat[stat.rindex(")") + 2:].split()


def namespace_processes(init):
    """{(pid, start time): name} of every process in the PID namespace of init."""
    ns = os.readlink(f"/proc/{init}/ns/pid")
    found = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{d}/ns/pid") != ns:
                continue
            fields = proc_stat(d)
            with open(f"/proc/{d}/cmdline", "rb") as f:
                name = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            found[(int(d), fields[19])] = (name, fields[0])
        except OSError:
            continue
    return found


def sample(inits):
    """{(router, pid, start): (name, rss, anonymous, descriptors)} of the routers' processes."""
    out = {}
    for router, init in inits.items():
        for (pid, start), (name, _) in namespace_processes(init).items():
            try:
                with open(f"/proc/{pid}/smaps_rollup") as f:
                    fields = dict(l.split()[:2] for l in f.read().splitlines()[1:])
                fds = len(os.listdir(f"/proc/{pid}/fd"))
            except (OSError, KeyError):
                continue
            out[(router, pid, start)] = (name, int(fields["Rss:"]), int(fields["Anonymous:"]), fds)
    return out


def zombies(inits):
    found = set()
    for router, init in inits.items():
        found |= {(router, pid, start, name) for (pid, start), (name, st) in namespace_processes(init).items()
                  if st == "Z"}
    return found


def tftpd_running(init):
    return any(name.endswith("tftpd") for name, _ in namespace_processes(init).values())


def impair(init, ifname, percent):
    rules = "table inet soak_loss\ndelete table inet soak_loss\n"
    if percent:
        rules += ("table inet soak_loss {\n chain pre {\n  type filter hook prerouting priority -300;\n"
                  f"  iifname \"{ifname}\" udp dport 514 accept\n"
                  f"  iifname \"{ifname}\" numgen random mod 100 < {percent} drop\n }}\n}}\n")
    subprocess.run(["nsenter", "-t", str(init), "-n", "--", "nft", "-f", "-"], input=rules.encode(), check=True)


def flash(init):
    try:
        with open(f"/proc/{init}/root/var/flash/image", "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


r = lab("up", "lab/line.toml", "--build", build)
if r.returncode != 0:
    sys.exit(f"bench/lab-soak.sh: scripts/lab up failed\n{r.stdout.decode()}{r.stderr.decode()}")
try:
    listing = lab("list").stdout.decode()
    inits = {m[0]: int(m[1]) for m in re.findall(r"^(r\d) +namespace +(\d+) +running", listing, re.M)}
    os.makedirs(f"{tmp}/files")
    # The load. Each loop ends at the stop file of its node; the pings go on in the
    # background so that a lost one (our ping waits 10 s for its answer) keeps the pace.
    load = {"flood": background("r3", f"i=0; while {STOP}; do logger -t flood -p local0.info \"{NONCE} $i\"; "
                                "i=`expr $i + 1`; done; echo sent $i", f"{tmp}/flood.out"),
            "shell": background("r1", f"n=0; while {STOP}; do w=`echo a b c $n | wc -w`; "
                                "for x in one two three; do case $x$w in one*) : ;; *) v=$x ;; esac; done; "
                                "n=`expr $n + 1`; done; echo loops $n", f"{tmp}/shell.out")}
    for node, address in LINKS:
        ping = f"ping -c 1 -W 2 {address}" if node == "mgmt" else f"ping -c 1 {address}"
        load[f"ping {node}"] = background(node, f"while {STOP if node != 'mgmt' else ':'}; do "
                                          f"({ping} >/dev/null 2>&1 && echo ok || echo lost) & sleep 1; done",
                                          f"{tmp}/ping-{node}.out")
    # 20 % loss on both ends of r1 - r2, as `scripts/lab loss r1:eth1 20` makes it, but
    # sparing syslog: r3's lines to mgmt cross that link too, over UDP, which never sends
    # a line again, so the lines' account would measure the loss rather than the routers.
    for router, ifname in (("r1", "eth1"), ("r2", "eth0")):
        impair(inits[router], ifname, 20)

    start = time.monotonic()
    deadline = start + minutes * 60
    first = None
    uploads = {"stored": 0, "refused": 0, "failed": 0}
    kept = flash(inits["r2"])
    k = 0
    while time.monotonic() < deadline:
        if first is None and time.monotonic() - start >= 60:
            first = sample(inits)
        k += 1
        data = firmware.image(os.urandom(48 * 1024))
        corrupt = k % 4 == 0
        if corrupt:
            data = firmware.corrupt(data, 300)
        path = f"{tmp}/files/image-{k % 2}.bin"
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        r = lab("exec", "mgmt", "--",
                f"printf 'binary\\nrexmt 1\\ntimeout 10\\nput {path} firmware.bin\\nquit\\n' | tftp 198.51.100.2")
        # r2's tftpd outlives a client that gave up, for its own timeouts; the flash is
        # judged once it has ended.
        while tftpd_running(inits["r2"]):
            time.sleep(0.2)
        now = flash(inits["r2"])
        if now == data and not corrupt:
            uploads["stored"] += 1
            kept = now
        elif now == kept:
            uploads["refused" if corrupt else "failed"] += 1
        else:
            problems.append(f"upload {k} ({'corrupt' if corrupt else 'valid'}, {len(data)} bytes) left r2's "
                            f"flash with {len(now or b'')} bytes that are neither it nor the image before")
            kept = now
    if first is None:
        first = sample(inits)
    last = sample(inits)
    seen = zombies(inits)
    time.sleep(1)
    lasting = seen & zombies(inits)

    # The end of the load, then what it left.
    for router, ifname in (("r1", "eth1"), ("r2", "eth0")):
        impair(inits[router], ifname, 0)
    for router in ROUTERS:
        lab("exec", router, "--", "echo > /tmp/soak.stop")
    for name, proc in load.items():
        if name == "ping mgmt":
            proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.terminate()
            proc.wait()
    with open(f"{tmp}/flood.out") as f:
        sent = re.search(r"sent (\d+)", f.read())
    if sent is None:
        sys.exit("bench/lab-soak.sh: the flood on r3 did not end with its count")
    sent = int(sent.group(1))
    with open(f"{tmp}/shell.out") as f:
        loops = re.search(r"loops (\d+)", f.read())
    pattern = re.compile(rf" r3 local0\.info +flood: {NONCE} (\d+)$", re.M)
    collected = set()
    for _ in range(30):  # until the forwarded lines stop arriving
        with open(f"{state}/mgmt/syslog", errors="replace") as f:
            now = {int(x) for x in pattern.findall(f.read())}
        if now == collected:
            break
        collected = now
        time.sleep(1)
    ring = {int(x) for x in re.findall(rf" local0\.info +flood: {NONCE} (\d+)$",
                                       lab("exec", "r3", "--", "logread").stdout.decode(errors="replace"), re.M)}
    lost = set(range(sent)) - collected - ring
    pings = {}
    for node, address in LINKS:
        with open(f"{tmp}/ping-{node}.out") as f:
            words = f.read().split()
        pings[node] = (words.count("ok"), words.count("lost"))
finally:
    r = lab("down")

# --- Figures and verdicts ---------------------------------------------------------------
elapsed = (time.monotonic() - start) / 60
print(f"== lab/line.toml under load for {elapsed:.1f} minutes")
print(f"{'syslog lines sent on r3':44s} {sent:10d}")
print(f"{'  at the collector':44s} {len(collected & set(range(sent))):10d}")
print(f"{'  only in r3 ring':44s} {len((ring - collected) & set(range(sent))):10d}")
print(f"{'  lost':44s} {len(lost):10d}")
if lost:
    problems.append(f"{len(lost)} log lines are neither at the collector nor in r3's ring "
                    f"(first: {sorted(lost)[:5]})")
for node, address in LINKS:
    ok, bad = pings[node]
    print(f"{'pings ' + node + ' -> ' + address + ' (answered, lost)':44s} {ok:10d} {bad:6d}")
print(f"{'shell loops on r1':44s} {int(loops.group(1)) if loops else 0:10d}")
print(f"{'uploads stored, refused (corrupt), failed':44s} {uploads['stored']:10d} {uploads['refused']:6d} "
      f"{uploads['failed']:6d}")
print()
print("== after the first minute -> at the end (Rss KiB, anonymous KiB, descriptors)")
for key in sorted(first, key=lambda k: (k[0], k[1])):
    if key not in last:
        continue
    name, rss0, anon0, fds0 = first[key]
    _, rss1, anon1, fds1 = last[key]
    verdict = "" if (anon0, fds0) == (anon1, fds1) else "   CHANGED"
    print(f"{key[0]:3s} {key[1]:>7d} {name[:34]:34s} {rss0:6d} -> {rss1:6d}  {anon0:5d} -> {anon1:5d}  "
          f"{fds0:3d} -> {fds1:3d}{verdict}")
    if verdict:
        problems.append(f"{key[0]}'s {name} (pid {key[1]}): anonymous {anon0} -> {anon1} KiB, "
                        f"descriptors {fds0} -> {fds1}")
if lasting:
    problems.append(f"zombies: {sorted(lasting)}")
print(f"{'zombies':44s} {len(lasting):10d}")
if r.returncode != 0:
    problems.append(f"scripts/lab down failed: {r.stderr.decode()}")
print()
for p in problems:
    print(f"FAIL: {p}")
print("soak: " + ("failed" if problems else "every check held"))
sys.exit(1 if problems else 0)
PY
