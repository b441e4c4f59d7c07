#!/usr/bin/env bash
# File utilities beside coreutils, wall time (hyperfine), printed as ratios quiver / coreutils:
#   wc of 100 MiB of text, cat of 1 GiB into a pipe, ls -l of 10,000 files, cp -R of a
#   tree of 10,000 small files.
# Usage: bench/fileutils.sh [native-exe]     (RUNS=n sets the number of timed runs, default 5)
set -euo pipefail
exe=$(realpath "${1:-build/ci/quiver}")
runs=${RUNS:-5}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export LC_ALL=C # coreutils at its fastest: no multibyte decoding, byte-order sorting

for applet in wc cat ls cp; do ln -s "$exe" "$tmp/$applet"; done
q=$tmp

echo "== inputs"
/usr/bin/python3 - "$tmp/text" <<'EOF'
import random, sys
rnd = random.Random(1)
words = ["".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(1, 10)))
         for _ in range(5000)]
with open(sys.argv[1], "w") as f:
    size = 0
    while size < 100 << 20:
        line = " ".join(rnd.choices(words, k=rnd.randint(1, 15))) + "\n"
        f.write(line)
        size += len(line)
EOF
head -c 1G /dev/urandom >"$tmp/big"
mkdir "$tmp/many"
(cd "$tmp/many" && seq -f "file%05g" 1 10000 | xargs touch)
mkdir -p "$tmp/tree"
/usr/bin/python3 - "$tmp/tree" <<'EOF'
import os, sys
root = sys.argv[1]
for d in range(100):
    sub = os.path.join(root, f"d{d:03d}")
    os.mkdir(sub)
    for i in range(100):
        with open(os.path.join(sub, f"f{i:03d}"), "w") as f:
            f.write("x" * (i * 40))
EOF
echo "text $(stat -c %s "$tmp/text") bytes, big $(stat -c %s "$tmp/big") bytes," \
    "many $(ls "$tmp/many" | wc -l) files, tree $(find "$tmp/tree" -type f | wc -l) files"

# Prints the mean times of two commands and their ratio; the rest of the arguments go to
# hyperfine. COMPARE_RUNS overrides the number of runs for one comparison.
compare() {
    local label=$1 ours=$2 theirs=$3 target=$4
    shift 4
    # Statistical warnings go too: the machine is shared, the spread is in the figures.
    hyperfine --runs "${COMPARE_RUNS:-$runs}" --warmup 1 --export-json "$tmp/r.json" "$@" "$ours" "$theirs" >/dev/null 2>&1
    /usr/bin/python3 - "$tmp/r.json" "$label" "$target" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
a, b = r[0]["mean"], r[1]["mean"]
print(f"{sys.argv[2]:<24} quiver {a*1000:7.1f} ms  coreutils {b*1000:7.1f} ms  ratio {a/b:5.2f}"
      f"  (target <= {sys.argv[3]})")
cpu = lambda x: f"user {x['user']*1000:6.1f} ms system {x['system']*1000:6.1f} ms"
print(f"{'':<24} quiver {cpu(r[0])}   coreutils {cpu(r[1])}")
EOF
}

echo
echo "== wall time, mean of $runs runs"
compare "wc (lines words bytes)" "$q/wc $tmp/text" "/usr/bin/wc $tmp/text" 1.0 -N
# A run of wc -l takes some 25 ms, mostly in the kernel's copy: only many runs show a ratio.
COMPARE_RUNS=$((runs * 8)) compare "wc -l ($((runs * 8)) runs)" "$q/wc -l $tmp/text" "/usr/bin/wc -l $tmp/text" 1.0 -N
compare "wc -L" "$q/wc -L $tmp/text" "/usr/bin/wc -L $tmp/text" "-"  -N
# cat of 1 GiB swings with the page cache and the other load of the machine: runs of the
# two alternate, pair by pair, and the median of the per-pair ratios is the figure. The
# reader is the same for both: coreutils' cat into /dev/null.
paired() {
    /usr/bin/python3 - "$@" "$((runs * 2 + 1))" <<'EOF'
import statistics, subprocess, sys, time
label, ours, theirs, target, pairs = sys.argv[1:6]
def timed(cmd):
    t = time.perf_counter()
    subprocess.run(cmd, shell=True, check=True)
    return time.perf_counter() - t
timed(ours), timed(theirs)  # warm-up: the file in the page cache
a, b = [], []
for i in range(int(pairs)):
    # Alternate which goes first, so neither always inherits the other's cache state.
    if i % 2:
        b.append(timed(theirs)); a.append(timed(ours))
    else:
        a.append(timed(ours)); b.append(timed(theirs))
ratios = sorted(x / y for x, y in zip(a, b))
print(f"{label:<24} quiver {statistics.median(a)*1000:7.1f} ms  coreutils {statistics.median(b)*1000:7.1f} ms"
      f"  median ratio of {pairs} pairs {statistics.median(ratios):5.2f}"
      f" (range {ratios[0]:.2f}-{ratios[-1]:.2f}, target <= {target})")
EOF
}
paired "cat 1 GiB | cat" "$q/cat $tmp/big | /usr/bin/cat >/dev/null" \
    "/usr/bin/cat $tmp/big | /usr/bin/cat >/dev/null" 1.0
# System calls of the writer alone, into the same pipe: the counts show how the copy is done.
syscalls() {
    strace -c -o "$tmp/sc" "$1" "$tmp/big" | /usr/bin/cat >/dev/null
    awk 'NR > 2 && $NF != "total" && $1 !~ /^-/ { n = ($4 ~ /^[0-9]+$/) ? $4 : $3; printf "%s %s, ", $NF, n }' \
        "$tmp/sc" | sed 's/, $//'
}
printf '%-24s quiver: %s\n' "" "$(syscalls "$q/cat")"
printf '%-24s coreutils: %s\n' "" "$(syscalls /usr/bin/cat)"
compare "ls -l, 10000 files" "$q/ls -l $tmp/many" "/usr/bin/ls -l $tmp/many" 1.0 -N
# Write-back of the previous copy would otherwise land in the next run.
compare "cp -R, 10000 files" "$q/cp -R $tmp/tree $tmp/copy" "/usr/bin/cp -R $tmp/tree $tmp/copy" 1.0 \
    --prepare "rm -rf $tmp/copy; sync"
