#!/usr/bin/env bash
# The lab at scale: lab/chain.toml with N routers (default 50) beside Mininet's
# `mn --topo linear,N --switch lxbr --controller none --test none` (N switches, N hosts).
#
# Ours, one run: `scripts/lab up` until every console shows its prompt, then until r1's
# ping reaches rN across N-1 hops (its init from `scripts/lab list`, the ping entered
# into r1 with nsenter), then `scripts/lab down`; between the ping and the down, the
# resident (Rss) and proportional (Pss) memory of each router's init, syslogd, klogd and
# console shell from /proc/PID/smaps_rollup, and its root's tmpfs. Rss summed over a
# router counts the pages its processes share (its own copy of the C library) once per
# process; Pss summed counts them once.
# Mininet, one run: build and teardown as mn reports them, and the resident memory of its
# hosts' shells (a second build through its Python interface, measured, then stopped).
#
# Mininet runs as root of a user namespace of its own, with its own network, mount and
# PID namespaces, a tmpfs on /tmp and HOME there: its cleanup (`mn -c`, run afterwards in
# any case) kills processes by name, deletes links by pattern and files in /tmp, which
# must reach nothing outside; its host-wide sysctl raises are refused there.
#
# Needs root (Mininet), mininet and bridge-utils (installed by scripts/setup).
# Usage: bench/lab.sh [native-build-dir]   (LAB_BENCH_ROUTERS, default 50)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/ci}")
routers=${LAB_BENCH_ROUTERS:-50}
[ "$(id -u)" = 0 ] || { echo "bench/lab.sh: needs root (Mininet)" >&2; exit 1; }
command -v mn >/dev/null || { echo "bench/lab.sh: mininet is not installed (scripts/setup)" >&2; exit 1; }
[ -x "$build/quiver" ] && [ -d "$build/rootfs" ] ||
    { echo "bench/lab.sh: no $build/quiver or $build/rootfs (cmake --build --preset ci)" >&2; exit 1; }
tmp=$(mktemp -d)
chmod 755 "$tmp"  # the lab's root, an unprivileged uid outside, keeps its state in here
trap 'rm -rf "$tmp"' EXIT

cat > "$tmp/mininet.py" <<'PY'
# Inside the namespaces made for Mininet: mn timed from its output, then its hosts' memory.
import json, os, subprocess, sys, time

n = int(sys.argv[1])
start = time.monotonic()
mn = subprocess.Popen(["mn", "--topo", f"linear,{n}", "--switch", "lxbr", "--controller", "none",
                       "--test", "none"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
built = None
output = []
for line in mn.stdout:
    output.append(line)
    # The first line of the teardown: everything before it is the build.
    if built is None and line.startswith("*** Stopping"):
        built = time.monotonic()
status = mn.wait()
end = time.monotonic()
subprocess.run(["mn", "-c"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
if status != 0 or built is None:
    sys.stderr.write("".join(output))
    sys.exit(1)

from mininet.log import setLogLevel
from mininet.net import Mininet
from mininet.nodelib import LinuxBridge
from mininet.topo import LinearTopo

setLogLevel("error")
net = Mininet(topo=LinearTopo(k=n, n=1), switch=LinuxBridge, controller=None)
net.start()
memory = []
for h in net.hosts:
    with open(f"/proc/{h.pid}/smaps_rollup") as f:
        fields = dict(l.split()[:2] for l in f.read().splitlines()[1:])
    memory.append((int(fields["Rss:"]), int(fields["Pss:"])))
net.stop()
subprocess.run(["mn", "-c"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(json.dumps({"build": built - start, "teardown": end - built, "memory": memory}))
PY

cat > "$tmp/mininet.sh" <<'SH'
set -eu
script=$(cat "$1")  # the tmpfs hides it
mount -t tmpfs -o size=64m tmpfs /tmp
export HOME=/tmp
ip link set lo up
cd /tmp
exec /usr/bin/python3 -c "$script" "$2"
SH

/usr/bin/python3 - "$build" "$routers" "$tmp" <<'PY'
import ctypes, ipaddress, json, os, re, statistics, subprocess, sys, time

build, n, tmp = sys.argv[1], int(sys.argv[2]), sys.argv[3]
LAB = ["/usr/bin/python3", "scripts/lab", "--state", f"{tmp}/lab"]
ENV = dict(os.environ, PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
DAEMONS = ("init", "syslogd", "klogd", "sh")
# r1 to the far end of the last link, rN's eth0 (lab/chain.toml's addressing).
far = str(ipaddress.ip_address("198.18.0.0") + 256 * (n - 1) + 2)

# The lab's own process outlives `up`, whose child it is; as the subreaper of this
# benchmark it is ours to reap the moment it ends, so that `down` (which waits for it to
# vanish from /proc) is not timed by how soon the machine's first process reaps orphans.
libc = ctypes.CDLL(None, use_errno=True)
PR_SET_CHILD_SUBREAPER = 36
libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def run(command, **kw):
    return subprocess.run(command, env=ENV, capture_output=True, text=True, **kw)


def run_reaping(command):
    """command's status, reaping every orphan that ends meanwhile."""
    pid = os.posix_spawn(command[0], command, ENV,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)])
    while True:
        ended, status = os.wait()
        if ended == pid:
            return os.waitstatus_to_exitcode(status)


def fail(what, r):
    sys.stderr.write(f"bench/lab.sh: {what}\n{r.stdout}{r.stderr}")
    run(LAB + ["down"])
    sys.exit(1)


def smaps(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        fields = dict(l.split()[:2] for l in f.read().splitlines()[1:])
    return int(fields["Rss:"]), int(fields["Pss:"]), int(fields["Anonymous:"])


def router_memory(init):
    """{name: (rss, pss)} of the router's init and the processes it started, and its
    root's tmpfs in KiB."""
    with open(f"/proc/{init}/task/{init}/children") as f:
        pids = [init] + [int(p) for p in f.read().split()]
    found = {}
    for pid in pids:
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
        if name in DAEMONS:
            found[name] = smaps(pid)
    fs = os.statvfs(f"/proc/{init}/root")
    return found, (fs.f_blocks - fs.f_bfree) * fs.f_frsize // 1024


# --- Ours -------------------------------------------------------------------------------
t0 = time.monotonic()
r = run(LAB + ["up", "lab/chain.toml", "--set", f"n={n}", "--build", build])
t_up = time.monotonic()
if r.returncode != 0:
    fail("scripts/lab up failed", r)
listing = run(LAB + ["list"]).stdout
inits = {m[0]: int(m[1]) for m in re.findall(r"^(r\d+) +namespace +(\d+) +running", listing, re.M)}
ping = ["nsenter", "-t", str(inits["r1"]), "-U", "-m", "-u", "-i", "-n", "-p", "-r", "-w", "--",
        "/bin/ping", "-c", "1", far]
for attempt in range(10):
    r = run(ping)
    if r.returncode == 0:
        break
t_ping = time.monotonic()
if r.returncode != 0 or "ttl=" not in r.stdout:
    fail(f"r1's ping to {far} got no answer", r)
# Each router between r1 and rN took one from the TTL: the links crossed are one more.
hops = 64 - int(re.search(r"ttl=(\d+)", r.stdout).group(1)) + 1
# What a person's `exec` costs on top: its round trip through the lab's process.
t = time.monotonic()
run(LAB + ["exec", "r1", "--", "true"])
t_exec = time.monotonic() - t
memory = {name: router_memory(pid) for name, pid in inits.items()}
t = time.monotonic()
status = run_reaping(LAB + ["down"])
t_down = time.monotonic() - t
if status != 0:
    sys.exit("bench/lab.sh: scripts/lab down failed")
ours = {"up": t_up - t0, "ping": t_ping - t_up, "down": t_down}

# --- Mininet ----------------------------------------------------------------------------
r = run(["unshare", "--user", "--map-root-user", "--net", "--mount", "--pid", "--fork", "--mount-proc",
         "--propagation", "private", "sh", f"{tmp}/mininet.sh", f"{tmp}/mininet.py", str(n)])
if r.returncode != 0:
    sys.exit(f"bench/lab.sh: Mininet failed\n{r.stdout}{r.stderr}")
mininet = json.loads(r.stdout.splitlines()[-1])

# --- Figures ----------------------------------------------------------------------------
print(f"== {n} routers in a chain (ours) beside mn --topo linear,{n} --switch lxbr (Mininet)")
print(f"{'ours: up, to every prompt':44s} {ours['up']:8.2f} s")
print(f"{'ours: then r1 ping reaches r' + str(n) + f' ({hops} hops)':44s} {ours['ping']:8.2f} s")
print(f"{'ours: down, each through its halt':44s} {ours['down']:8.2f} s")
total = sum(ours.values())
print(f"{'ours: total':44s} {total:8.2f} s")
print(f"{'Mininet: build':44s} {mininet['build']:8.2f} s")
print(f"{'Mininet: teardown':44s} {mininet['teardown']:8.2f} s")
theirs = mininet["build"] + mininet["teardown"]
print(f"{'Mininet: total':44s} {theirs:8.2f} s")
print(f"{'ratio ours / Mininet':44s} {total / theirs:8.3f}  (target < 1.0)")
print(f"{'(scripts/lab exec r1 -- true, once)':44s} {t_exec:8.2f} s")
print()
print(f"== memory per router (KiB; median, max over {n} routers)")
sums = []
for name in DAEMONS:
    rss = [m[0][name][0] for m in memory.values() if name in m[0]]
    pss = [m[0][name][1] for m in memory.values() if name in m[0]]
    print(f"{name:10s} Rss {statistics.median(rss):7.0f} {max(rss):7d}   Pss {statistics.median(pss):7.0f} "
          f"{max(pss):7d}   ({len(rss)} found)")
rss = [sum(v[0] for v in m[0].values()) for m in memory.values()]
pss = [sum(v[1] for v in m[0].values()) for m in memory.values()]
roots = [m[1] for m in memory.values()]
print(f"{'router':10s} Rss {statistics.median(rss):7.0f} {max(rss):7d}   Pss {statistics.median(pss):7.0f} "
      f"{max(pss):7d}   root tmpfs {statistics.median(roots):.0f}")
# The sum of Rss counts each page the four processes share (the C library, the
# executable) once per process; it is no memory of the router's own.
print(f"{'router, sum of its processes Rss, MiB (max)':44s} {max(rss) / 1024:8.2f}")
# What a router holds resident on the machine: every file page of it is in its root's
# tmpfs once, and what its processes changed is anonymous.
anon = [sum(v[2] for v in m[0].values()) for m in memory.values()]
print(f"{'router resident: root tmpfs + anonymous, MiB':44s} "
      f"{max(a + t for a, t in zip(anon, roots)) / 1024:8.2f}  (max; target <= 6.0)")
hrss = [m[0] for m in mininet["memory"]]
hpss = [m[1] for m in mininet["memory"]]
print(f"{'Mininet host shell':10s} Rss {statistics.median(hrss):7.0f} {max(hrss):7d}   Pss "
      f"{statistics.median(hpss):7.0f} {max(hpss):7d}")
PY
