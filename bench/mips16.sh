#!/usr/bin/env bash
# MIPS16e against MIPS32 for each MIPS target: stripped size, and instructions under qemu
# user emulation for the start of an applet, wc of 300 kB of text (each counting mode) and
# the shell's own work on bench/shell.sh's scripts (forked children count until their
# exec, as under callgrind). qemu runs one instruction per block and logs each executed
# block (-singlestep -d exec,nochain), so the log's lines count instructions exactly, on
# any machine load. The MIPS32 builds are made here in build/TARGET-mips32 (QV_MIPS16=OFF).
# Usage: bench/mips16.sh [dir-holding-the-MIPS16-builds]   (default build/ci)
set -euo pipefail
cd "$(dirname "$0")/.."
builds=${1:-build/ci}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Text of 76-column lines of base64, a fixed pattern so that each run counts the same.
/usr/bin/python3 -c '
import base64, sys
data = bytes((i * 7919) % 251 for i in range(225000))
sys.stdout.write(base64.encodebytes(data).decode())' >"$tmp/text"
cp bench/builtins.sample "$tmp/builtins.sh"
mkdir "$tmp/var"
{ echo "T=$tmp"; echo "ROUNDS=5"; cat bench/rcS.sample; } >"$tmp/rcs.sh"

count() { # qemu exe args... -> instructions
    local qemu=$1
    shift
    "$qemu" -singlestep -d exec,nochain -D /dev/fd/3 "$@" 3>&1 >/dev/null 2>&1 |
        grep -c '^Trace'
}

printf '%-8s %-26s %12s %12s %8s\n' target measure MIPS32 MIPS16e ratio
for target in mips:mips-linux-gnu:qemu-mips mipsel:mipsel-linux-gnu:qemu-mipsel; do
    IFS=: read -r name triplet qemu <<<"$target"
    small=$builds/$name/quiver
    [ -x "$small" ] || { echo "$name: no build in $small (cmake --build --preset ci)"; continue; }
    wide=build/$name-mips32
    cmake -S . -B "$wide" -G Ninja -DCMAKE_TOOLCHAIN_FILE="cmake/$triplet.cmake" \
        -DCMAKE_BUILD_TYPE=MinSizeRel -DQV_UNIT_TESTS=OFF -DQV_MIPS16=OFF >/dev/null
    cmake --build "$wide" --target quiver >/dev/null
    export QEMU_LD_PREFIX=/usr/$triplet
    row() { # measure MIPS32-figure MIPS16-figure
        awk -v t="$name" -v m="$1" -v a="$2" -v b="$3" \
            'BEGIN { printf "%-8s %-26s %12d %12d %8.3f\n", t, m, a, b, b / a }'
    }
    "$triplet-strip" -o "$tmp/wide" "$wide/quiver"
    "$triplet-strip" -o "$tmp/small" "$small"
    row "stripped bytes" "$(stat -c %s "$tmp/wide")" "$(stat -c %s "$tmp/small")"
    for exe in wide small; do
        mkdir -p "$tmp/$exe-bin"
        for a in true wc sh expr echo [; do ln -sf "$tmp/$exe" "$tmp/$exe-bin/$a"; done
    done
    measure() { # label applet args...   (each build's applets first on PATH)
        local label=$1 applet=$2
        shift 2
        row "$label" "$(PATH="$tmp/wide-bin:$PATH" count "$qemu-static" "$tmp/wide-bin/$applet" "$@")" \
            "$(PATH="$tmp/small-bin:$PATH" count "$qemu-static" "$tmp/small-bin/$applet" "$@")"
    }
    measure "start-up (true)" true
    for mode in "" -l -w -L; do measure "wc $mode" wc $mode "$tmp/text"; done
    measure "sh: built-ins only" sh "$tmp/builtins.sh"
    measure "sh: start-up script" sh "$tmp/rcs.sh"
done
