#!/usr/bin/env bash
# Image formats: korvello-clean against a reference tool doing a comparable decode and
# encode on the same files. Prints, per format, the best of RUNS total times, the ratio,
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
RUNS=${RUNS:-3}
CLEAN=$(realpath "$BUILD/korvello-clean")
TIME=/usr/bin/time
for tool in "$CLEAN" tiffcp dwebp cwebp convert identify "$TIME"; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

now() { date +%s.%N; }

# Peak resident kilobytes of one command.
peak_kb() {
    "$TIME" -f '%M' -o "$WORK/mem" "$@" >/dev/null 2>&1 || true
    cat "$WORK/mem"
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

reference() {  # format file out
    case "$1" in
    tiff) tiffcp -c lzw "$2" "$3.tif" ;;
    webp)
        dwebp -quiet "$2" -pam -o "$3.pam"
        if [[ $(basename "$2") == lossless* ]]; then
            cwebp -quiet -lossless -exact "$3.pam" -o "$3.webp"
        else
            cwebp -quiet -q 90 "$3.pam" -o "$3.webp"
        fi
        ;;
    gif-first) convert "$2[0]" -strip "$3.gif" ;;
    *) convert "$2" -strip "$3.${2##*.}" ;;
    esac
}

# A command's best total time over RUNS runs on every file of a directory.
best_time() {  # dir command...
    local dir=$1 best="" start end t f
    shift
    for _ in $(seq "$RUNS"); do
        rm -f "$dir"/*" (clean"*
        start=$(now)
        for f in "$dir"/*; do
            [[ $f == *" (clean"* ]] && continue
            "$@" "$f" >/dev/null 2>&1
        done
        end=$(now)
        t=$(echo "$end - $start" | bc -l)
        if [ -z "$best" ] || (($(echo "$t < $best" | bc -l))); then best=$t; fi
    done
    echo "$best"
}

ref_one() { reference "$FORMAT" "$1" "$WORK/ref"; }
baseline=$(peak_kb "$CLEAN" /dev/null)

printf '%-9s %6s %9s %9s %7s %7s\n' format files clean_s ref_s ratio target
for format in tiff webp gif gif-first bmp png; do
    src=$CORPUS/${format%-first}
    [ -d "$src" ] || continue
    dir=$WORK/$format
    mkdir -p "$dir"
    cp "$src"/* "$dir"/
    FORMAT=$format
    ours=$(best_time "$dir" "$CLEAN")
    ref=$(best_time "$dir" ref_one)
    case "$format" in
    tiff | webp) target=1.10 ;;
    png) target=0.70 ;;
    *) target=1.00 ;;
    esac
    printf '%-9s %6d %9.3f %9.3f %7.2f %7s\n' "$format" "$(ls "$src" | wc -l)" "$ours" "$ref" \
        "$(echo "$ours / $ref" | bc -l)" "$target"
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
        kb=$(peak_kb "$CLEAN" "$copy")
        budget=$((2 * $(decoded_bytes "$f") + $(stat -c %s "$f")))
        net=$(((kb - baseline) * 1024))
        printf '%-28s %8.1f %8.1f %8.1f %6.2f\n' "$format/$(basename "$f")" \
            "$(echo "$kb / 1024" | bc -l)" "$(echo "$net / 1048576" | bc -l)" \
            "$(echo "$budget / 1048576" | bc -l)" "$(echo "$net / $budget" | bc -l)"
        rm -f "$WORK"/*
    done
done
