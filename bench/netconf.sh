#!/usr/bin/env bash
# ifconfig -a and route -n on a network namespace of their own with 200 interfaces and
# 2,000 routes, beside net-tools' ifconfig -a and route -n, in instructions (callgrind).
# Usage: bench/netconf.sh [native-exe]
set -euo pipefail
exe=$(realpath "${1:-build/ci/quiver}")
pairs=${NETCONF_BENCH_PAIRS:-100}
routes=${NETCONF_BENCH_ROUTES:-2000}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ln -s "$exe" "$tmp/ifconfig"
ln -s "$exe" "$tmp/route"

# Interfaces: veth pairs with an address on one end; routes over the first pair.
{
    for i in $(seq 0 $((pairs - 1))); do
        echo "link add eth$i type veth peer name peer$i"
        echo "link set eth$i up"
        echo "address add 10.$((i / 250 + 200)).$((i % 250)).1/24 dev eth$i"
    done
    echo "link set peer0 up"
    for i in $(seq 0 $((routes - 1))); do
        echo "route add 172.$((16 + i / 250)).$((i % 250)).0/24 via 10.200.0.2 dev eth0 metric $((i % 7))"
    done
} > "$tmp/batch"

cat > "$tmp/inner.sh" <<INNER
set -eu
ip link set lo up
ip -batch $tmp/batch
echo "interfaces: \$(tail -n +3 /proc/net/dev | wc -l)  routes: \$(tail -n +2 /proc/net/route | wc -l)"
count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "\$@" 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
row() {
    ours=\$(count \$1)
    theirs=\$(count \$2)
    printf '%-32s %14s\n' "quiver \${1##*/}" "\$ours" "net-tools \${2##*/}" "\$theirs"
    awk -v a="\$ours" -v b="\$theirs" 'BEGIN { printf "%-32s %14.3f  (target <= 1.0)\n", "ratio", a / b }'
}
echo
echo "== instructions (callgrind)"
row "$tmp/ifconfig -a" "/usr/sbin/ifconfig -a"
row "$tmp/route -n" "/usr/sbin/route -n"
INNER
unshare --net /bin/sh "$tmp/inner.sh"
