#!/usr/bin/env bash
# Runs build/korvello-clean beside `qpdf in.pdf out.pdf` on each PDF of the corpus, one file
# per process: median wall time, CPU time and peak memory (max RSS) over RUNS runs, and the
# ratios ours/qpdf per file and over the corpus (times summed, peaks maxed).
# Usage: bench/pdf.sh [corpus-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
CORPUS=${1:-/work/corpus/pdf}
RUNS=${2:-5}
CLEAN=$PWD/build/korvello-clean
[ -x "$CLEAN" ] || { echo "build korvello-clean first (ninja -C build korvello-clean)" >&2; exit 1; }
command -v qpdf >/dev/null || { echo "qpdf is missing: scripts/install-deps.sh" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints "wall-seconds cpu-seconds peak-kilobytes" for one run of the command. GNU time
# measures the peak (it forks from a small process, so its child starts small); the clocks
# come from here at microsecond resolution, the CPU time from time's own wait4, which
# includes the child it reaped.
measure() {
    python3 - "$work/rss" "$@" <<'PY'
import os, subprocess, sys, time
rss, cmd = sys.argv[1], sys.argv[2:]
start = time.perf_counter()
child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss] + cmd,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, _, usage = os.wait4(child.pid, 0)
wall = time.perf_counter() - start
print(f"{wall:.4f} {usage.ru_utime + usage.ru_stime:.4f} {open(rss).read().strip()}")
PY
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

col() { cut -d' ' -f"$1" "$2" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
row() {  # name, then wall, cpu and kilobytes for us and for qpdf
    printf '%-14s %8.3f %8.3f %5s %8.3f %8.3f %5s %8.1f %8.1f %5s\n' "$1" "$2" "$5" \
        "$(ratio "$2" "$5")" "$3" "$6" "$(ratio "$3" "$6")" \
        "$(awk -v k="$4" 'BEGIN { print k / 1024 }')" "$(awk -v k="$7" 'BEGIN { print k / 1024 }')" \
        "$(ratio "$4" "$7")"
}

printf '%-14s %8s %8s %5s %8s %8s %5s %8s %8s %5s\n' file wall_s qpdf_s ratio cpu_s qpdf_s \
    ratio peak_MB qpdf_MB ratio
sum() { awk -v a="$1" -v b="$2" 'BEGIN { print a + b }'; }
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }
tw=0 tc=0 tm=0 qw=0 qc=0 qm=0
for pdf in "$CORPUS"/*.pdf; do
    name=$(basename "$pdf")
    cp "$pdf" "$work/$name"
    : >"$work/ours" && : >"$work/theirs"
    for _ in $(seq "$RUNS"); do
        rm -f "$work/${name%.pdf} (clean).pdf"
        measure "$CLEAN" "$work/$name" >>"$work/ours"
        measure qpdf "$work/$name" "$work/qpdf-out.pdf" >>"$work/theirs"
    done
    [ -s "$work/${name%.pdf} (clean).pdf" ] || echo "warning: no clean copy of $name" >&2
    set -- "$(col 1 "$work/ours")" "$(col 2 "$work/ours")" "$(col 3 "$work/ours")" \
        "$(col 1 "$work/theirs")" "$(col 2 "$work/theirs")" "$(col 3 "$work/theirs")"
    row "$name" "$@"
    tw=$(sum "$tw" "$1") tc=$(sum "$tc" "$2") tm=$(max "$tm" "$3")
    qw=$(sum "$qw" "$4") qc=$(sum "$qc" "$5") qm=$(max "$qm" "$6")
    rm -f "$work/$name" "$work/${name%.pdf} (clean).pdf" "$work/qpdf-out.pdf"
done
row "total/peak" "$tw" "$tc" "$tm" "$qw" "$qc" "$qm"
echo "ratios (target at most 1.10): wall $(ratio "$tw" "$qw"), cpu $(ratio "$tc" "$qc"), peak memory $(ratio "$tm" "$qm")"
