#!/usr/bin/env bash
# Cleans each PDF bomb that bench/pdf_bombs.py writes (filter bombs, deep chains and trees)
# beside an ordinary PDF, one file per process, and prints each one's answer, wall and CPU
# time and peak memory (goal: under 2 s of CPU and 200 MB). Then a 200-page PDF of 200
# camera JPEGs, cleaned beside `qpdf in.pdf out.pdf` rewriting it alone: the median of RUNS
# runs of each, in turns, and their ratio (goal: at most 1.2).
# Usage: bench/pdf_bombs.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-5}
CLEAN=$PWD/build/korvello-clean
[ -x "$CLEAN" ] || { echo "build korvello-clean first (ninja -C build korvello-clean)" >&2; exit 1; }
command -v qpdf >/dev/null || { echo "qpdf is missing: scripts/install-deps.sh" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 bench/pdf_bombs.py "$work"

# "wall cpu peak_kb" of one run, and the cleaner's answer in $work/answer.
measure() {
    /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >"$work/answer" 2>&1 || true
    tail -n 1 "$work/time" | awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-32s %7s %7s %8s  %s\n' file wall_s cpu_s peak_MB answer
for name in ordinary deflated_twice deflated_thrice attachment_deflated_twice chain_100k \
    page_tree_100k_deep arrays_100k_deep; do
    read -r wall cpu kb < <(measure "$CLEAN" "$work/$name.pdf")
    answer=$(sed -e 's/^[^:]*: //' -e 's/^.*-> [^:]*: //' "$work/answer" | head -c 60)
    printf '%-32s %7.2f %7.2f %8.1f  %s\n' "$name.pdf" "$wall" "$cpu" "$(awk -v k="$kb" 'BEGIN { print k / 1024 }')" "$answer"
    rm -f "$work/$name (clean).pdf"
done
echo "for comparison, qpdf rewriting the two chains alone:"
for name in chain_100k page_tree_100k_deep; do
    read -r wall cpu kb < <(measure qpdf "$work/$name.pdf" "$work/qpdf-out.pdf")
    printf '%-32s %7.2f %7.2f %8.1f\n' "$name.pdf" "$wall" "$cpu" "$(awk -v k="$kb" 'BEGIN { print k / 1024 }')"
done

: >"$work/ours" && : >"$work/theirs"
for _ in $(seq "$RUNS"); do
    rm -f "$work/photos_200 (clean).pdf"
    measure "$CLEAN" "$work/photos_200.pdf" >>"$work/ours"
    measure qpdf "$work/photos_200.pdf" "$work/qpdf-out.pdf" >>"$work/theirs"
done
ours=$(cut -d' ' -f1 "$work/ours" | median) theirs=$(cut -d' ' -f1 "$work/theirs" | median)
ours_cpu=$(cut -d' ' -f2 "$work/ours" | median) theirs_cpu=$(cut -d' ' -f2 "$work/theirs" | median)
echo "200 pages, 200 JPEGs ($(du -m "$work/photos_200.pdf" | cut -f1) MB): ours ${ours} s (cpu ${ours_cpu}), qpdf alone ${theirs} s (cpu ${theirs_cpu})"
awk -v a="$ours" -v b="$theirs" -v c="$ours_cpu" -v d="$theirs_cpu" \
    'BEGIN { printf "ratio (target at most 1.2): wall %.2f, cpu %.2f\n", a / b, (d > 0 ? c / d : 0) }'
