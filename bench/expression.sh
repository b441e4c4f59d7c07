#!/usr/bin/env bash
# test, expr and date beside coreutils' test, expr and date: instructions per run (callgrind),
# which do not drift on a loaded machine the way wall time does.
# Usage: bench/expression.sh [native-exe]
set -euo pipefail
exe=${1:-build/ci/quiver}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
strip -o "$tmp/quiver" "$exe"
for name in test expr date; do ln -s quiver "$tmp/$name"; done
touch "$tmp/file"

count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

cases=(
    "test -f $tmp/file -a 1 -lt 2"
    "test abc = abd -o ( -n x -a ! -z y )"
    "expr 2 + 3 * 4"
    "expr length hello_world"
    "expr abcdef : a\(bc\)"
    "date -u -d 2010.04.07-11:35 +%Y-%m-%dT%H:%M:%S"
)
export TZ=UTC0 LC_ALL=C
printf '%-44s %12s %12s %8s\n' "command" "quiver" "coreutils" "ratio"
for c in "${cases[@]}"; do
    read -r -a words <<<"$c"
    name=${words[0]}
    args=("${words[@]:1}")
    # coreutils' date has no dotted date strings: give it the same time in its own form.
    theirs_args=("${args[@]}")
    if [ "$name" = date ]; then theirs_args=(-u -d "2010-04-07 11:35" +%Y-%m-%dT%H:%M:%S); fi
    ours=$(count "$tmp/$name" "${args[@]}")
    theirs=$(count "/usr/bin/$name" "${theirs_args[@]}")
    printf '%-44s %12s %12s %8.3f\n' "$c" "$ours" "$theirs" "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print a / b }')"
done
