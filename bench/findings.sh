#!/usr/bin/env bash
# What findings and the check of each copy cost: build/korvello-clean beside the cleaner of
# today's main (BASE, a korvello-clean built without them), the two taking turns on each
# file of a corpus made here (phone-sized photos, a PNG, Office documents with a photo in
# them, a PDF of one, phone videos), one file per process. Prints each file's median wall time over
# RUNS runs for both and their ratio, then each family's median ratio (goal: at most 1.10).
# Usage: BASE=/path/to/main/build/korvello-clean [CLEAN=...] bench/findings.sh [RUNS] [CORPUS-DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-7}
BASE=${BASE:-/work/main/build/korvello-clean}
CLEAN=${CLEAN:-$PWD/build/korvello-clean}
[ -x "$CLEAN" ] || { echo "build korvello-clean first (ninja -C build korvello-clean)" >&2; exit 1; }
[ -x "$BASE" ] || { echo "BASE=$BASE is no korvello-clean: build main's first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
corpus=${2:-$work/corpus}

# The corpus, when none is given: what a phone, an office and a scanner make.
make_corpus() {
    mkdir -p "$corpus"
    local tags=(-q -overwrite_original -Make=Apple "-Model=iPhone 14 Pro" -Software=17.1
        -GPSLatitude=51.50135 -GPSLatitudeRef=N -GPSLongitude=0.14189 -GPSLongitudeRef=W
        "-DateTimeOriginal=2024:05:11 14:32:10" "-Artist=Jane Doe" "-XMP-dc:Creator=Jane Doe"
        -SerialNumber=C39XK2 -IPTC:City=London)
    for size in 4032x3024 2000x1500 1000x750; do
        convert -size "$size" plasma:fractal -quality 92 "$corpus/photo-$size.jpg"
        exiftool "${tags[@]}" "$corpus/photo-$size.jpg"
    done
    convert -size 1600x1200 plasma:fractal -set comment "Jane's screenshot" "$corpus/shot.png"
    /usr/bin/python3 - "$corpus" <<'PY'
import sys, docx, openpyxl
from docx.shared import Inches
d = sys.argv[1]
doc = docx.Document()
for i in range(40):
    doc.add_paragraph("A paragraph of the quarterly report, line %d." % i)
doc.add_picture(d + "/photo-1000x750.jpg", width=Inches(4))
doc.core_properties.author = "Jane Doe"
doc.core_properties.last_modified_by = "John Roe"
doc.save(d + "/report.docx")
wb = openpyxl.Workbook()
ws = wb.active
for r in range(1, 2001):
    ws.append([r, "item %d" % r, r * 1.5])
wb.properties.creator = "Jane Doe"
wb.save(d + "/sheet.xlsx")
PY
    soffice --headless --convert-to pdf --outdir "$work" "$corpus/report.docx" >/dev/null 2>&1
    mv "$work/report.pdf" "$corpus/report.pdf"
    exiftool -q -overwrite_original "-Author=Jane Doe" "-Creator=Writer" "$corpus/report.pdf"
    ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=8 \
        -f lavfi -i sine=duration=8 -c:v libx264 -preset ultrafast -c:a aac -shortest \
        -movflags use_metadata_tags \
        -metadata com.apple.quicktime.location.ISO6709=+51.5013-000.1419+035.000/ \
        -metadata com.apple.quicktime.make=Apple -metadata "com.apple.quicktime.model=iPhone 14 Pro" \
        -metadata creation_time=2024-05-11T14:32:10Z "$corpus/clip.mov"
    ffmpeg -nostdin -v error -y -i "$corpus/clip.mov" -c copy -metadata title=Holiday \
        -metadata artist="Jane Doe" "$corpus/clip.mp4"
}
[ -d "$corpus" ] || make_corpus

family() {
    case "${1,,}" in
    *.jpg | *.jpeg | *.png | *.webp | *.tif | *.tiff | *.heic | *.gif) echo image ;;
    *.pdf) echo pdf ;;
    *.docx | *.xlsx | *.pptx) echo office ;;
    *) echo video ;;
    esac
}

# Wall seconds of one clean of $2 by $1, its copy removed after.
once() {
    local out
    out=$(python3 - "$1" "$2" <<'PY'
import subprocess, sys, time
start = time.perf_counter()
subprocess.run([sys.argv[1], "--json", sys.argv[2]], stdout=subprocess.DEVNULL, check=True)
print(f"{time.perf_counter() - start:.4f}")
PY
)
    find "$(dirname "$2")" -name '* (clean*' -delete
    echo "$out"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "uptime: $(uptime)"
printf '%-22s %-7s %9s %9s %7s\n' file family base new ratio
: >"$work/ratios"
for f in "$corpus"/*; do
    [ -f "$f" ] || continue
    : >"$work/base" && : >"$work/new"
    once "$CLEAN" "$f" >/dev/null  # warm the page cache and the tools
    for _ in $(seq "$RUNS"); do
        once "$BASE" "$f" >>"$work/base"
        once "$CLEAN" "$f" >>"$work/new"
    done
    b=$(median <"$work/base") n=$(median <"$work/new")
    r=$(awk -v n="$n" -v b="$b" 'BEGIN { printf "%.3f", n / b }')
    fam=$(family "$f")
    echo "$fam $r" >>"$work/ratios"
    printf '%-22s %-7s %9.4f %9.4f %7s\n' "$(basename "$f")" "$fam" "$b" "$n" "$r"
done
echo
echo "median ratio per family (goal: at most 1.10)"
for fam in image office pdf video; do
    m=$(awk -v f="$fam" '$1 == f { print $2 }' "$work/ratios" | median)
    [ -n "$m" ] && printf '%-7s %s\n' "$fam" "$m"
done
