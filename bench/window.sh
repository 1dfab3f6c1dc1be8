#!/usr/bin/env bash
# Prints the window's figures (see window.py) under Xvfb with a fresh HOME. Optional
# argument: the file to drop (default: 100 MB of random bytes).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
ninja -C build korvello korvello-clean >/dev/null
cmake -S . -B build/e2e -G Ninja -DKORVELLO_WEBDRIVER=ON -DKORVELLO_TESTS=OFF >/dev/null
ninja -C build/e2e korvello >/dev/null
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache"
file="${1:+$(realpath "$1")}"
xvfb-run -a -s "-screen 0 1600x1000x24" tests/e2e/session.sh bench/window.py ${file:+"$file"}
