#!/usr/bin/env bash
# What each applet costs: stripped sizes of the native executable and of every router
# target's with all applets and with the minimal router set (built here when missing: the
# presets minimal and mips-minimal, build/TARGET-minimal for the others), and bytes per
# applet and per shared part from each full build's link map.
# The targets and their limits with every applet, stripped, are the rows of cmake/targets.txt
# (the test command checks the limits: scripts/size-check, which strips here too).
# Also what QV_PIE (position-independent, with RELRO) would cost each target where it is
# off by default (MIPS), from builds of their own in build/TARGET-pie.
# Usage: bench/size.sh [full-native-build-dir [dir-holding-the-targets'-full-builds]]
set -euo pipefail
cd "$(dirname "$0")/.."
native=${1:-build/ci}
targets_dir=${2:-build/ci}
minimal="init;sh;mount;ifconfig;route;syslogd;logread;ping;tftpd"

# name, triplet (toolchain file), size limit and PIE default of each row of the table
TARGETS=()
while read -r name triplet _ _ _ _ _ _ _ max pie _; do
    case $name in '' | '#'*) continue ;; esac
    TARGETS+=("$name $triplet $max $pie")
done <cmake/targets.txt

configure() { # build-dir triplet cmake-args...
    local dir=$1 triplet=$2
    shift 2
    local toolchain=()
    [ "$triplet" = - ] || toolchain=("-DCMAKE_TOOLCHAIN_FILE=cmake/$triplet.cmake")
    cmake -S . -B "$dir" -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE=MinSizeRel \
        -DQV_UNIT_TESTS=OFF "$@" >/dev/null
    cmake --build "$dir" --target quiver >/dev/null
}
stripped() { /usr/bin/python3 scripts/size-check --print "$2" "$1/quiver"; } # build-dir name -> bytes
applets() { "$@" 2>&1 | sed -n '/^Currently defined functions:/,$p' | tail -n +2 | tr ',' '\n' | grep -c '[^[:space:]]'; }

names=() all=() few=() saved=() ratio=() limit=() left=() no_pie=()
declare -A full
for line in "${TARGETS[@]}"; do
    read -r name triplet max pie <<<"$line"
    case $name in
        native) dir=$native min=build/minimal ;;
        *) dir=$targets_dir/$name min=build/$name-minimal ;;
    esac
    configure "$min" "$triplet" "-DQV_APPLETS=$minimal"
    a=$(stripped "$dir" "$name")
    m=$(stripped "$min" "$name")
    full[$name]=$a
    names+=("$name") all+=("$a") few+=("$m") saved+=($((a - m))) limit+=("$max") left+=($((max - a)))
    ratio+=("$(awk -v a="$m" -v b="$a" 'BEGIN { printf "%.3f", a / b }')")
    [ "$pie" = yes ] || no_pie+=("$name $triplet")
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

pie_row=() pie_cost=()
for name in "${names[@]}"; do
    pie_row+=("(default)") pie_cost+=("")
done
for line in "${no_pie[@]}"; do
    read -r name triplet <<<"$line"
    configure "build/$name-pie" "$triplet" -DQV_PIE=ON
    p=$(stripped "build/$name-pie" "$name")
    for i in "${!names[@]}"; do
        [ "${names[$i]}" != "$name" ] || { pie_row[$i]=$p pie_cost[$i]=$((p - full[$name])); }
    done
done
row "all applets, QV_PIE=ON" "${pie_row[@]}"
row "cost of QV_PIE" "${pie_cost[@]}"

for name in "${names[@]}"; do
    dir=$targets_dir/$name
    [ "$name" != native ] || dir=$native
    echo
    echo "== bytes per applet and per shared part, $name (from $dir/quiver.map)"
    /usr/bin/python3 bench/size_table.py "$dir/quiver.map" "${full[$name]}"
done
