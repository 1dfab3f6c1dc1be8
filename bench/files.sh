#!/usr/bin/env bash
# Files in, files out: korvello-clean on a 1 GB and a 2 GB phone-style clip beside the bare
# ffmpeg stream copy (wall time, and the peak memory of every process plus /dev/shm), and the
# peak memory of the PDF and Office cleaners beside their input's size.
# Targets: video wall <= 1.25 x ffmpeg; video memory <= 300 MB, flat from 1 GB to 2 GB;
# PDF and Office memory <= input + 64 MB. The drop-to-row figure comes from bench/window.sh.
#
# usage: bench/files.sh [BUILD_DIR] [CORPUS_DIR] [BIG_DIR] [RUNS]
set -euo pipefail

BUILD=${1:-build}
CORPUS=${2:-/work/corpus}
BIG=${3:-/work/big}
RUNS=${4:-3}
HERE=$(cd "$(dirname "$0")" && pwd)
CLEAN=$(realpath "$BUILD/korvello-clean")
[ -x "$CLEAN" ] || { echo "build $CLEAN first" >&2; exit 1; }
mkdir -p "$BIG"

# Clips made by looping a corpus clip: 46 MB x 22 is about 1 GB, x 44 about 2 GB.
SOURCE=$CORPUS/video/clip-01.mp4
for clip in "1g 21" "2g 43"; do
    set -- $clip
    [ -s "$BIG/big-$1.mp4" ] || ffmpeg -nostdin -v error -y -stream_loop "$2" -i "$SOURCE" \
        -c copy "$BIG/big-$1.mp4"
done

WORK=$(mktemp -d "$BIG/run-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# Median of RUNS runs of "peak.py CMD": prints "wall_s peak_mb".
median() {
    local out=() line
    for _ in $(seq "$RUNS"); do
        rm -f "$WORK"/* "$BIG"/*"(clean"*
        line=$(python3 "$HERE/peak.py" "$@")
        out+=("$line")
    done
    printf '%s\n' "${out[@]}" | sort -n | sed -n "$(((RUNS + 1) / 2))p"
}

ratio() { echo "scale=2; $1 / $2" | bc; }

printf '%-28s %9s %9s %9s %9s %7s %7s\n' file ours_s ffmpeg_s ours_MB ffmpeg_MB wall_x mem_MB
for size in 1g 2g; do
    read -r f_wall f_mem < <(median ffmpeg -nostdin -v error -y -i "$BIG/big-$size.mp4" \
        -map '0:v?' -map '0:a?' -map_metadata -1 -c copy "$WORK/out.mp4")
    read -r o_wall o_mem < <(median "$CLEAN" "$BIG/big-$size.mp4")
    rm -f "$BIG"/*"(clean"*
    printf '%-28s %9s %9s %9s %9s %7s %7s\n' "big-$size.mp4" "$o_wall" "$f_wall" "$o_mem" \
        "$f_mem" "$(ratio "$o_wall" "$f_wall")" "$o_mem"
done

printf '\n%-28s %9s %9s %9s %9s\n' file ours_s input_MB peak_MB limit_MB
for file in "$CORPUS/office/deck-03.pptx" "$CORPUS/pdf/doc-01.pdf"; do
    cp "$file" "$WORK/"
    input=$WORK/$(basename "$file")
    read -r wall mem < <(python3 "$HERE/peak.py" "$CLEAN" "$input")
    in_mb=$(( $(stat -c %s "$input") / 1048576 ))
    printf '%-28s %9s %9s %9s %9s\n' "$(basename "$file")" "$wall" "$in_mb" "$mem" "$((in_mb + 64))"
done
