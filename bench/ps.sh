#!/usr/bin/env bash
# ps over 2,000 processes beside procps' ps with the same columns, in a PID namespace of
# its own (its own /proc), so the host's process count does not enter the figures.
# Usage: bench/ps.sh [native-exe]
set -euo pipefail
exe=$(realpath "${1:-build/ci/quiver}")
count=${PS_BENCH_PROCESSES:-2000}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ln -s "$exe" "$tmp/ps"

cat > "$tmp/inner.sh" <<INNER
set -eu
for i in \$(seq $count); do sleep 100000 & done
sleep 1
echo "processes in the namespace: \$(ls -d /proc/[0-9]* | wc -l)"
count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "\$@" 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
ours=\$(count $tmp/ps)
theirs=\$(count /usr/bin/ps -e -o pid,user,vsz,stat,args)
echo
echo "== instructions (callgrind)"
printf '%-44s %12s\n' "quiver ps" "\$ours" "procps ps -e -o pid,user,vsz,stat,args" "\$theirs"
awk -v a="\$ours" -v b="\$theirs" 'BEGIN { printf "%-44s %12.3f  (target <= 1.0)\n", "ratio", a / b }'
echo
echo "== wall time (hyperfine)"
hyperfine -N --warmup 3 --runs 30 --export-markdown $tmp/t.md "$tmp/ps" \
    "/usr/bin/ps -e -o pid,user,vsz,stat,args" >/dev/null
cat $tmp/t.md
kill \$(jobs -p) 2>/dev/null || true
INNER
unshare --pid --fork --kill-child --mount --mount-proc /bin/sh "$tmp/inner.sh"
