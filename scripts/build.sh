#!/usr/bin/env bash
# Configures and builds build/ (the app and the command-line cleaner).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default "$@" >/dev/null
ninja -C build
