#!/usr/bin/env bash
# Start-up cost of `ping -c 1 127.0.0.1` beside iputils' ping, as instruction counts
# (callgrind), inside network and mount namespaces of its own: its own loopback, a tmpfs
# over /var (the system log socket ping would use) and a diagnostics daemon socket in a
# temporary HUB_DIR that takes the reports.
# Usage: bench/ping.sh [native-exe]
set -euo pipefail
exe=$(realpath "${1:-build/ci/quiver}")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ln -s "$exe" "$tmp/ping"
mkdir "$tmp/hub"
# valgrind will not run a program with file capabilities; a plain copy has none (root
# needs none).
cp /usr/bin/ping "$tmp/iputils-ping"

cat > "$tmp/inner.sh" <<INNER
set -eu
mount -t tmpfs -o size=1m tmpfs /var
ip link set lo up
socat -u UNIX-RECV:$tmp/hub/21 /dev/null &
sleep 0.2
count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "\$@" 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
ours=\$(HUB_DIR=$tmp/hub count $tmp/ping -c 1 127.0.0.1)
theirs=\$(count $tmp/iputils-ping -c 1 127.0.0.1)
echo "== instructions (callgrind), ping -c 1 127.0.0.1"
printf '%-28s %12s\n' "quiver ping" "\$ours" "iputils ping" "\$theirs"
awk -v a="\$ours" -v b="\$theirs" 'BEGIN { printf "%-28s %12.3f  (target <= 1.0)\n", "ratio", a / b }'
kill \$(jobs -p) 2>/dev/null || true
INNER
unshare --net --mount /bin/sh "$tmp/inner.sh"
