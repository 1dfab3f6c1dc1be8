#!/usr/bin/env bash
# The OpenDocument cleaner beside the Office cleaner on one document: a text of PAGES pages
# (prose, comments and tracked changes, PHOTOS camera photos), written by
# bench/opendocument.py and saved by LibreOffice both as odt and as docx. Wall and CPU time
# of korvello-clean on each (the best of REPS runs, in turns) and peak memory, and their
# ratios (goal for the odt against the docx: at most 1.2).
# Env: PAGES (default 300), PHOTOS (default 10), REPS (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
CLEAN=build/korvello-clean
PAGES=${PAGES:-300}
PHOTOS=${PHOTOS:-10}
REPS=${REPS:-5}
[ -x "$CLEAN" ] || { echo "build $CLEAN first (ninja -C build korvello-clean)" >&2; exit 1; }
for tool in soffice convert exiftool /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/install-deps.sh)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
photos=()
for i in $(seq "$PHOTOS"); do
    convert -size 2000x1500 "plasma:fractal" -seed "$i" -quality 90 "$work/photo$i.jpg"
    exiftool -q -overwrite_original -Artist="Jane Example" -GPSLatitude=51.5 \
        -GPSLatitudeRef=N -GPSLongitude=0.12 -GPSLongitudeRef=W "$work/photo$i.jpg"
    photos+=("$work/photo$i.jpg")
done
python3 bench/opendocument.py "$work/report.fodt" "$PAGES" "${photos[@]}"
for to in odt docx; do
    soffice --headless "-env:UserInstallation=file://$work/lo" --convert-to "$to" \
        --outdir "$work" "$work/report.fodt" >/dev/null 2>&1
done
pages=$(unzip -p "$work/report.odt" meta.xml | grep -o 'meta:page-count="[0-9]*"' || true)
echo "document: $pages, $PHOTOS photos; odt $(stat -c %s "$work/report.odt") bytes," \
    "docx $(stat -c %s "$work/report.docx") bytes"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# one FILE: "wall_s cpu_s peak_kb" of one korvello-clean run
once() {
    find "$work" -name '* (clean*' -delete
    /usr/bin/time -f "%e %U %S %M" -o "$work/.time" "$CLEAN" "$1" >/dev/null 2>&1
    read -r t u s m <"$work/.time"
    echo "$t $(python3 -c "print($u + $s)") $m"
}

best() { python3 -c "import sys; print(min(float(x) for x in sys.argv[1:]))" "$@"; }
declare -A wall cpu peak
for _ in $(seq "$REPS"); do
    for f in odt docx; do
        read -r t c m <<<"$(once "$work/report.$f")"
        wall[$f]="${wall[$f]:-} $t"
        cpu[$f]="${cpu[$f]:-} $c"
        peak[$f]=$(( m > ${peak[$f]:-0} ? m : ${peak[$f]:-0} ))
    done
done
printf '%-6s %8s %8s %8s\n' "" "wall s" "cpu s" "peak MB"
for f in odt docx; do
    # shellcheck disable=SC2086
    printf '%-6s %8.3f %8.3f %8.1f\n' "$f" "$(best ${wall[$f]})" "$(best ${cpu[$f]})" \
        "$(python3 -c "print(${peak[$f]} / 1024)")"
done
# shellcheck disable=SC2086
python3 - "$(best ${wall[odt]})" "$(best ${wall[docx]})" "$(best ${cpu[odt]})" \
    "$(best ${cpu[docx]})" "${peak[odt]}" "${peak[docx]}" <<'PY'
import sys
w1, w2, c1, c2, p1, p2 = map(float, sys.argv[1:])
print("odt / docx: wall %.2f, cpu %.2f, peak %.2f (goal: at most 1.2)"
      % (w1 / max(w2, 0.001), c1 / max(c2, 0.001), p1 / max(p2, 1)))
PY
"$CLEAN" "$work/report.odt" "$work/report.docx"
