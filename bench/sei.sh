#!/usr/bin/env bash
# What taking the user data out of an H.264 stream costs: a ~1 GB clip whose every key frame
# carries x264's settings and a camera's user data, cleaned by the engine alone (probe and
# in-process copy with the SEI edit) and by korvello-clean (also the read-back check),
# beside the plain `ffmpeg -c copy` of the same streams, alone and after the same probe (the
# cleaner's steps before it edited SEI). Prints the median wall and CPU time
# and the peak memory of each, and the ratios. Goal: the engine at most 1.1 of the probe and
# plain copy.
#
# usage: bench/sei.sh [BUILD_DIR] [RUNS] [SIZE_MB]
set -euo pipefail

BUILD=${1:-build}
RUNS=${2:-3}
SIZE_MB=${3:-1024}
HERE=$(cd "$(dirname "$0")" && pwd)
TIME=/usr/bin/time
CACHE=${TMPDIR:-/tmp}/korvello-bench
mkdir -p "$CACHE"

command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null || {
    echo "ffmpeg and ffprobe are needed" >&2
    exit 1
}
ninja -C "$BUILD" korvello-clean bench_video >/dev/null
CLEAN=$(realpath "$BUILD/korvello-clean")
ENGINE=$(realpath "$BUILD/bench/bench_video")

# Ten seconds of 720p from x264 with a user-data SEI in every key frame, looped without
# re-encoding to the size asked for.
big=$CACHE/sei-$SIZE_MB.mp4
if [ ! -s "$big" ]; then
    echo "making $big ..." >&2
    seed=$CACHE/sei-seed.mp4
    ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=10 \
        -f lavfi -i sine=duration=10 -c:v libx264 -preset ultrafast -crf 12 -g 60 \
        -bsf:v "h264_metadata=sei_user_data=086f3693-b7b3-4f2c-9653-21492feee5b8+CAM-SERIAL-0042" \
        -c:a aac -shortest "$seed"
    loops=$(((SIZE_MB * 1048576 + $(stat -c %s "$seed") - 1) / $(stat -c %s "$seed") - 1))
    ffmpeg -nostdin -v error -y -stream_loop "$loops" -i "$seed" -c copy "$big.part.mp4"
    mv "$big.part.mp4" "$big"
fi

WORK=$(mktemp -d "$CACHE/sei-run-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cp "$big" "$WORK/clip.mp4"
sync "$WORK/clip.mp4"
cat "$WORK/clip.mp4" >/dev/null

plain() {
    ffmpeg -nostdin -loglevel error -y -i "$1" -map '0:v?' -map '0:a?' -map_metadata -1 \
        -map_chapters -1 -bitexact -c copy -f mp4 "$2"
}
# What the cleaner ran before it edited SEI: the probe, then the command line's copy.
by_hand() {
    ffprobe -v quiet -print_format json -show_format -show_streams -show_chapters "$1" >/dev/null
    plain "$1" "$2"
}
export -f plain by_hand
calc() { awk "BEGIN { print $1 }"; }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# One run of "$@": "wall_s cpu_s" (CPU: user + system, children included).
timed() {
    local line w u sys
    line=$("$TIME" -f '%e %U %S' "$@" 2>&1 >/dev/null | tail -n 1)
    read -r w u sys <<<"$line"
    echo "$w $(calc "$u+$sys")"
}

# The contenders take turns, RUNS rounds, so that a busy spell of the machine falls on all
# of them; then each runs once more under peak.py for its peak memory.
NAMES=(plain by_hand engine korvello)
COMMANDS=(
    "bash -c \"plain '$WORK/clip.mp4' '$WORK/out.mp4' && rm -f '$WORK/out.mp4'\""
    "bash -c \"by_hand '$WORK/clip.mp4' '$WORK/out.mp4' && rm -f '$WORK/out.mp4'\""
    "sh -c \"'$ENGINE' '$WORK/clip.mp4' && rm -f '$WORK/clip.mp4.clean'\""
    "sh -c \"'$CLEAN' '$WORK/clip.mp4' >/dev/null && rm -f '$WORK/clip (clean).mp4'\""
)
declare -A WALLS CPUS PEAK
for _ in $(seq "$RUNS"); do
    for i in "${!NAMES[@]}"; do
        read -r w c < <(eval timed "${COMMANDS[$i]}")
        WALLS[${NAMES[$i]}]+="$w "
        CPUS[${NAMES[$i]}]+="$c "
    done
done
for i in "${!NAMES[@]}"; do
    read -r _ PEAK[${NAMES[$i]}] < <(eval python3 "$HERE/peak.py" "${COMMANDS[$i]}")
done
# shellcheck disable=SC2086
read -r tp cp mp <<<"$(median ${WALLS[plain]}) $(median ${CPUS[plain]}) ${PEAK[plain]}"
# shellcheck disable=SC2086
read -r th ch mh <<<"$(median ${WALLS[by_hand]}) $(median ${CPUS[by_hand]}) ${PEAK[by_hand]}"
# shellcheck disable=SC2086
read -r te ce me <<<"$(median ${WALLS[engine]}) $(median ${CPUS[engine]}) ${PEAK[engine]}"
# shellcheck disable=SC2086
read -r tk ck mk <<<"$(median ${WALLS[korvello]}) $(median ${CPUS[korvello]}) ${PEAK[korvello]}"

# The copy really lost the user data, and only that.
"$ENGINE" "$WORK/clip.mp4"
left=$(grep -c -a -e CAM-SERIAL -e 'x264 - core' "$WORK/clip.mp4.clean" || true)
rm -f "$WORK/clip.mp4.clean"

printf 'clip: %.0f MB, %s\n' "$(calc "$(stat -c %s "$big")/1048576")" "$big"
printf '%-28s %8s %8s %9s\n' '' 'wall s' 'cpu s' 'peak MB'
printf '%-28s %8.2f %8.2f %9.0f\n' 'ffmpeg -c copy' "$tp" "$cp" "$mp"
printf '%-28s %8.2f %8.2f %9.0f\n' 'ffprobe + ffmpeg -c copy' "$th" "$ch" "$mh"
printf '%-28s %8.2f %8.2f %9.0f\n' 'engine (probe + SEI copy)' "$te" "$ce" "$me"
printf '%-28s %8.2f %8.2f %9.0f\n' 'korvello-clean' "$tk" "$ck" "$mk"
printf 'engine/(probe + plain): wall %.2f, cpu %.2f (goal <= 1.10); engine/plain: wall %.2f, cpu %.2f; korvello-clean/plain: wall %.2f, cpu %.2f\n' \
    "$(calc "$te/$th")" "$(calc "$ce/$ch")" "$(calc "$te/$tp")" "$(calc "$ce/$cp")" \
    "$(calc "$tk/$tp")" "$(calc "$ck/$cp")"
printf 'user data left in the copy: %s lines\n' "$left"
