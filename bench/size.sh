#!/usr/bin/env bash
# What each applet costs: stripped sizes of the native executable and of every router
# target's with all applets and with the minimal router set (built here when missing: the
# presets minimal and mips-minimal, build/TARGET-minimal for the others), and bytes per
# applet and per shared part from each full build's link map.
# Limits with every applet, stripped: native and armhf <= 204800 bytes, mips and mipsel
# <= 262144, aarch64 <= 245760.
# Also what QV_PIE (position-independent, with RELRO; off by default on MIPS) would cost
# the MIPS builds, from builds of their own in build/mips-pie and build/mipsel-pie.
# Usage: bench/size.sh [full-native-build-dir [dir-holding-the-targets'-full-builds]]
set -euo pipefail
cd "$(dirname "$0")/.."
native=${1:-build/ci}
targets_dir=${2:-build/ci}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
minimal="init;sh;mount;ifconfig;route;syslogd;logread;ping;tftpd"

# name, triplet (toolchain file and strip tool), size limit
TARGETS=("native - 204800" "mips mips-linux-gnu 262144" "mipsel mipsel-linux-gnu 262144"
         "armhf arm-linux-gnueabihf 204800" "aarch64 aarch64-linux-gnu 245760")

configure() { # build-dir triplet cmake-args...
    local dir=$1 triplet=$2
    shift 2
    local toolchain=()
    [ "$triplet" = - ] || toolchain=("-DCMAKE_TOOLCHAIN_FILE=cmake/$triplet.cmake")
    cmake -S . -B "$dir" -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE=MinSizeRel \
        -DQV_UNIT_TESTS=OFF "$@" >/dev/null
    cmake --build "$dir" --target quiver >/dev/null
}
stripped() { # build-dir triplet -> size in bytes
    local tool=strip
    [ "$2" = - ] || tool=$2-strip
    "$tool" -o "$tmp/x" "$1/quiver"
    stat -c %s "$tmp/x"
}
applets() { "$@" 2>&1 | sed -n '/^Currently defined functions:/,$p' | tail -n +2 | tr ',' '\n' | grep -c '[^[:space:]]'; }

names=() all=() few=() saved=() ratio=() limit=() left=()
declare -A full
for line in "${TARGETS[@]}"; do
    read -r name triplet max <<<"$line"
    case $name in
        native) dir=$native min=build/minimal ;;
        *) dir=$targets_dir/$name min=build/$name-minimal ;;
    esac
    configure "$min" "$triplet" "-DQV_APPLETS=$minimal"
    a=$(stripped "$dir" "$triplet")
    m=$(stripped "$min" "$triplet")
    full[$name]=$a
    names+=("$name") all+=("$a") few+=("$m") saved+=($((a - m))) limit+=("$max") left+=($((max - a)))
    ratio+=("$(awk -v a="$m" -v b="$a" 'BEGIN { printf "%.3f", a / b }')")
done
count_full=$(applets "$native/quiver")
count_min=$(applets build/minimal/quiver)

row() { # label values...
    printf '%-34s' "$1"
    shift
    printf ' %10s' "$@"
    printf '\n'
}
echo "== stripped size (bytes)"
row "" "${names[@]}"
row "all applets ($count_full)" "${all[@]}"
row "minimal router set ($count_min)" "${few[@]}"
row "saved by the minimal set" "${saved[@]}"
row "ratio minimal / all" "${ratio[@]}"
row "limit (all applets)" "${limit[@]}"
row "left under the limit" "${left[@]}"

configure build/mips-pie mips-linux-gnu -DQV_PIE=ON
configure build/mipsel-pie mipsel-linux-gnu -DQV_PIE=ON
m_pie=$(stripped build/mips-pie mips-linux-gnu)
e_pie=$(stripped build/mipsel-pie mipsel-linux-gnu)
row "all applets, QV_PIE=ON" "(default)" "$m_pie" "$e_pie" "(default)" "(default)"
row "cost of QV_PIE" "" $((m_pie - full[mips])) $((e_pie - full[mipsel])) "" ""

for name in "${names[@]}"; do
    dir=$targets_dir/$name
    [ "$name" != native ] || dir=$native
    echo
    echo "== bytes per applet and per shared part, $name (from $dir/quiver.map)"
    /usr/bin/python3 bench/size_table.py "$dir/quiver.map" "${full[$name]}"
done
