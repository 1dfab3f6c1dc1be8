#!/usr/bin/env bash
# fuzz/campaign.sh HOURS TARGET...: the long runs, one target after another, each until
# ten million executions (CAMPAIGN_RUNS, to resume one cut short) or HOURS, whichever
# comes first. Run one per core; each appends the figures libFuzzer prints to
# build/fuzz/campaign.txt. Two runs of one target share its corpus; give the second
# FUZZ_LANE=.2 so their logs and findings stay apart.
set -euo pipefail
cd "$(dirname "$0")/.."
hours=$1
shift
mkdir -p build/fuzz
for t in "$@"; do
    {
        echo "== $(date -u +%FT%TZ) $t"
        FUZZ_MAX_SECONDS=$(awk "BEGIN { print int($hours * 3600) }") \
            nice -n 10 fuzz/run.sh --runs "${CAMPAIGN_RUNS:-10000000}" "$t" 2>&1 | grep -v '^ninja:' || true
    } >>build/fuzz/campaign.txt
done
