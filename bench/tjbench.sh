# Sourced by the JPEG benchmarks: libjpeg-turbo's in-memory limit, from tjbench.

# tjbench_seconds SCRATCH FILE: tjbench's decode of FILE plus its encode of the pixels at
# quality 95, 4:2:0, in seconds (tjbench reports frames per second). The decoded pixels
# stay in SCRATCH meanwhile.
tjbench_seconds() {
    local ppm=$1/tjbench-in.ppm dec enc
    djpeg "$2" >"$ppm"
    dec=$(tjbench "$2" -benchtime 1 -warmup 0.5 -nowrite 2>/dev/null | awk '/Decompress/ {print $5; exit}')
    enc=$(tjbench "$ppm" 95 -subsamp 420 -componly -benchtime 1 -warmup 0.5 -nowrite 2>/dev/null |
        awk '/Compress/ {print $5; exit}')
    rm -f "$ppm"
    echo "1 / $dec + 1 / $enc" | bc -l
}

# tjbench_total SCRATCH FILE...: prints "TOTAL FIRST": the seconds of every file summed, and
# those of the first file alone.
tjbench_total() {
    local scratch=$1 total=0 first="" t
    shift
    for f in "$@"; do
        t=$(tjbench_seconds "$scratch" "$f")
        total=$(echo "$total + $t" | bc -l)
        first=${first:-$t}
    done
    echo "$total $first"
}
