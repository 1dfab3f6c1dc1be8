#!/usr/bin/env bash
# Every core, in one run: the corpus JPEGs in one korvello-clean call on 1 and 2 workers
# beside `djpeg | cjpeg -quality 95` file by file, in turns (target for 2 workers: <= 0.35); one
# worker beside tjbench's in-memory decode + encode of the same files (target <= 0.90); the
# window's first paint after a warm start (target <= 1.0 s, under Xvfb, from window.py);
# and the time and peak memory of 1, 10 and 100 files in one call (time linear in the
# files, memory flat). Check `uptime` first: other work on the machine shows in every line.
#
# usage: bench/pool.sh [BUILD_DIR] [CORPUS_DIR] [RUNS]
set -euo pipefail

BUILD=${1:-build}
CORPUS=${2:-/work/corpus}
RUNS=${3:-3}
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/tjbench.sh
. "$HERE/tjbench.sh"
CLEAN=$(realpath "$BUILD/korvello-clean")
[ -x "$CLEAN" ] || { echo "build $CLEAN first" >&2; exit 1; }
JPEGS=("$CORPUS"/jpeg/*.jpg)

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cp "${JPEGS[@]}" "$WORK/"

# Median of RUNS runs of "peak.py CMD": prints "wall_s peak_mb".
median() {
    local out=() line
    for _ in $(seq "$RUNS"); do
        find "$WORK" -name '*(clean*' -delete
        line=$(python3 "$HERE/peak.py" "$@")
        out+=("$line")
    done
    find "$WORK" -name '*(clean*' -delete
    printf '%s\n' "${out[@]}" | sort -n | sed -n "$(((RUNS + 1) / 2))p"
}
ratio() { echo "scale=2; $1 / $2" | bc; }

cat > "$WORK/djpeg-cjpeg.sh" <<'SH'
for f in "$@"; do djpeg "$f" | cjpeg -quality 95 > "$f.out"; done
SH
# The reference and the two calls take turns, RUNS rounds, and the fastest of each counts:
# on a shared virtual machine the neighbours change its speed by as much as half, and a slow
# spell should hit every contender alike. The spread says how much the machine wandered.
declare -A best slowest peak
contenders=(ref j1 j2)
for _ in $(seq "$RUNS"); do
    for c in "${contenders[@]}"; do
        find "$WORK" -name '*(clean*' -delete
        rm -f "$WORK"/*.out
        case $c in
        ref) line=$(python3 "$HERE/peak.py" bash "$WORK/djpeg-cjpeg.sh" "$WORK"/*.jpg) ;;
        j1) line=$(python3 "$HERE/peak.py" "$CLEAN" -j 1 "$WORK"/*.jpg) ;;
        j2) line=$(python3 "$HERE/peak.py" "$CLEAN" -j 2 "$WORK"/*.jpg) ;;
        esac
        read -r wall mem <<<"$line"
        if [ -z "${best[$c]:-}" ] || [ "$(echo "$wall < ${best[$c]}" | bc)" = 1 ]; then
            best[$c]=$wall
            peak[$c]=$mem
        fi
        if [ -z "${slowest[$c]:-}" ] || [ "$(echo "$wall > ${slowest[$c]}" | bc)" = 1 ]; then
            slowest[$c]=$wall
        fi
    done
done
find "$WORK" -name '*(clean*' -delete
rm -f "$WORK"/*.out
ref_wall=${best[ref]}
one_worker=${best[j1]}
printf '%-34s %8s %8s %7s   %s\n' measure wall_s peak_MB ratio "slowest round"
printf '%-34s %8s %8s %7s   %s\n' "${#JPEGS[@]} JPEGs, djpeg|cjpeg one by one" "$ref_wall" - 1.00 \
    "${slowest[ref]}"
for j in 1 2; do
    printf '%-34s %8s %8s %7s   %s\n' "${#JPEGS[@]} JPEGs, one call, -j $j" "${best[j$j]}" \
        "${peak[j$j]}" "$(ratio "${best[j$j]}" "$ref_wall")" "${slowest[j$j]}"
done
echo "  (target for -j 2: <= 0.35)"

# tjbench: libjpeg-turbo's in-memory decode of each file plus its encode of the pixels.
read -r tj tj_one < <(tjbench_total "$WORK" "${JPEGS[@]}")
printf '%-34s %8.2f %8s %7s\n' "${#JPEGS[@]} JPEGs, tjbench dec+enc each" "$tj" - \
    "$(ratio "$one_worker" "$tj")"
echo "  (ratio: the one call on -j 1 against tjbench's sum; target <= 0.90)"
first=$(basename "${JPEGS[0]}")
read -r wall mem < <(median "$CLEAN" -j 1 "$WORK/$first")
printf '%-34s %8s %8s %7s\n' "$first alone, -j 1 (with start)" "$wall" "$mem" \
    "$(ratio "$wall" "$tj_one")"
printf '%-34s %8.3f %8s %7s\n' "$first, tjbench dec+enc" "$tj_one" - 1.00

# The window: start to first paint, warm, in a fresh home under Xvfb with a session bus of
# its own, as a desktop has one (without it each start would launch a bus first).
if [ -x "$BUILD/korvello" ] && command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null; then
    home=$(mktemp -d)
    paint=$(env -u XDG_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS HOME="$home" \
        XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
        XDG_CACHE_HOME="$home/.cache" \
        xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
        /usr/bin/python3 "$HERE/window.py" --start 2>/dev/null || true)
    rm -rf "$home"
    echo "${paint:-first paint: not measured}   (target <= 1.0 s)"
else
    echo "first paint: not measured (needs $BUILD/korvello, xvfb-run and dbus-run-session)"
fi

# 1, 10 and 100 files: the corpus repeated in a folder, cleaned by one call on every core.
for n in 1 10 100; do
    dir="$WORK/n$n"
    mkdir -p "$dir"
    for i in $(seq 0 $((n - 1))); do
        cp "${JPEGS[$((i % ${#JPEGS[@]}))]}" "$dir/p$i.jpg"
    done
    read -r wall mem < <(median "$CLEAN" "$dir")
    printf '%-34s %8s %8s %7s\n' "$n files, one call (folder)" "$wall" "$mem" \
        "$(echo "scale=3; $wall / $n" | bc) s/file"
    rm -rf "$dir"
done
