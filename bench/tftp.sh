#!/usr/bin/env bash
# An 8 MiB image over loopback, in network and mount namespaces of its own: our tftp
# beside tftp-hpa's client, both fetching from tftpd-hpa; and tftp-hpa's client putting
# into our tftpd beside into tftpd-hpa. Each server is started per transfer the same way
# (a launcher binds the port and hands the socket over: as descriptor 3 to ours, as
# standard input to in.tftpd in its inetd mode). Stored files go to a tmpfs.
# Wall time (hyperfine) and instructions (callgrind) of the program under comparison.
# Usage: bench/tftp.sh [native-exe]
set -euo pipefail
exe=$(realpath "${1:-build/ci/quiver}")
firmware=$(realpath "$(dirname "$0")/../scripts/firmware.py")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp" "$tmp.launch.py"' EXIT

# launch.py SERVER-KIND PORT CLIENT...: binds 127.0.0.1:PORT, starts the server on it,
# runs the client, then waits for (ours) or ends (in.tftpd, which lingers for more) the
# server. SERVER_WRAP, if set, is put before the server's command line.
cat > "$tmp.launch.py" <<'LAUNCH'
import os, shlex, signal, socket, subprocess, sys
kind, port, client = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
wrap = shlex.split(os.environ.get("SERVER_WRAP", ""))
work = os.environ["BENCH_DIR"]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
if kind == "ours":
    server = subprocess.Popen(wrap + [f"{work}/tftpd"], cwd="/", stdout=subprocess.DEVNULL,
                              preexec_fn=lambda: os.dup2(s.fileno(), 3), pass_fds=(3,))
else:
    server = subprocess.Popen(wrap + ["/usr/sbin/in.tftpd", "-t", "1", "-s", f"{work}/srv", "-c",
                               "-p", "-u", "root"], stdin=s.fileno())
s.close()
subprocess.run(client, check=True, stdout=subprocess.DEVNULL)
if kind == "hpa":
    server.send_signal(signal.SIGTERM)
server.wait()
LAUNCH

cat > "$tmp/inner.sh" <<INNER
set -eu
ip link set lo up
# The namespace's own tmpfs over the work directory: the files vanish with it.
mount -t tmpfs -o size=128m tmpfs $tmp
mount -t tmpfs -o size=1m tmpfs /var/log
ln -s "$exe" "$tmp/tftp"
ln -s "$exe" "$tmp/tftpd"
cp "$tmp.launch.py" "$tmp/launch.py"
mkdir $tmp/srv $tmp/flash $tmp/hub $tmp/cli
export BENCH_DIR=$tmp HUB_DIR=$tmp/hub HUB_FLASH_DIR=$tmp/flash
# A valid image of 8 MiB, its payload random.
/usr/bin/python3 "$firmware" -o $tmp/srv/image.bin --size $((8 * 1024 * 1024)) --random
cp $tmp/srv/image.bin $tmp/cli/image.bin
/usr/sbin/in.tftpd -4 -L -s $tmp/srv -c -p -u root &
hpa=\$!
sleep 0.5
cd $tmp/cli
get_ours="$tmp/tftp -g -t i -f image.bin 127.0.0.1"
get_hpa="/usr/bin/tftp -m binary 127.0.0.1 -c get image.bin got.bin"
put_ours="/usr/bin/python3 $tmp/launch.py ours 6969 /usr/bin/tftp -m binary 127.0.0.1 6969 -c put image.bin up.bin"
put_hpa="/usr/bin/python3 $tmp/launch.py hpa 6969 /usr/bin/tftp -m binary 127.0.0.1 6969 -c put image.bin up.bin"
# With INSIDE set, only the instructions inside that function (by its demangled name) count.
count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null \${INSIDE:+--toggle-collect=\$INSIDE} "\$@" 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p' | awk '{ s += \$1 } END { print s }'
}
# The servers are counted inside the launcher; the client there is the same on both sides.
# in.tftpd's transfer runs in a child chrooted into srv, where /dev/null is missing: its
# counts go to a file whose absolute path (fixed by valgrind at start) also exists there.
mkdir -p $tmp/srv$tmp/cli
count_server() {
    out=/dev/null
    [ "\$1" = hpa ] && out=cg.%p
    SERVER_WRAP="valgrind --tool=callgrind --callgrind-out-file=\$out \${INSIDE:+--toggle-collect=\$INSIDE}" \
        /usr/bin/python3 $tmp/launch.py "\$1" 6969 /usr/bin/tftp -m binary 127.0.0.1 6969 -c put image.bin up.bin 2>&1 |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p' | awk '{ s += \$1 } END { print s }'
}
ratio() { awk -v a="\$1" -v b="\$2" 'BEGIN { printf "%-44s %14.3f  (target <= 1.0)\n", "ratio", a / b }'; }
echo "== instructions (callgrind)"
a=\$(count \$get_ours); b=\$(count \$get_hpa)
printf '%-44s %14s\n' "quiver tftp -g (8 MiB from tftpd-hpa)" "\$a" "tftp-hpa get (8 MiB from tftpd-hpa)" "\$b"
ratio "\$a" "\$b"
# The flash writer's checks (the image's CRC-32) are the management component's work,
# which tftp-hpa does not do: the transfer alone, without them.
writer='hubImg_writeImage*'
t=\$((a - \$(INSIDE=\$writer count \$get_ours)))
printf '%-44s %14s\n' "quiver tftp -g without the flash writer" "\$t"
ratio "\$t" "\$b"
a=\$(count_server ours); b=\$(count_server hpa)
printf '%-44s %14s\n' "quiver tftpd (8 MiB from tftp-hpa)" "\$a" "in.tftpd (8 MiB from tftp-hpa)" "\$b"
ratio "\$a" "\$b"
t=\$((a - \$(INSIDE=\$writer count_server ours)))
printf '%-44s %14s\n' "quiver tftpd without the flash writer" "\$t"
ratio "\$t" "\$b"
echo
echo "== wall time (hyperfine)"
hyperfine -N --warmup 1 --runs 10 --export-markdown $tmp/get.md "\$get_ours" "\$get_hpa" >/dev/null
cat $tmp/get.md
hyperfine -N --warmup 1 --runs 10 --export-markdown $tmp/put.md "\$put_ours" "\$put_hpa" >/dev/null
cat $tmp/put.md
kill \$hpa
INNER
unshare --net --mount --propagation private /bin/sh "$tmp/inner.sh"
