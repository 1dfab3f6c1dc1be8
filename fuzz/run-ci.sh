#!/usr/bin/env bash
# The brief fuzz runs of every test run. A fixed seed makes a red run one that can be
# replayed; finding new inputs is the campaigns' work (fuzz/campaign.sh).
FUZZ_SEED=${FUZZ_SEED:-1} exec "$(dirname "$0")/run.sh" "${FUZZ_SECONDS:-20}"
