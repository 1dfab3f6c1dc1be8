#!/usr/bin/env bash
# Colour conversion's cost beside the plain re-encode, for a 12 MP camera JPEG of the corpus.
# Usage: bench/colour.sh [photo.jpg] [rounds]     (goal: the converted cases within 15%)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$HERE/..
BUILD=${BUILD:-$ROOT/build}
CORPUS=${CORPUS:-/work/corpus}
PHOTO=${1:-$CORPUS/jpeg/photo-01.jpg}
ROUNDS=${2:-5}
ninja -C "$BUILD" bench_colour >/dev/null
"$BUILD/bench/bench_colour" "$PHOTO" "$ROUNDS"
