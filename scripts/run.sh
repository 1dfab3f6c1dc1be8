#!/usr/bin/env bash
# From a fresh clone: installs what is missing, builds, and starts Korvello.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
exec build/korvello
