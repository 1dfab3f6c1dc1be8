#!/usr/bin/env bash
# Configures and builds build/ (the app and the command-line cleaner).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja "$@" >/dev/null
ninja -C build
