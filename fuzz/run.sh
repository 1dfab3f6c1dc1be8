#!/usr/bin/env bash
# fuzz/run.sh SECONDS [TARGET...]: builds the fuzz targets with clang (ASan, UBSan,
# libFuzzer) in build/fuzz and runs each for SECONDS on its saved regression inputs plus
# a fresh seed corpus made from the test fixtures. New findings land in
# build/fuzz/findings/<target>/; the regression inputs live in fuzz/regressions/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
    targets=(fuzz_image fuzz_office fuzz_video fuzz_dispatch fuzz_probe fuzz_dataurl)
fi

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKORVELLO_FUZZ=ON -DKORVELLO_SANITIZE=ON -DKORVELLO_APP=OFF -DKORVELLO_TESTS=OFF >/dev/null
ninja -C build/fuzz "${targets[@]}"

# Seeds come from the test fixtures, made afresh by the ordinary build's seed writer.
cmake -S . -B build -G Ninja >/dev/null
ninja -C build korvello_seeds >/dev/null
seeds=build/fuzz/seeds
rm -rf "$seeds"
build/tests/korvello_seeds "$seeds"

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export LSAN_OPTIONS=suppressions=$PWD/fuzz/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for t in "${targets[@]}"; do
    corpus=build/fuzz/corpus/$t
    findings=build/fuzz/findings/$t
    mkdir -p "$corpus" "$findings" "fuzz/regressions/$t" "$seeds/$t"
    echo "== $t: ${seconds}s"
    set +e
    build/fuzz/fuzz/$t -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=1048576 -artifact_prefix="$findings/" -print_final_stats=1 \
        "$corpus" "fuzz/regressions/$t" "$seeds/$t" >"$findings.log" 2>&1
    rc=$?
    set -e
    grep -E '^(stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)|SUMMARY)' "$findings.log" || true
    echo "corpus: $(ls "$corpus" | wc -l) inputs"
    if [ "$rc" -ne 0 ] || [ -n "$(ls -A "$findings")" ]; then
        tail -n 40 "$findings.log" >&2
        echo "$t: findings in $findings" >&2
        exit 1
    fi
done
