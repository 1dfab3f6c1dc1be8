#!/usr/bin/env bash
# fuzz/run.sh SECONDS|--runs N [TARGET...]: builds the fuzz targets with clang (ASan,
# UBSan, libFuzzer) in build/fuzz and runs each for SECONDS, or for N executions, on its
# saved regression inputs plus a fresh seed corpus made from the test fixtures and the
# corpus of earlier runs. New findings land in build/fuzz/findings/<target>/; the
# regression inputs live in fuzz/regressions/<target>/ and run in the ordinary tests.
# FUZZ_SEED fixes libFuzzer's seed.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --runs ]; then
    limit=(-runs="$2" ${FUZZ_MAX_SECONDS:+-max_total_time=$FUZZ_MAX_SECONDS})
    shift 2
else
    limit=(-max_total_time="${1:-30}")
    shift || true
fi
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
    mapfile -t targets < <(grep -o 'Target{"fuzz_[a-z_]*"' fuzz/targets.h | cut -d'"' -f2)
fi

cmake --preset fuzz >/dev/null
ninja -C build/fuzz "${targets[@]}"

# Seeds come from the test fixtures, made afresh by the ordinary build's seed writer.
cmake --preset default >/dev/null
ninja -C build korvello_seeds >/dev/null
mkdir -p build/fuzz
seeds=$(mktemp -d build/fuzz/seeds.XXXXXX)  # one per run, so runs can overlap
trap 'rm -rf "$seeds"' EXIT
build/tests/korvello_seeds "$seeds"

# Debian's libraries have no frame pointers: the fast unwinder records a garbage stack for
# each of their allocations, and ASan's stack store grows until runs crawl. A finding is
# replayed without this to see where its memory came from.
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:malloc_context_size=0
export LSAN_OPTIONS=suppressions=$PWD/fuzz/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for t in "${targets[@]}"; do
    corpus=build/fuzz/corpus/$t
    findings=build/fuzz/findings/$t${FUZZ_LANE:-}
    mkdir -p "$corpus" "$findings" "fuzz/regressions/$t" "$seeds/$t"
    echo "== $t: ${limit[*]}"
    set +e
    # Slow inputs are picked less often, so the executions go where they are cheap.
    build/fuzz/fuzz/$t "${limit[@]}" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
        -entropic_scale_per_exec_time=1 ${FUZZ_SEED:+-seed=$FUZZ_SEED} -artifact_prefix="$findings/" -print_final_stats=1 \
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
