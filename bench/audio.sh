#!/usr/bin/env bash
# Audio cleaning: korvello-clean on a 60-minute MP3 and a 1 GB FLAC, both tagged with a
# cover picture, beside the bare `ffmpeg -i IN -map 0:a -c copy OUT`. Prints the median wall
# and CPU time and the peak memory of each, and the ratios. Target: at most 1.1 of the bare
# copy.
#
# usage: bench/audio.sh [BUILD_DIR] [RUNS]
set -euo pipefail

BUILD=${1:-build}
RUNS=${2:-3}
CLEAN=$(realpath "$BUILD/korvello-clean")
CACHE=${TMPDIR:-/tmp}/korvello-bench
HERE=$(cd "$(dirname "$0")" && pwd)
TIME=/usr/bin/time

command -v ffmpeg >/dev/null || {
    echo "ffmpeg is needed" >&2
    exit 1
}
[ -x "$CLEAN" ] || {
    echo "build $CLEAN first (ninja -C $BUILD korvello-clean)" >&2
    exit 1
}
mkdir -p "$CACHE"

# The files are made once and kept: a tone for the MP3, noise (which FLAC barely packs) for
# a FLAC of 1 GB, each with tags and a 64 KB picture.
cover=$CACHE/cover.png
[ -s "$cover" ] || ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=160x160" -frames:v 1 "$cover"
make() {
    local out=$1
    shift
    [ -s "$out" ] && return
    echo "making $out ..." >&2
    ffmpeg -nostdin -v error -y "$@" -i "$cover" -map 0:a -map 1 -c:v copy -disposition:v attached_pic \
        -metadata artist="Jo Example" -metadata comment="recorded at home" "$out.part.${out##*.}"
    mv "$out.part.${out##*.}" "$out"
}
make "$CACHE/hour.mp3" -f lavfi -i "sine=frequency=440:duration=3600:sample_rate=44100" -ac 2 \
    -c:a libmp3lame -b:a 128k
make "$CACHE/gigabyte.flac" -f lavfi -i "anoisesrc=duration=7200:sample_rate=44100:amplitude=1" \
    -ac 2 -c:a flac

WORK=$(mktemp -d "$CACHE/audio-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

calc() { awk "BEGIN { print $1 }"; }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
measure() {
    local walls=() cpus=() line w u s peak
    for _ in $(seq "$RUNS"); do
        line=$("$TIME" -f '%e %U %S' "$@" 2>&1 >/dev/null | tail -n 1)
        read -r w u s <<<"$line"
        walls+=("$w")
        cpus+=("$(calc "$u+$s")")
    done
    read -r _ peak < <(python3 "$HERE/peak.py" "$@")
    echo "$(median "${walls[@]}") $(median "${cpus[@]}") $peak"
}

printf '%-16s %7s | %-24s | %-24s | %s\n' file MB 'korvello wall/cpu/MiB' 'ffmpeg -c copy wall/cpu/MiB' 'wall cpu ratio'
for src in "$CACHE/hour.mp3" "$CACHE/gigabyte.flac"; do
    name=$(basename "$src")
    ext=${name##*.}
    stem=${name%.*}
    cp "$src" "$WORK/$name"
    sync "$WORK/$name"
    cat "$WORK/$name" >/dev/null
    read -r tk ck mk < <(measure sh -c "'$CLEAN' '$WORK/$name' && rm -f '$WORK/$stem (clean).$ext'")
    read -r tb cb mb < <(measure sh -c "ffmpeg -nostdin -v error -y -i '$WORK/$name' -map 0:a -c copy '$WORK/bare.$ext'")
    printf '%-16s %7.1f | %7.2fs %6.2fs %6.0f | %7.2fs %6.2fs %6.0f | %5.2f %5.2f\n' "$name" \
        "$(calc "$(stat -c %s "$src")/1048576")" "$tk" "$ck" "$mk" \
        "$tb" "$cb" "$mb" "$(calc "$tk/$tb")" "$(calc "$ck/$cb")"
    rm -f "$WORK/$name" "$WORK/bare.$ext"
done
