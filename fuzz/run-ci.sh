#!/usr/bin/env bash
# The brief fuzz runs of every test run.
exec "$(dirname "$0")/run.sh" "${FUZZ_SECONDS:-20}"
