#!/usr/bin/env bash
# Archives: a ZIP of 200 camera photos beside the same 200 photos cleaned loose, as one
# folder, on the same pool (wall time and peak memory, median of RUNS); the same photos as
# a tar.gz too. Goal: the ZIP at most 1.15 x the loose photos.
#
# usage: bench/archives.sh [BUILD_DIR] [CORPUS_DIR] [RUNS]
set -euo pipefail

BUILD=${1:-build}
CORPUS=${2:-${CORPUS:-/work/corpus}}
RUNS=${3:-3}
HERE=$(cd "$(dirname "$0")" && pwd)
CLEAN=$(realpath "$BUILD/korvello-clean")
[ -x "$CLEAN" ] || { echo "build $CLEAN first" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir "$WORK/photos"

# The corpus JPEGs, or 12 MP camera-like frames with a camera's tags when there is no corpus,
# repeated to 200 files.
sources=()
if compgen -G "$CORPUS/jpeg/*.jpg" >/dev/null; then
    sources=("$CORPUS"/jpeg/*.jpg)
else
    for i in 1 2 3 4 5 6 7 8; do
        ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=4000x3000,noise=alls=$((10 + i)):allf=t" \
            -frames:v 1 -q:v 3 "$WORK/source-$i.jpg"
        exiftool -q -overwrite_original -Make=Camera -Model="Model $i" -Artist="Jo Example" \
            -GPSLatitude=52.37 -GPSLongitude=4.89 -DateTimeOriginal="2024:05:02 10:00:0$i" \
            "$WORK/source-$i.jpg"
        sources+=("$WORK/source-$i.jpg")
    done
fi
for n in $(seq -w 1 200); do
    cp "${sources[$((10#$n % ${#sources[@]}))]}" "$WORK/photos/IMG_0$n.jpg"
done
(cd "$WORK" && zip -q -r photos.zip photos && tar -czf photos.tar.gz photos)

median() {
    local out=() line
    for _ in $(seq "$RUNS"); do
        find "$WORK" -name '*(clean*' -exec rm -rf {} +
        line=$(python3 "$HERE/peak.py" "$@")
        out+=("$line")
    done
    printf '%s\n' "${out[@]}" | sort -n | sed -n "$(((RUNS + 1) / 2))p"
}
ratio() { echo "scale=2; $1 / $2" | bc; }

printf '%-22s %9s %9s %8s %7s\n' input wall_s peak_MB size_MB wall_x
read -r l_wall l_mem < <(median "$CLEAN" "$WORK/photos")
printf '%-22s %9s %9s %8s %7s\n' "200 photos loose" "$l_wall" "$l_mem" \
    "$(( $(du -sm "$WORK/photos" | cut -f1) ))" 1.00
for archive in photos.zip photos.tar.gz; do
    read -r a_wall a_mem < <(median "$CLEAN" "$WORK/$archive")
    printf '%-22s %9s %9s %8s %7s\n' "$archive" "$a_wall" "$a_mem" \
        "$(( $(stat -c %s "$WORK/$archive") / 1048576 ))" "$(ratio "$a_wall" "$l_wall")"
done
