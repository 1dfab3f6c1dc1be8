#!/usr/bin/env bash
# Times build/korvello-clean against libheif's own tools, `heif-convert` to PNG then
# `heif-enc` back to HEIC with the same encoder settings, on 12-megapixel HEIC photos made
# from the JPEG corpus: wall and CPU time, peak memory (max RSS) and their ratios, and the
# PSNR of each clean copy against its source.
# Usage: bench/heif.sh [jpeg-corpus-dir] [photos] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
CORPUS=${1:-/work/corpus/jpeg}
PHOTOS=${2:-3}
RUNS=${3:-1}
CLEAN=$PWD/build/korvello-clean
# What the engine's HEIC writer uses.
ENC_ARGS=(-q 90 -p preset=medium -p chroma=420)
[ -x "$CLEAN" ] || { echo "build korvello-clean first (ninja -C build korvello-clean)" >&2; exit 1; }
for tool in heif-enc heif-convert compare; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/install-deps.sh" >&2; exit 1; }
done

# Making a HEIC from a JPEG takes a minute or more, so the sources are kept between runs.
SOURCES=${TMPDIR:-/tmp}/korvello-heif-bench
mkdir -p "$SOURCES"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints "wall-seconds cpu-seconds peak-kilobytes" for one run of the command.
measure() {
    python3 - "$@" <<'PY'
import os, subprocess, sys, time
start = time.perf_counter()
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, status, usage = os.wait4(child.pid, 0)
wall = time.perf_counter() - start
if status != 0:
    sys.exit(f"{sys.argv[1]} failed")
print(f"{wall:.3f} {usage.ru_utime + usage.ru_stime:.3f} {usage.ru_maxrss}")
PY
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
col() { cut -d' ' -f"$1" "$2" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
sum() { awk -v a="$1" -v b="$2" 'BEGIN { print a + b }'; }
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }

printf '%-14s %8s %8s %5s %8s %8s %5s %8s %8s %5s %7s\n' file wall_s tools_s ratio cpu_s \
    tools_s ratio peak_MB tools_MB ratio psnr_dB
tw=0 tc=0 tm=0 rw=0 rc=0 rm=0
for jpeg in $(ls "$CORPUS"/*.jpg | head -n "$PHOTOS"); do
    name=$(basename "${jpeg%.jpg}").heic
    [ -s "$SOURCES/$name" ] || heif-enc -q 85 "$jpeg" -o "$SOURCES/$name" >/dev/null
    cp "$SOURCES/$name" "$work/$name"
    : >"$work/ours" && : >"$work/theirs"
    for _ in $(seq "$RUNS"); do
        rm -f "$work/${name%.heic} (clean).heic"
        measure "$CLEAN" "$work/$name" >>"$work/ours"
        # The manual route: decode to a PNG, encode that again (heif-enc writes no metadata
        # it was not given, and a PNG carries none here).
        a=$(measure heif-convert "$work/$name" "$work/tools.png")
        b=$(measure heif-enc "${ENC_ARGS[@]}" "$work/tools.png" -o "$work/tools.heic")
        read -r aw ac am <<<"$a"
        read -r bw bc bm <<<"$b"
        echo "$(sum "$aw" "$bw") $(sum "$ac" "$bc") $(max "$am" "$bm")" >>"$work/theirs"
    done
    clean="$work/${name%.heic} (clean).heic"
    [ -s "$clean" ] || { echo "no clean copy of $name" >&2; exit 1; }
    heif-convert "$clean" "$work/clean.png" >/dev/null
    psnr=$(compare -metric PSNR "$work/tools.png" "$work/clean.png" null: 2>&1 || true)
    set -- "$(col 1 "$work/ours")" "$(col 2 "$work/ours")" "$(col 3 "$work/ours")" \
        "$(col 1 "$work/theirs")" "$(col 2 "$work/theirs")" "$(col 3 "$work/theirs")"
    printf '%-14s %8.2f %8.2f %5s %8.2f %8.2f %5s %8.1f %8.1f %5s %7.1f\n' "$name" \
        "$1" "$4" "$(ratio "$1" "$4")" "$2" "$5" "$(ratio "$2" "$5")" \
        "$(awk -v k="$3" 'BEGIN { print k / 1024 }')" "$(awk -v k="$6" 'BEGIN { print k / 1024 }')" \
        "$(ratio "$3" "$6")" "$psnr"
    tw=$(sum "$tw" "$1") tc=$(sum "$tc" "$2") tm=$(max "$tm" "$3")
    rw=$(sum "$rw" "$4") rc=$(sum "$rc" "$5") rm=$(max "$rm" "$6")
    rm -f "$work"/*
done
printf '%-14s %8.2f %8.2f %5s %8.2f %8.2f %5s %8.1f %8.1f %5s\n' total "$tw" "$rw" \
    "$(ratio "$tw" "$rw")" "$tc" "$rc" "$(ratio "$tc" "$rc")" \
    "$(awk -v k="$tm" 'BEGIN { print k / 1024 }')" "$(awk -v k="$rm" 'BEGIN { print k / 1024 }')" \
    "$(ratio "$tm" "$rm")"
echo "target: wall and CPU ratio at most 1.10; quality ${ENC_ARGS[*]}"
