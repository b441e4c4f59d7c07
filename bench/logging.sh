#!/usr/bin/env bash
# syslogd beside inetutils' syslogd and rsyslog (imuxsock + omfile): messages per second
# accepted into the log file (and, for ours, into the shared-memory ring), and the peak
# resident memory of each daemon while idle.
#
# Needs root, util-linux (unshare), python3, rsyslog (installed by scripts/setup) and
# inetutils' syslogd, which conflicts with rsyslog: this script fetches the package with
# `apt-get download` and unpacks it with `dpkg -x` into its temporary directory; nothing
# is installed. Every daemon runs inside private mount, IPC and PID namespaces with tmpfs
# over /var/log and /run, on a socket, configuration and log file of the benchmark's own:
# the host's /dev/log, /var/log and shared memory are never touched.
# Usage: bench/logging.sh [native-exe]   (LOG_BENCH_MESSAGES, default 200000; LOG_BENCH_SENDERS, 8)
set -euo pipefail
exe=$(realpath "${1:-build/ci/quiver}")
count=${LOG_BENCH_MESSAGES:-200000}
[ "$(id -u)" = 0 ] || { echo "bench/logging.sh: needs root (namespaces)" >&2; exit 1; }
command -v rsyslogd >/dev/null || { echo "bench/logging.sh: rsyslog is not installed" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && apt-get download inetutils-syslogd >/dev/null 2>&1 && dpkg -x inetutils-syslogd_*.deb inet) ||
    { echo "bench/logging.sh: cannot fetch inetutils-syslogd (apt-get download)" >&2; exit 1; }
mkdir -p "$tmp/bin"
ln -s "$exe" "$tmp/bin/syslogd"
ln -s "$exe" "$tmp/bin/logread"

cat > "$tmp/bench.py" <<'PY'
import multiprocessing, os, signal, socket, subprocess, sys, time

tmp, count = sys.argv[1], int(sys.argv[2])
SENDERS = int(os.environ.get("LOG_BENCH_SENDERS", "8"))
END = b"<13>bench-end"


def send_part(path, n, first):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.connect(path)
    for i in range(first, first + n):
        s.send(b"<13>bench message number %d from the benchmark" % i)


def wait_for(test, timeout=600):
    deadline = time.monotonic() + timeout
    while not test():
        if time.monotonic() > deadline:
            raise SystemExit("timed out")
        time.sleep(0.005)


def tail_has_end(path):
    try:
        with open(path, "rb") as f:
            f.seek(max(0, os.path.getsize(path) - 256))
            return b"bench-end" in f.read()
    except OSError:
        return False


def ring_has_end():
    out = subprocess.run([f"{tmp}/bin/logread"], capture_output=True).stdout
    return b"bench-end" in out[-512:]


def peak_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise SystemExit(f"process {pid} has ended")


def measure(name, cmd, sock, done):
    daemon = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: os.path.exists(sock))
    time.sleep(1)
    idle = peak_kib(daemon.pid)
    per = count // SENDERS
    start = time.monotonic()
    parts = [multiprocessing.Process(target=send_part, args=(sock, per, k * per)) for k in range(SENDERS)]
    for p in parts:
        p.start()
    for p in parts:
        p.join()
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.sendto(END, sock)
    wait_for(done)
    rate = per * SENDERS / (time.monotonic() - start)
    daemon.send_signal(signal.SIGTERM)
    daemon.wait()
    return rate, idle


inet = f"{tmp}/inet/usr/sbin/syslogd"
with open(f"{tmp}/inet.conf", "w") as f:
    f.write(f"*.*\t{tmp}/inet.log\n")
os.makedirs(f"{tmp}/rsyslog-work")
with open(f"{tmp}/rsyslog.conf", "w") as f:
    f.write(f'''global(workDirectory="{tmp}/rsyslog-work")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="{tmp}/rsyslog.sock" RateLimit.Interval="0")
*.* action(type="omfile" file="{tmp}/rsyslog.log")
''')

runs = {
    "quiver syslogd (file)": ([f"{tmp}/bin/syslogd", "-n", "-m", "0", "-O", f"{tmp}/ours.log"],
                              "/var/log/log", lambda: tail_has_end(f"{tmp}/ours.log")),
    "quiver syslogd -C (ring)": ([f"{tmp}/bin/syslogd", "-n", "-m", "0", "-C"], "/var/log/log",
                                 ring_has_end),
    "inetutils syslogd (file)": ([inet, "-n", "--no-klog", "--no-forward", "-m", "0", "-f",
                                  f"{tmp}/inet.conf", "-D", f"{tmp}/none", "-p", f"{tmp}/inet.sock",
                                  "-P", f"{tmp}/inet.pid"], f"{tmp}/inet.sock",
                                 lambda: tail_has_end(f"{tmp}/inet.log")),
    "rsyslogd (imuxsock + omfile)": (["rsyslogd", "-n", "-f", f"{tmp}/rsyslog.conf", "-i",
                                      f"{tmp}/rsyslog.pid"], f"{tmp}/rsyslog.sock",
                                     lambda: tail_has_end(f"{tmp}/rsyslog.log")),
}
results = {}
for name, run in runs.items():
    results[name] = measure(name, *run)
    print(f"{name}: {results[name][0]:.0f} messages/s", file=sys.stderr)
print(f"{count} messages from {SENDERS} senders\n")
print(f"{'daemon':34} {'messages/s':>12} {'idle peak RSS (KiB)':>20}")
for name, (rate, idle) in results.items():
    print(f"{name:34} {rate:12.0f} {idle:20}")
ours_file = results["quiver syslogd (file)"][0]
ours_ring = results["quiver syslogd -C (ring)"][0]
inet_rate = results["inetutils syslogd (file)"][0]
rs_rate = results["rsyslogd (imuxsock + omfile)"][0]
print()
print(f"file mode, ours / inetutils:      {ours_file / inet_rate:6.2f}  (target >= 1.0)")
print(f"ring mode, ours / rsyslog (file): {ours_ring / rs_rate:6.2f}  (target >= 1.0)")
print(f"file mode, ours / rsyslog:        {ours_file / rs_rate:6.2f}")
ours_idle = results["quiver syslogd (file)"][1]
peers = min(results["inetutils syslogd (file)"][1], results["rsyslogd (imuxsock + omfile)"][1])
print(f"idle peak RSS, ours / smaller peer: {ours_idle / peers:6.2f}  (target <= 1.0)")
PY

unshare --mount --ipc --pid --fork --kill-child --mount-proc --propagation private /bin/sh -c '
    mount -t tmpfs tmpfs /var/log && mount -t tmpfs tmpfs /run || exit 1
    exec /usr/bin/python3 "$1/bench.py" "$1" "$2"' bench "$tmp" "$count"
