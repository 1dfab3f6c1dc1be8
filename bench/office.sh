#!/usr/bin/env bash
# The Office cleaner beside a plain Python re-pack of the same files (docProps/ dropped,
# the two package parts edited, every other part deflated anew at level 6): wall time
# and peak memory of each, per file, for the whole corpus in one run, and for a ZIP bomb.
# Usage: bench/office.sh [DIR]   (DIR defaults to /work/corpus/office)
# Then the time of a docx of camera photos beside the photos alone.
# Env: REPS (runs per figure, best time kept; default 3), BOMB_MB (default 1024), PHOTOS
# (default 20).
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
if [ -d "$CORPUS" ]; then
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
else
    echo "no corpus at $CORPUS: its rows are left out"
fi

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

# A docx of PHOTOS camera photos (12 MP, EXIF and GPS) beside the same photos cleaned
# alone, both in one korvello-clean call on the process's pool: the document may take
# at most 1.15 times as long.
PHOTOS=${PHOTOS:-20}
photos="$work/photos"
mkdir -p "$photos"
convert -size 4000x3000 plasma:fractal -seed 7 -quality 92 "$photos/p00.jpg"
exiftool -q -overwrite_original -Make=Korvello -Model=Bench -SerialNumber=12345 \
    -Artist="Jane Example" -GPSLatitude=52.37 -GPSLatitudeRef=N -GPSLongitude=4.89 \
    -GPSLongitudeRef=E "$photos/p00.jpg"
for i in $(seq 1 $((PHOTOS - 1))); do cp "$photos/p00.jpg" "$photos/p$(printf %02d "$i").jpg"; done
python3 - "$work/photos.docx" "$photos" <<'PY'
import os, sys, zipfile
names = sorted(os.listdir(sys.argv[2]))
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:  # Word deflates media too
    z.writestr('[Content_Types].xml', '<Types xmlns="http://schemas.openxmlformats.org/'
               'package/2006/content-types"><Default Extension="jpeg" ContentType="image/jpeg"/>'
               '</Types>')
    z.writestr('word/document.xml', '<w:document xmlns:w="http://schemas.openxmlformats.org/'
               'wordprocessingml/2006/main"><w:body/></w:document>')
    for i, n in enumerate(names):
        z.write(os.path.join(sys.argv[2], n), 'word/media/image%d.jpeg' % (i + 1))
PY
echo "photos.docx: $PHOTOS photos of $(stat -c %s "$photos/p00.jpg") bytes"
best() {  # best wall seconds of REPS runs of CMD
    local b=""
    for _ in $(seq "$REPS"); do
        find "$work" -name '* (clean*' -delete
        /usr/bin/time -f "%e" -o "$work/.time" "$@" >/dev/null 2>&1
        b=$(python3 -c "print(min($(cat "$work/.time"), ${b:-1e9}))")
    done
    echo "$b"
}
doc_s=$(best "$CLEAN" "$work/photos.docx")
alone_s=$(best "$CLEAN" "$photos"/*.jpg)
echo "photos.docx ${doc_s}s, the photos alone ${alone_s}s: ratio $(ratio "$doc_s" "$alone_s") (target <= 1.15)"
