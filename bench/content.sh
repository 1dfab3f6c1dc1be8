#!/usr/bin/env bash
# Files of several pictures: a 100-frame GIF and a 20-page TIFF, made here by ImageMagick,
# cleaned by korvello-clean (every frame and page kept) beside ImageMagick's own
# `convert IN -strip OUT`, which also keeps them. Prints the best of RUNS CPU times (user +
# system), the ratio and each one's peak memory.
#
#   bench/content.sh [BUILD_DIR]
set -euo pipefail

BUILD=${1:-build}
RUNS=${RUNS:-3}
CLEAN=$(realpath "$BUILD/korvello-clean")
TIME=/usr/bin/time
CONVERT=${CONVERT:-/usr/bin/convert}  # ImageMagick itself, not a wrapper on PATH
IDENTIFY=${IDENTIFY:-/usr/bin/identify}
for tool in "$CLEAN" "$CONVERT" "$IDENTIFY" "$TIME"; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# The best CPU seconds and the peak kilobytes of RUNS runs of a command.
best() {
    local cpu="" peak=0
    for _ in $(seq "$RUNS"); do
        rm -f "$WORK"/*" (clean)"* "$WORK/out."*
        "$TIME" -f '%U %S %M' -o "$WORK/t" "$@" >/dev/null 2>&1 || true
        read -r u s m < <(tail -1 "$WORK/t")
        local t
        t=$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')
        if [ -z "$cpu" ] || awk -v a="$t" -v b="$cpu" 'BEGIN { exit !(a < b) }'; then cpu=$t; fi
        [ "$m" -gt "$peak" ] && peak=$m
    done
    echo "$cpu $peak"
}

echo "making the files (ImageMagick)..." >&2
for i in $(seq -w 0 99); do
    "$CONVERT" -size 320x240 -seed "$i" plasma:fractal -colors 128 "$WORK/f$i.png"
done
"$CONVERT" -delay 4 -loop 0 "$WORK"/f*.png -comment "made by Jo Example" "$WORK/anim.gif"
for i in $(seq -w 0 19); do
    "$CONVERT" -size 1240x1754 -seed "$i" plasma:fractal -set artist "Jo Example" "$WORK/p$i.png"
done
"$CONVERT" "$WORK"/p*.png -compress lzw "$WORK/pages.tif"
rm -f "$WORK"/f*.png "$WORK"/p*.png

printf '%-22s %10s %10s %8s %12s %12s\n' file korvello convert ratio "peak KB" "convert KB"
for file in anim.gif pages.tif; do
    ext=${file##*.}
    read -r ours our_peak < <(best "$CLEAN" "$WORK/$file")
    read -r theirs their_peak < <(best "$CONVERT" "$WORK/$file" -strip "$WORK/out.$ext")
    frames=$("$IDENTIFY" "$WORK/$file" | wc -l)
    "$CLEAN" "$WORK/$file" >/dev/null 2>&1 || true
    kept=$("$IDENTIFY" "$WORK/${file%.*} (clean).$ext" | wc -l)
    printf '%-22s %9.2fs %9.2fs %8.2f %12s %12s\n' "$file ($frames → $kept)" "$ours" "$theirs" \
        "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print (b > 0 ? a / b : 0) }')" "$our_peak" "$their_peak"
done
