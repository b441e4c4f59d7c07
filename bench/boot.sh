#!/usr/bin/env bash
# Boot time of the router's user space (scripts/boot): from the command to the shell's
# prompt and from `reboot` to the command's return, native and MIPS, each beside the
# same root whose rcS is run by dash instead of our shell (same inittab, same applets).
# The shutdown half is mostly init's fixed pauses (1 s after SIGTERM, 1 s after SIGKILL,
# 2 s before the reboot call). Each booted by root and by an unprivileged user (uid 65534,
# who must be able to read the build directories). Needs root to boot as that user.
# Medians of RUNS boots (default 5).
# Usage: bench/boot.sh [native-build-dir [mips-build-dir]]
set -euo pipefail
cd "$(dirname "$0")/.."
native=${1:-build/ci}
mips=${2:-build/ci/mips}
runs=${RUNS:-5}
printf '%-10s %-6s %-6s %10s %10s\n' build "as" rcS "prompt s" "reboot s"
for pair in "native:$native" "mips:$mips"; do
    name=${pair%%:*}
    dir=${pair#*:}
    for who in root user; do
        flag=()
        [ "$who" = user ] && flag=(--user)
        read -r _ ours_p _ ours_r < <(/usr/bin/python3 bench/boot_time.py "$dir" "$runs" "${flag[@]}")
        read -r _ dash_p _ dash_r < <(/usr/bin/python3 bench/boot_time.py "$dir" "$runs" --dash "${flag[@]}")
        printf '%-10s %-6s %-6s %10s %10s\n' "$name" "$who" msh "$ours_p" "$ours_r" \
            "$name" "$who" dash "$dash_p" "$dash_r"
        awk -v a="$ours_p" -v b="$dash_p" -v c="$ours_r" -v d="$dash_r" -v n="$name" -v w="$who" \
            'BEGIN { printf "%-10s %-6s %-6s %10.3f %10.3f\n", n, w, "ratio", a / b, c / d }'
    done
done
