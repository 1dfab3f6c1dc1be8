#!/usr/bin/env bash
# The Office cleaner beside a plain Python re-pack of the same files (docProps/ dropped,
# the two package parts edited, every other part deflated anew at level 6): wall time
# and peak memory of each, per file, for the whole corpus in one run, and for a ZIP bomb.
# Usage: bench/office.sh [DIR]   (DIR defaults to /work/corpus/office)
# Env: REPS (runs per figure, best time kept; default 3), BOMB_MB (default 1024).
set -euo pipefail
cd "$(dirname "$0")/.."
CORPUS=${1:-/work/corpus/office}
CLEAN=build/korvello-clean
REPACK="python3 bench/office_repack.py"
REPS=${REPS:-3}
BOMB_MB=${BOMB_MB:-1024}
[ -x "$CLEAN" ] || { echo "build $CLEAN first (ninja -C build korvello-clean)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time is needed (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$CORPUS"/*.docx "$CORPUS"/*.xlsx "$CORPUS"/*.pptx "$work"/ 2>/dev/null || true

# measure CMD...: "best_wall_s best_cpu_s peak_kb" over REPS runs, copies removed between
# runs. For the Python re-pack both times are its own timing of the work, without the
# interpreter's start-up (seconds of wall time on a loaded machine); korvello-clean's
# include its start-up. CPU time is user + system over all threads.
measure() {
    local best="" cpu="" peak=0 t u s m
    for _ in $(seq "$REPS"); do
        find "$work" -name '* (clean*' -delete -o -name '* (py)*' -delete
        rm -f "$work/.work"
        REPACK_TIME="$work/.work" /usr/bin/time -f "%e %U %S %M" -o "$work/.time" "$@" \
            >/dev/null 2>&1
        read -r t u s m <"$work/.time"
        local c
        c=$(python3 -c "print($u + $s)")
        if [ -s "$work/.work" ]; then
            read -r t c <"$work/.work"
        fi
        best=$(python3 -c "print(min($t, ${best:-$t}))")
        cpu=$(python3 -c "print(min($c, ${cpu:-$c}))")
        peak=$((m > peak ? m : peak))
    done
    echo "$best $cpu $peak"
}

ratio() { python3 -c "print('%.2f' % ($1 / max($2, 0.01)))"; }

row() {  # label, korvello figures, python figures
    read -r kt kc km <<<"$2"
    read -r pt pc pm <<<"$3"
    printf '%-16s %7.2f %7.2f %5s  %7.2f %7.2f %5s  %7.1f %7.1f %5s\n' "$1" \
        "$kt" "$pt" "$(ratio "$kt" "$pt")" "$kc" "$pc" "$(ratio "$kc" "$pc")" \
        "$(python3 -c "print($km / 1024)")" "$(python3 -c "print($pm / 1024)")" \
        "$(ratio "$km" "$pm")"
}

echo "korvello-clean vs Python zipfile re-pack (deflate level 6); best of $REPS runs"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores: wall times suffer under load"
printf '%-16s %7s %7s %5s  %7s %7s %5s  %7s %7s %5s\n' "" "wall s" "" "" "cpu s" "" "" \
    "peak MB" "" ""
printf '%-16s %7s %7s %5s  %7s %7s %5s  %7s %7s %5s\n' file korv py ratio korv py ratio \
    korv py ratio
files=("$work"/*.docx "$work"/*.xlsx "$work"/*.pptx)
for f in "${files[@]}"; do
    row "$(basename "$f")" "$(measure "$CLEAN" "$f")" "$(measure $REPACK "$f")"
done
row "all, one run" "$(measure "$CLEAN" "${files[@]}")" "$(measure $REPACK "${files[@]}")"

# Every clean copy must pass an independent reader with every CRC correct.
"$CLEAN" "${files[@]}" >/dev/null
for f in "$work"/*" (clean)".*; do
    python3 -m zipfile -t "$f" >/dev/null || { echo "BAD OUTPUT: $f" >&2; exit 1; }
done
echo "clean copies: all pass python3 -m zipfile -t"

# A bomb: a small archive with one part of BOMB_MB MiB of zeros.
python3 - "$work/bomb.docx" "$BOMB_MB" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('[Content_Types].xml', b'<Types/>')
    with z.open('word/zeros.bin', 'w', force_zip64=True) as w:
        block = bytes(1 << 20)
        for _ in range(int(sys.argv[2])):
            w.write(block)
PY
echo "bomb.docx: $(stat -c %s "$work/bomb.docx") bytes holding ${BOMB_MB} MiB"
REPS=1 row "bomb.docx" "$(REPS=1 measure "$CLEAN" "$work/bomb.docx")" \
    "$(REPS=1 measure $REPACK "$work/bomb.docx")"
