#!/usr/bin/env bash
# Every core: the corpus JPEGs in one korvello-clean call on 1 and 2 workers beside
# `djpeg | cjpeg -quality 95` file by file, and the time and peak memory of 1, 10 and 100
# files in one call. Targets: 2 workers vs djpeg|cjpeg <= 0.35; time linear in the files,
# memory flat. First paint after start comes from bench/window.sh.
#
# usage: bench/pool.sh [BUILD_DIR] [CORPUS_DIR] [RUNS]
set -euo pipefail

BUILD=${1:-build}
CORPUS=${2:-/work/corpus}
RUNS=${3:-3}
HERE=$(cd "$(dirname "$0")" && pwd)
CLEAN=$(realpath "$BUILD/korvello-clean")
[ -x "$CLEAN" ] || { echo "build $CLEAN first" >&2; exit 1; }
JPEGS=("$CORPUS"/jpeg/*.jpg)

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cp "${JPEGS[@]}" "$WORK/"

# Median of RUNS runs of "peak.py CMD": prints "wall_s peak_mb".
median() {
    local out=() line
    for _ in $(seq "$RUNS"); do
        find "$WORK" -name '*(clean*' -delete
        line=$(python3 "$HERE/peak.py" "$@")
        out+=("$line")
    done
    find "$WORK" -name '*(clean*' -delete
    printf '%s\n' "${out[@]}" | sort -n | sed -n "$(((RUNS + 1) / 2))p"
}
ratio() { echo "scale=2; $1 / $2" | bc; }

cat > "$WORK/djpeg-cjpeg.sh" <<'SH'
for f in "$@"; do djpeg "$f" | cjpeg -quality 95 > "$f.out"; done
SH
read -r ref_wall _ < <(median bash "$WORK/djpeg-cjpeg.sh" "$WORK"/*.jpg)
rm -f "$WORK"/*.out
printf '%-34s %8s %8s %7s\n' measure wall_s peak_MB ratio
printf '%-34s %8s %8s %7s\n' "${#JPEGS[@]} JPEGs, djpeg|cjpeg one by one" "$ref_wall" - 1.00
for j in 1 2; do
    read -r wall mem < <(median "$CLEAN" -j "$j" "$WORK"/*.jpg)
    printf '%-34s %8s %8s %7s\n' "${#JPEGS[@]} JPEGs, one call, -j $j" "$wall" "$mem" \
        "$(ratio "$wall" "$ref_wall")"
done

# 1, 10 and 100 files: the corpus repeated in a folder, cleaned by one call on every core.
for n in 1 10 100; do
    dir="$WORK/n$n"
    mkdir -p "$dir"
    for i in $(seq 0 $((n - 1))); do
        cp "${JPEGS[$((i % ${#JPEGS[@]}))]}" "$dir/p$i.jpg"
    done
    read -r wall mem < <(median "$CLEAN" "$dir")
    printf '%-34s %8s %8s %7s\n' "$n files, one call (folder)" "$wall" "$mem" \
        "$(echo "scale=3; $wall / $n" | bc) s/file"
    rm -rf "$dir"
done
