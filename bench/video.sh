#!/usr/bin/env bash
# Video cleaning: korvello-clean beside the same steps by hand in a shell (the probe and the
# stream copy, both reading the original through the file protocol, the copy written
# straight into its folder) and beside the bare ffmpeg copy. Prints the median wall time
# and the peak memory of each (all processes, plus anything left in /dev/shm), and the
# ratios. Targets: korvello-clean at most 1.10 of the by-hand steps, at most 1.25 of the bare
# copy, and at most 300 MB for the 1 GB and 2 GB clips alike.
#
# usage: bench/video.sh [BUILD_DIR] [CORPUS_DIR] [RUNS]
set -euo pipefail

BUILD=${1:-build}
CORPUS=${2:-/work/corpus/video}
RUNS=${3:-5}
CLEAN=$(realpath "$BUILD/korvello-clean")
CACHE=${TMPDIR:-/tmp}/korvello-bench
HERE=$(cd "$(dirname "$0")" && pwd)
TIME=/usr/bin/time

command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null || {
    echo "ffmpeg and ffprobe are needed" >&2
    exit 1
}
[ -x "$CLEAN" ] || {
    echo "build $CLEAN first (ninja -C $BUILD korvello-clean)" >&2
    exit 1
}
mkdir -p "$CACHE"

# The engine alone, with the plainest host around it: tells the engine's share from the host's.
ENGINE=$BUILD/bench/bench_video
ninja -C "$BUILD" bench_video >/dev/null

# Phone-sized clips of 1 GB and 2 GB: a corpus clip looped without re-encoding.
BIGS=()
for loops in 21 43; do
    big=$CACHE/loop-$loops.mp4
    if [ ! -s "$big" ]; then
        echo "making $big ..." >&2
        ffmpeg -nostdin -v error -y -stream_loop "$loops" -i "$CORPUS/clip-01.mp4" -c copy \
            "$big.part.mp4"
        mv "$big.part.mp4" "$big"
    fi
    BIGS+=("$big")
done

WORK=$(mktemp -d "$CACHE/run-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

FORMATS=$(realpath "$BUILD/src/korvello-formats")
DEMUXERS=$("$FORMATS" demuxers)

# The cleaner's steps, by hand: $1 input, $2 extension, $3 output file. The tools read the
# original in place and ffmpeg writes the copy straight into its folder.
by_hand() {
    local in=$1 ext=$2 out=$3
    ffprobe -v quiet -format_whitelist $DEMUXERS -protocol_whitelist file -print_format json \
        -show_format -show_streams "file:$in" >/dev/null
    ffmpeg -nostdin -loglevel error -nostats -progress pipe:1 -y -abort_on empty_output \
        -format_whitelist $DEMUXERS -protocol_whitelist file -sn -dn -i "file:$in" \
        -map '0:v?' -map '0:a?' -map_metadata -1 -map_chapters -1 -bitexact -c copy \
        -f "$(muxer "$ext")" "file:$out" >/dev/null
}
bare() {
    local in=$1 ext=$2 out=$3
    ffmpeg -nostdin -loglevel error -y -i "$in" -map '0:v?' -map '0:a?' -map_metadata -1 \
        -map_chapters -1 -bitexact -c copy -f "$(muxer "$ext")" "$out"
}
muxer() { "$FORMATS" muxer "$1"; }
calc() { awk "BEGIN { print $1 }"; }
export -f by_hand bare muxer
export DEMUXERS FORMATS

# Runs "$@" RUNS times; prints "median_wall_s median_cpu_s peak_kib" (CPU: user + system,
# children included; steadier than wall time on a busy machine). The peak comes from one
# more run under peak.py: all the processes at once plus what /dev/shm gained.
measure() {
    local walls=() cpus=() line w u s peak
    for _ in $(seq "$RUNS"); do
        line=$("$TIME" -f '%e %U %S' "$@" 2>&1 >/dev/null | tail -n 1)
        read -r w u s <<<"$line"
        walls+=("$w")
        cpus+=("$(calc "$u+$s")")
    done
    read -r _ peak < <(python3 "$HERE/peak.py" "$@")
    echo "$(median "${walls[@]}") $(median "${cpus[@]}") $((peak * 1024))"
}
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

printf '%-22s %6s | %-20s | %-20s | %-20s | %-20s | %-16s | %-16s | %s\n' file MB \
    'korvello wall/cpu/MiB' 'engine wall/cpu/MiB' 'by-hand wall/cpu/MiB' 'bare wall/cpu/MiB' \
    'k/hand wall cpu' 'e/hand wall cpu' 'mem k/hand  k/bare wall'
sum_k=0 sum_h=0 sum_b=0 sum_e=0 cpu_k=0 cpu_h=0 cpu_e=0
for src in "$CORPUS"/* "${BIGS[@]}"; do
    [ -f "$src" ] || continue
    name=$(basename "$src")
    ext=${name##*.}
    cp "$src" "$WORK/$name"
    # Written back and read once, so that no line pays for the copy's write-back or a cold
    # cache, whichever runs first.
    sync "$WORK/$name"
    cat "$WORK/$name" >/dev/null
    stem=${name%.*}
    read -r tk ck mk < <(measure sh -c "'$CLEAN' '$WORK/$name' && rm -f '$WORK/$stem (clean).$ext'")
    read -r te ce me < <(measure sh -c "'$ENGINE' '$WORK/$name' && rm -f '$WORK/$name.clean'")
    read -r th ch mh < <(measure bash -c "by_hand '$WORK/$name' '$ext' '$WORK/hand.$ext'")
    read -r tb cb mb < <(measure bash -c "bare '$WORK/$name' '$ext' '$WORK/bare.$ext'")
    rm -f "$WORK/$name" "$WORK/hand.$ext" "$WORK/bare.$ext"
    size=$(stat -c %s "$src")
    printf '%-22s %6.1f | %6.2fs %5.2fs %5.0f | %6.2fs %5.2fs %5.0f | %6.2fs %5.2fs %5.0f | %6.2fs %5.2fs %5.0f | %6.2f %6.2f   | %6.2f %6.2f   | %4.2f %6.2f\n' \
        "$name" "$(calc "$size/1048576")" \
        "$tk" "$ck" "$(calc "$mk/1024")" "$te" "$ce" "$(calc "$me/1024")" \
        "$th" "$ch" "$(calc "$mh/1024")" "$tb" "$cb" "$(calc "$mb/1024")" \
        "$(calc "$tk/$th")" "$(calc "$ck/$ch")" "$(calc "$te/$th")" "$(calc "$ce/$ch")" \
        "$(calc "$mk/$mh")" "$(calc "$tk/$tb")"
    sum_k=$(calc "$sum_k+$tk")
    sum_h=$(calc "$sum_h+$th")
    sum_b=$(calc "$sum_b+$tb")
    cpu_k=$(calc "$cpu_k+$ck")
    cpu_h=$(calc "$cpu_h+$ch")
    sum_e=$(calc "$sum_e+$te")
    cpu_e=$(calc "$cpu_e+$ce")
done
printf 'total wall: korvello %.2fs, engine %.2fs, by hand %.2fs, bare %.2fs\n' \
    "$sum_k" "$sum_e" "$sum_h" "$sum_b"
printf 'korvello/by-hand: wall %.2f, cpu %.2f (target <= 1.10); engine/by-hand: wall %.2f, cpu %.2f; korvello/bare wall %.2f (target <= 1.25)\n' \
    "$(calc "$sum_k/$sum_h")" "$(calc "$cpu_k/$cpu_h")" "$(calc "$sum_e/$sum_h")" \
    "$(calc "$cpu_e/$cpu_h")" "$(calc "$sum_k/$sum_b")"
