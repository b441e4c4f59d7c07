#!/usr/bin/env bash
# Executable sizes and the start-up cost of true, both as a link named true and as
# `quiver true`, beside coreutils' true (all position-independent), with the dynamic
# relocations and symbol versions that make most of the loader's work.
# Usage: bench/startup.sh [native-exe] [mips-exe]
set -euo pipefail
native=${1:-build/ci/quiver}
mips=${2:-build/ci/mips/quiver}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "== stripped size (bytes)"
strip -o "$tmp/native" "$native"
printf '%-28s %10d  (limit 204800)\n' "native x86-64" "$(stat -c %s "$tmp/native")"
if [ -f "$mips" ]; then
    mips-linux-gnu-strip -o "$tmp/mips" "$mips"
    printf '%-28s %10d  (limit 262144)\n' "mips big-endian" "$(stat -c %s "$tmp/mips")"
fi

# Instruction counts do not drift on a loaded machine; the same binary gives the same total.
count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
# Relative ones are applied for every pointer in a static table, symbol ones each cost a
# lookup in the C library at every start, lazy ones (PLT) a pass over the slot.
relocs() {
    readelf -rW "$1" | awk '
        / R_[A-Z0-9_]*_RELATIVE / { rel++; next }
        / R_[A-Z0-9_]*_JUMP_SLOT / { lazy++; next }
        / R_[A-Z0-9_]*_(GLOB_DAT|COPY|64) / { sym++; next }
        /^\.relr\.dyn|contains [0-9]+ entries:/ { next }
        /^ +[0-9]+ offsets$/ { rel += $1 }
        END { printf "%5d relative %4d symbol %4d lazy\n", rel, sym, lazy }'
}
# Each version needed is checked against the C library's list at every start.
versions() {
    readelf -VW "$1" | sed -n '/\.gnu\.version_r/,$p' | grep -c 'Name: '
}
echo
echo "== dynamic relocations, symbol versions needed"
printf '%-28s %s %4d versions\n' "quiver" "$(relocs "$tmp/native")" "$(versions "$tmp/native")" \
    "/usr/bin/true" "$(relocs /usr/bin/true)" "$(versions /usr/bin/true)"

ln -s "$tmp/native" "$tmp/true"
link=$(count "$tmp/true")
named=$(count "$tmp/native" true)
theirs=$(count /usr/bin/true)
echo
echo "== start-up instructions (callgrind), ratio to /usr/bin/true (target <= 1.00)"
printf '%-28s %10s\n' "/usr/bin/true" "$theirs"
for form in "true (link)|$link" "quiver true|$named"; do
    awk -v name="${form%|*}" -v a="${form#*|}" -v b="$theirs" \
        'BEGIN { printf "%-28s %10d %8.3f\n", name, a, a / b }'
done

echo
echo "== start-up wall time (hyperfine)"
hyperfine -N --warmup 20 --runs 500 --export-markdown "$tmp/t.md" "$tmp/true" "$tmp/native true" \
    /usr/bin/true >/dev/null
cat "$tmp/t.md"
