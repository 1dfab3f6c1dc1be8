#!/usr/bin/env bash
# ZIP-family bombs beside an ordinary document: korvello-clean's wall time, CPU time and
# peak memory for each, and each bomb's ratios to the ordinary file (goal for every bomb:
# under 2 s of CPU and under 200 MB, cleaned or refused). Usage: bench/bombs.sh
set -euo pipefail
cd "$(dirname "$0")/.."
CLEAN=build/korvello-clean
[ -x "$CLEAN" ] || { echo "build $CLEAN first (ninja -C build korvello-clean)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time is needed (apt-get install time)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 bench/bombs.py "$work"

# measure FILE: "wall_s cpu_s peak_kb answer" of one run, its copy removed.
measure() {
    local answer
    answer=$(/usr/bin/time -f "%e %U %S %M" -o "$work/.time" "$CLEAN" "$1" 2>/dev/null |
        sed 's/^[^:]*: //' | cut -c1-40) || true
    rm -f "$work"/*" (clean)".*
    read -r t u s m < <(tail -n 1 "$work/.time")  # after "Command exited with ..."
    echo "$t $(python3 -c "print($u + $s)") $m $answer"
}

echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
printf '%-14s %9s %7s %7s %8s %7s %7s  %s\n' file bytes wall_s cpu_s peak_MB "cpu x" "peak x" \
    answer
read -r _ oc om _ <<<"$(measure "$work/ordinary.docx")"
for f in ordinary zeros million; do
    read -r t c m answer <<<"$(measure "$work/$f.docx")"
    printf '%-14s %9s %7.2f %7.2f %8.1f %7.2f %7.2f  %s\n' "$f.docx" \
        "$(stat -c %s "$work/$f.docx")" "$t" "$c" "$(python3 -c "print($m / 1024)")" \
        "$(python3 -c "print($c / max($oc, 0.01))")" "$(python3 -c "print($m / $om)")" "$answer"
done
