#!/usr/bin/env bash
# Image formats: korvello-clean against a reference tool doing a comparable decode and
# encode on the same files. Prints, per format, the best of RUNS total CPU times, the ratio,
# and each file's peak memory against twice its decoded pixels plus its size.
#
#   bench/images_formats.sh [BUILD_DIR] [CORPUS_DIR]
#
# References: TIFF `tiffcp -c lzw`; WebP `dwebp` then `cwebp` (lossless files with
# -lossless -exact, lossy ones at -q 90, as the cleaner writes them); GIF, BMP and PNG
# ImageMagick `convert IN -strip OUT` (GIF also as `convert IN[0]`, the first frame only).
set -euo pipefail

BUILD=${1:-build}
CORPUS=${2:-/work/corpus}
RUNS=${RUNS:-3}  # FORMATS limits the formats timed, e.g. FORMATS="tiff webp"
CLEAN=$(realpath "$BUILD/korvello-clean")
TIME=/usr/bin/time
for tool in "$CLEAN" tiffcp dwebp cwebp convert identify "$TIME"; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

calc() { awk "BEGIN { print $1 }"; }

# Runs one command, adding its CPU seconds (user + system) to CPU. CPU time, not the wall
# clock, is compared: the build machine is shared, and waiting for a core is not work.
CPU=0
timed() {
    "$TIME" -f '%U %S' -o "$WORK/cpu" "$@" >/dev/null 2>&1 || true
    # the last line: time puts a note about a failed command before it
    CPU=$(tail -1 "$WORK/cpu" | awk -v t="$CPU" '{ print t + $1 + $2 }')
}

# Peak resident kilobytes of one command.
peak_kb() {
    "$TIME" -f '%M' -o "$WORK/mem" "$@" >/dev/null 2>&1 || true
    tail -1 "$WORK/mem"
}

# Decoded bytes of a file's first frame, as the cleaner holds it.
decoded_bytes() {
    local w h type depth per
    read -r w h type depth < <(identify -format '%w %h %[type] %z\n' "$1[0]" 2>/dev/null | head -1)
    case "$type" in
    Palette* | Bilevel | Grayscale) per=1 ;;
    GrayscaleAlpha) per=2 ;;
    TrueColorAlpha | ColorSeparation*) per=4 ;;
    *) per=3 ;;
    esac
    [ "$depth" = 16 ] && per=$((per * 2))
    echo $((w * h * per))
}

ours() { timed "$CLEAN" "$1"; }

reference() {
    local out=$WORK/ref
    case "$FORMAT" in
    tiff) timed tiffcp -c lzw "$1" "$out.tif" ;;
    webp)
        timed dwebp -quiet "$1" -pam -o "$out.pam"
        if [[ $(basename "$1") == lossless* ]]; then
            timed cwebp -quiet -lossless -exact "$out.pam" -o "$out.webp"
        else
            timed cwebp -quiet -q 90 "$out.pam" -o "$out.webp"
        fi
        ;;
    gif-first) timed convert "$1[0]" -strip "$out.gif" ;;
    *) timed convert "$1" -strip "$out.${1##*.}" ;;
    esac
}

# The best total CPU time of RUNS runs of a cleaner over every file of a directory.
best_time() { # dir function
    local dir=$1 run=$2 best="" f
    for _ in $(seq "$RUNS"); do
        rm -f "$dir"/*" (clean"*
        CPU=0
        for f in "$dir"/*; do
            [[ $f == *" (clean"* ]] && continue
            "$run" "$f"
        done
        if [ -z "$best" ] || awk -v a="$CPU" -v b="$best" 'BEGIN { exit !(a < b) }'; then
            best=$CPU
        fi
    done
    echo "$best"
}

baseline=$(peak_kb "$CLEAN" /dev/null)

printf '%-9s %6s %9s %9s %7s %7s\n' format files clean_cpu ref_cpu ratio target
for format in ${FORMATS:-tiff webp gif gif-first bmp png}; do
    src=$CORPUS/${format%-first}
    [ -d "$src" ] || continue
    probe=$WORK/probe.${format%-first}
    cp "$(ls "$src"/* | head -1)" "$probe"
    if ! "$CLEAN" "$probe" >/dev/null 2>&1; then
        echo "$format: this build cannot clean $(basename "$(ls "$src"/* | head -1)"); skipped"
        rm -f "$WORK"/probe*
        continue
    fi
    rm -f "$WORK"/probe*
    dir=$WORK/$format
    mkdir -p "$dir"
    cp "$src"/* "$dir"/
    FORMAT=$format
    mine=$(best_time "$dir" ours)
    ref=$(best_time "$dir" reference)
    case "$format" in
    tiff | webp) target=1.10 ;;
    png) target=0.70 ;;
    *) target=1.00 ;;
    esac
    printf '%-9s %6d %9.3f %9.3f %7.2f %7s\n' "$format" "$(ls "$src" | wc -l)" "$mine" "$ref" \
        "$(calc "$mine / $ref")" "$target"
    rm -rf "$dir"
done

echo
echo "peak memory (MiB); budget = 2 x decoded pixels + input; process baseline $((baseline / 1024)) MiB"
printf '%-28s %8s %8s %8s %6s\n' file peak net budget net/budget
for format in tiff webp gif bmp png; do
    [ -d "$CORPUS/$format" ] || continue
    for f in "$CORPUS/$format"/*; do
        cp "$f" "$WORK/"
        copy=$WORK/$(basename "$f")
        if ! "$CLEAN" "$copy" >/dev/null 2>&1; then
            echo "$format/$(basename "$f"): not cleaned by this build"
            rm -f "$WORK"/*
            continue
        fi
        kb=$(peak_kb "$CLEAN" "$copy")
        budget=$((2 * $(decoded_bytes "$f") + $(stat -c %s "$f")))
        net=$(((kb - baseline) * 1024))
        printf '%-28s %8.1f %8.1f %8.1f %6.2f\n' "$format/$(basename "$f")" \
            "$(calc "$kb / 1024")" "$(calc "$net / 1048576")" \
            "$(calc "$budget / 1048576")" "$(calc "$net / $budget")"
        rm -f "$WORK"/*
    done
done
