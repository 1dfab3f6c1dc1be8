#!/usr/bin/env bash
# Image cleaning speed and memory beside reference tools doing a comparable decode and
# encode on the same files. Prints figures and ratios; never fails on a slow result.
#
#   bench/images.sh [FORMAT...]     formats: jpeg png (default: all known)
#
# Each batch runs ROUNDS times (default 3) and the fastest round counts: the machine is
# shared, so the minimum is the least disturbed figure. Wall time and CPU time (user +
# system) are both shown; the CPU figure is the steadier one on a busy machine.
# Another format plugs in as a bench_<format> function and a line in FORMATS.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/tjbench.sh
. bench/tjbench.sh

CORPUS=${CORPUS:-/work/corpus}
ROUNDS=${ROUNDS:-3}
CLEAN=${CLEAN:-build/korvello-clean}
FORMATS=(jpeg png)

if [ ! -x "$CLEAN" ]; then
    cmake -S . -B build -G Ninja -DKORVELLO_APP=OFF >/dev/null
    ninja -C build korvello-clean >/dev/null
fi

SCRATCH=$(mktemp -d)
mkdir -p "$SCRATCH/in" "$SCRATCH/bare"
trap 'rm -rf "$SCRATCH"' EXIT

# measure SCRIPT ARG...: runs `bash -c SCRIPT` ROUNDS times; sets WALL, CPU (seconds) and
# RSS (KiB, peak of the largest process) from the fastest round.
measure() {
    local best_wall="" best_cpu="" best_rss=""
    for _ in $(seq "$ROUNDS"); do
        rm -f "$SCRATCH"/in/*" (clean"* "$SCRATCH"/bare/*" (clean"*
        /usr/bin/time -f "%e %U %S %M" -o "$SCRATCH/time" bash -c "$@" >/dev/null 2>&1
        read -r wall user sys rss <"$SCRATCH/time"
        local cpu
        cpu=$(echo "$user + $sys" | bc -l)
        if [ -z "$best_wall" ] || [ "$(echo "$wall < $best_wall" | bc -l)" = 1 ]; then
            best_wall=$wall best_cpu=$cpu best_rss=$rss
        fi
    done
    WALL=$best_wall CPU=$best_cpu RSS=$best_rss
}

ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }

# The resident size of korvello-clean itself (its libraries), cleaning nothing: the memory
# budgets count the images, so this part is shown and left out of the memory ratio.
printf '\x89PNG\r\n\x1a\n' >"$SCRATCH/tiny.png"
/usr/bin/time -f "%M" -o "$SCRATCH/time" "$CLEAN" "$SCRATCH/tiny.png" >/dev/null 2>&1 || true
BASE_KIB=$(cat "$SCRATCH/time" | tail -1)

# peak_rss FILE...: the largest peak of korvello-clean cleaning each file on its own (in one
# batch the allocator keeps freed pages around, which says little about one clean).
peak_rss() {
    local best=0
    for f in "$@"; do
        rm -f "$SCRATCH"/in/*" (clean"* "$SCRATCH"/bare/*" (clean"*
        /usr/bin/time -f "%M" -o "$SCRATCH/time" "$CLEAN" "$f" >/dev/null 2>&1
        local rss
        rss=$(tail -1 "$SCRATCH/time")
        if [ "$rss" -gt "$best" ]; then
            best=$rss
        fi
    done
    echo "$best"
}

# memory_line RSS_KIB PIXELS_KIB INPUT_KIB: the peak against twice the decoded pixels plus
# the input.
memory_line() {
    local budget=$((2 * $2 + $3))
    echo "peak memory: $(($1 / 1024)) MiB, $((($1 - BASE_KIB) / 1024)) MiB above the program's own" \
        "$((BASE_KIB / 1024)) MiB; budget $((budget / 1024)) MiB (2 x $(($2 / 1024)) MiB decoded +" \
        "$(($3 / 1024)) MiB input): ratio $(ratio "$(($1 - BASE_KIB))" "$budget")   (target <= 1.00)"
}

# Largest decoded size of a batch of 8-bit images (width x height x channels), in KiB.
jpeg_pixels_kib() {
    python3 - "$@" <<'EOF'
import struct, sys
best = 0
for path in sys.argv[1:]:
    data = open(path, 'rb').read()
    pos = 2
    while pos + 4 <= len(data):
        marker, length = data[pos + 1], struct.unpack('>H', data[pos + 2:pos + 4])[0]
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            h, w, n = struct.unpack('>HHB', data[pos + 5:pos + 10])
            best = max(best, w * h * max(n, 3))  # the copy is RGB
            break
        pos += 2 + length
print(best // 1024)
EOF
}

bench_jpeg() {
    local files=("$CORPUS"/jpeg/*.jpg)
    local n=${#files[@]}
    local input_kib
    input_kib=$(du -k --apparent-size -c "${files[@]}" | tail -1 | cut -f1)
    local largest_kib
    largest_kib=$(du -k --apparent-size "${files[@]}" | sort -n | tail -1 | cut -f1)
    echo "== JPEG: $n files, $((input_kib / 1024)) MiB"

    # korvello-clean writes its copies beside the originals: work on copies of the corpus.
    # The corpus embeds an sRGB profile in every photo, recognised and dropped without
    # converting: the same photos without it show what recognising it costs.
    mkdir -p "$SCRATCH/in" "$SCRATCH/bare"
    cp "${files[@]}" "$SCRATCH/in/"
    cp "${files[@]}" "$SCRATCH/bare/"
    exiftool -q -q -overwrite_original -ICC_Profile:all= "$SCRATCH"/bare/*.jpg
    local copies=("$SCRATCH"/in/*.jpg) bare=("$SCRATCH"/bare/*.jpg)
    # One worker: the pool's flag when the cleaner has one, else its only way.
    local one=()
    if "$CLEAN" 2>&1 | grep -q -- '-j'; then
        one=(-j 1)
    fi

    measure '"$0" "$@"' "$CLEAN" "${copies[@]}"
    local k_wall=$WALL k_cpu=$CPU k_rss=$RSS
    measure '"$0" "$@"' "$CLEAN" "${bare[@]}"
    local b_wall=$WALL b_cpu=$CPU b_rss=$RSS
    measure '"$0" "$@"' "$CLEAN" "${one[@]}" "${copies[@]}"
    local w_wall=$WALL w_cpu=$CPU
    measure '"$0" "$@"' "$CLEAN" "${one[@]}" "${bare[@]}"
    local wb_wall=$WALL wb_cpu=$CPU
    measure '"$0" "$@"' "$CLEAN" "${bare[0]}"
    local alone_wall=$WALL alone_cpu=$CPU

    measure 'out=$0; for f in "$@"; do djpeg "$f" | cjpeg -quality 95 >"$out"; done' \
        "$SCRATCH/out.jpg" "${files[@]}"
    local p_wall=$WALL p_cpu=$CPU p_rss=$RSS

    # tjbench: in-memory decode and encode of each file, summed.
    local tj tj_one
    read -r tj tj_one < <(tjbench_total "$SCRATCH" "${files[@]}")

    local pixels_kib
    pixels_kib=$(jpeg_pixels_kib "${files[@]}")
    printf '%-36s %8s %8s %10s\n' "$n files" "wall s" "cpu s" "batch MiB"
    printf '%-36s %8.2f %8.2f %10.1f\n' "korvello-clean, one call" "$k_wall" "$k_cpu" "$(echo "$k_rss / 1024" | bc -l)"
    printf '%-36s %8.2f %8.2f %10.1f\n' "  the same without profiles" "$b_wall" "$b_cpu" "$(echo "$b_rss / 1024" | bc -l)"
    printf '%-36s %8.2f %8.2f\n' "korvello-clean, one worker" "$w_wall" "$w_cpu"
    printf '%-36s %8.2f %8.2f\n' "  the same without profiles" "$wb_wall" "$wb_cpu"
    printf '%-36s %8.2f %8.2f %10.1f\n' "djpeg | cjpeg -quality 95, each" "$p_wall" "$p_cpu" "$(echo "$p_rss / 1024" | bc -l)"
    printf '%-36s %8.2f\n' "tjbench decode + encode, each" "$tj"
    printf '%-36s %8.3f %8.3f   (tjbench %.3f)\n' "one file alone, without its profile" "$alone_wall" "$alone_cpu" "$tj_one"
    echo "one call vs djpeg | cjpeg:  wall $(ratio "$k_wall" "$p_wall"), cpu $(ratio "$k_cpu" "$p_cpu");" \
        "without profiles wall $(ratio "$b_wall" "$p_wall"), cpu $(ratio "$b_cpu" "$p_cpu")   (target <= 0.35)"
    # A file's time with one worker, against tjbench's for it: the batch amortises the start.
    echo "one worker vs tjbench:      wall $(ratio "$w_wall" "$tj"), cpu $(ratio "$w_cpu" "$tj");" \
        "without profiles wall $(ratio "$wb_wall" "$tj"), cpu $(ratio "$wb_cpu" "$tj")   (target <= 0.90)"
    memory_line "$(peak_rss "${copies[@]}")" "$pixels_kib" "$largest_kib"
    echo "  without profiles:"
    memory_line "$(peak_rss "${bare[@]}")" "$pixels_kib" "$largest_kib"
}

# Largest decoded size of a batch of PNGs (8 bits per sample, palettes as one byte), in KiB.
png_pixels_kib() {
    python3 - "$@" <<'EOF'
import struct, sys
channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
best = 0
for path in sys.argv[1:]:
    w, h, depth, colour = struct.unpack('>IIBB', open(path, 'rb').read()[16:26])
    best = max(best, w * h * channels[colour] * max(depth // 8, 1))
print(best // 1024)
EOF
}

bench_png() {
    local files=("$CORPUS"/png/*.png)
    local n=${#files[@]}
    local input_kib largest_kib pixels_kib
    input_kib=$(du -k --apparent-size -c "${files[@]}" | tail -1 | cut -f1)
    largest_kib=$(du -k --apparent-size "${files[@]}" | sort -n | tail -1 | cut -f1)
    pixels_kib=$(png_pixels_kib "${files[@]}")
    echo "== PNG: $n files, $((input_kib / 1024)) MiB"
    rm -rf "$SCRATCH/in" && mkdir -p "$SCRATCH/in"
    cp "${files[@]}" "$SCRATCH/in/"
    local copies=("$SCRATCH"/in/*.png)
    measure '"$0" "$@"' "$CLEAN" "${copies[@]}"
    local k_wall=$WALL k_cpu=$CPU k_rss=$RSS
    measure 'out=$0; for f in "$@"; do convert "$f" -strip "$out"; done' "$SCRATCH/out.png" "${files[@]}"
    local c_wall=$WALL c_cpu=$CPU c_rss=$RSS
    printf '%-28s %8s %8s %10s\n' "" "wall s" "cpu s" "batch MiB"
    printf '%-28s %8.2f %8.2f %10.1f\n' "korvello-clean" "$k_wall" "$k_cpu" "$(echo "$k_rss / 1024" | bc -l)"
    printf '%-28s %8.2f %8.2f %10.1f\n' "convert -strip" "$c_wall" "$c_cpu" "$(echo "$c_rss / 1024" | bc -l)"
    echo "ratio to convert -strip:  wall $(ratio "$k_wall" "$c_wall"), cpu $(ratio "$k_cpu" "$c_cpu")   (target <= 0.70)"
    memory_line "$(peak_rss "${copies[@]}")" "$pixels_kib" "$largest_kib"
}

wanted=("$@")
if [ "${#wanted[@]}" -eq 0 ]; then
    wanted=("${FORMATS[@]}")
fi
for format in "${wanted[@]}"; do
    "bench_$format"
done
