#!/usr/bin/env bash
# What each applet costs: stripped sizes of the native and MIPS executables with all
# applets and with the minimal router set (presets minimal and mips-minimal, built here
# when missing), and bytes per applet and per shared part from each full build's link map.
# Limits with every applet: native <= 204800 bytes, MIPS <= 262144 bytes stripped.
# Also what QV_PIE (position-independent, with RELRO; off by default on MIPS) would cost
# the MIPS build, from a build of its own in build/mips-pie.
# Usage: bench/size.sh [full-native-build-dir [full-mips-build-dir]]
set -euo pipefail
cd "$(dirname "$0")/.."
native=${1:-build/ci}
mips=${2:-build/ci/mips}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for preset in minimal mips-minimal; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" >/dev/null
done
cmake -S . -B build/mips-pie -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu.cmake \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DQV_UNIT_TESTS=OFF -DQV_PIE=ON >/dev/null
cmake --build build/mips-pie --target quiver >/dev/null

stripped() { # build-dir strip-tool -> size in bytes
    "$2" -o "$tmp/x" "$1/quiver"
    stat -c %s "$tmp/x"
}
n_full=$(stripped "$native" strip)
m_full=$(stripped "$mips" mips-linux-gnu-strip)
n_min=$(stripped build/minimal strip)
m_min=$(stripped build/mips-minimal mips-linux-gnu-strip)
m_pie=$(stripped build/mips-pie mips-linux-gnu-strip)
applets() { "$@" 2>&1 | sed -n '/^Currently defined functions:/,$p' | tail -n +2 | tr ',' '\n' | grep -c '[^[:space:]]'; }
count_full=$(applets "$native/quiver")
count_min=$(applets build/minimal/quiver)

echo "== stripped size (bytes)"
printf '%-34s %10s %10s\n' "" native mips
printf '%-34s %10d %10d\n' "all applets ($count_full)" "$n_full" "$m_full"
printf '%-34s %10d %10d\n' "minimal router set ($count_min)" "$n_min" "$m_min"
printf '%-34s %10d %10d\n' "saved by the minimal set" $((n_full - n_min)) $((m_full - m_min))
awk -v a="$n_min" -v b="$n_full" -v c="$m_min" -v d="$m_full" \
    'BEGIN { printf "%-34s %10.3f %10.3f\n", "ratio minimal / all", a / b, c / d }'
printf '%-34s %10d %10d\n' "limit (all applets)" 204800 262144
printf '%-34s %10s %10d\n' "all applets, QV_PIE=ON" "(default)" "$m_pie"
printf '%-34s %10s %10d\n' "cost of QV_PIE" "" $((m_pie - m_full))
for pair in "native:$native:$n_full" "mips:$mips:$m_full"; do
    IFS=: read -r name dir size <<<"$pair"
    echo
    echo "== bytes per applet and per shared part, $name (from $dir/quiver.map)"
    /usr/bin/python3 bench/size_table.py "$dir/quiver.map" "$size"
done
