#!/usr/bin/env bash
# Cost of reading the mount table: `df` beside coreutils' df and `mount` (listing only)
# beside util-linux's mount, on this machine's own table. Both only read /proc/mounts
# and call statfs; nothing is mounted or unmounted.
# Usage: bench/mounts.sh [native-exe]
set -euo pipefail
native=${1:-build/ci/quiver}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$native" "$tmp/quiver"
ln -s quiver "$tmp/df"
ln -s quiver "$tmp/mount"
# A plain copy: valgrind does not run the set-user-id original.
mkdir "$tmp/peer"
cp /usr/bin/mount /usr/bin/df "$tmp/peer/"

count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
echo "== instructions (callgrind), $(wc -l </proc/mounts) mount-table lines"
for pair in "df:$tmp/peer/df" "mount:$tmp/peer/mount"; do
    ours=$(count "$tmp/${pair%%:*}")
    theirs=$(count "${pair#*:}")
    printf '%-28s %10s\n' "quiver ${pair%%:*}" "$ours" "peer ${pair%%:*}" "$theirs"
    awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%-28s %10.3f\n", "ratio", a / b }'
done

echo
echo "== wall time (hyperfine)"
hyperfine -N --warmup 10 --runs 200 --export-markdown "$tmp/t.md" \
    "$tmp/df" "$tmp/peer/df" "$tmp/mount" "$tmp/peer/mount" >/dev/null 2>&1
sed "s|$tmp/||g" "$tmp/t.md"
