#!/usr/bin/env bash
# The shell beside dash: a command-heavy script (2,000 iterations running [, expr and
# echo, assigning variables and using case), a script shaped like a router's start-up
# script (bench/rcS.sample), a loop of built-ins and assignments only, and the peak memory
# of an idle interactive shell. Usage: bench/shell.sh [quiver-exe]
set -euo pipefail
exe=$(realpath "${1:-build/ci/quiver}")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
command -v dash >/dev/null || { echo "dash is not installed"; exit 1; }

# The applets on PATH: links to this executable. Applets not built yet fall back to
# Debian's programs, for both shells alike, and the script says so.
mkdir "$tmp/bin"
missing=0
ln -s "$exe" "$tmp/bin/sh"
for a in [ expr echo; do
    case $a in "[") debian=/usr/bin/[ ;; expr) debian=/usr/bin/expr ;; echo) debian=/bin/echo ;; esac
    msg=$("$exe" "$a" </dev/null 2>&1 || true)
    if [[ $msg == *"not built yet"* ]]; then
        echo "note: applet $a is not built yet; both shells run Debian's $debian instead"
        ln -s "$debian" "$tmp/bin/$a"
        missing=1
    else
        ln -s "$exe" "$tmp/bin/$a"
    fi
done

# Plain names: our shell runs [, expr and echo as its applets; dash uses its own
# built-ins for [ and echo.
cat >"$tmp/names.sh" <<'EOF'
i=0
n=0
while [ $i -lt 2000 ]
do
    i=`expr $i + 1`
    case $i in
    *0) n=`expr $n + 1` ;;
    *) last=$i ;;
    esac
    echo $i $last >/dev/null
done
echo $n
EOF
# The same programs by path: both shells start the very same executables.
sed "s#\[ #$tmp/bin/[ #; s#expr #$tmp/bin/expr #g; s#echo #$tmp/bin/echo #g" \
    "$tmp/names.sh" >"$tmp/paths.sh"
# Shorter runs for callgrind, which is slow with thousands of children.
sed "s/-lt 2000/-lt 200/" "$tmp/paths.sh" >"$tmp/short.sh"
sed "s/-lt 2000/-lt 200/" "$tmp/names.sh" >"$tmp/short-names.sh"
# The start-up script, 100 rounds, by plain name and by path.
here=$(cd "$(dirname "$0")" && pwd)
mkdir "$tmp/var"
{ echo "T=$tmp"; echo "ROUNDS=\${ROUNDS-100}"; cat "$here/rcS.sample"; } >"$tmp/rcs-names.sh"
sed "s#\[ #$tmp/bin/[ #g; s#expr #$tmp/bin/expr #g; s#echo #$tmp/bin/echo #g" \
    "$tmp/rcs-names.sh" >"$tmp/rcs-paths.sh"
cp "$here/builtins.sample" "$tmp/builtins.sh"

export PATH="$tmp/bin:/usr/bin:/bin"
forms="names paths rcs-names rcs-paths builtins"
if [ $missing = 1 ]; then
    echo "note: by name our shell starts its own applets, so the plain-name form waits for them"
    forms="paths rcs-paths builtins"
fi
for s in $forms; do
    ours=$("$tmp/bin/sh" "$tmp/$s.sh" 2>&1 || true)
    theirs=$(dash "$tmp/$s.sh" 2>&1 || true)
    [ "$ours" = "$theirs" ] || echo "warning: $s.sh prints '$ours' here and '$theirs' under dash"
done

echo "== wall time (hyperfine, 3 runs each): loop by name and by path, start-up script, built-ins only"
runs=()
for s in $forms; do
    runs+=(-n "quiver sh ($s)" "$tmp/bin/sh $tmp/$s.sh" -n "dash ($s)" "dash $tmp/$s.sh")
done
hyperfine -N --warmup 1 --runs 3 --export-json "$tmp/t.json" "${runs[@]}" >/dev/null
python3 - "$tmp/t.json" $forms <<'EOF'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
for k, v in r.items():
    print(f"{k:28s} {v:8.3f} s")
for form in sys.argv[2:]:
    a, b = r[f"quiver sh ({form})"], r[f"dash ({form})"]
    print(f"{'ratio (' + form + ')':28s} {a / b:8.3f}  (target <= 1.0)")
EOF

echo
echo "== the shell process's own instructions (callgrind; forked children not counted):"
echo "   loop of 200 iterations, start-up script of 5 rounds, built-ins only"
count() {
    # Every forked child reports its own total before its exec; the shell itself ends last.
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p' | tail -n 1
}
printf '%-28s %14s %14s %8s\n' "script" "quiver sh" "dash" "ratio"
counted="short-names short rcs-names rcs-paths builtins"
[ $missing = 1 ] && counted="short rcs-paths builtins"
for s in $counted; do
    ours=$(ROUNDS=5 count "$tmp/bin/sh" "$tmp/$s.sh")
    theirs=$(ROUNDS=5 count dash "$tmp/$s.sh")
    awk -v s="$s" -v a="$ours" -v b="$theirs" 'BEGIN { printf "%-28s %14d %14d %8.3f\n", s, a, b, a / b }'
done

echo
echo "== idle interactive shell, peak memory (VmHWM, kB)"
python3 - "$tmp/bin/sh" <<'EOF'
import os, pty, select, subprocess, sys, time

def peak(cmd):
    master, slave = pty.openpty()
    p = subprocess.Popen(cmd, stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                         env={"PATH": os.environ["PATH"], "HOME": "/", "TERM": "dumb"})
    os.close(slave)
    seen, end = b"", time.time() + 5
    while b"$ " not in seen and b"# " not in seen and time.time() < end:
        if select.select([master], [], [], 0.2)[0]:
            seen += os.read(master, 4096)
    time.sleep(0.3)
    status = open(f"/proc/{p.pid}/status").read()
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    p.kill()
    p.wait()
    os.close(master)
    return int(fields["VmHWM"].split()[0]), int(fields["VmRSS"].split()[0])

ours, theirs = peak([sys.argv[1]]), peak(["dash", "-i"])
print(f"{'quiver sh':28s} {ours[0]:8d}  (rss {ours[1]})")
print(f"{'dash -i':28s} {theirs[0]:8d}  (rss {theirs[1]})")
print(f"{'ratio':28s} {ours[0] / theirs[0]:8.3f}  (target <= 1.0)")
EOF
