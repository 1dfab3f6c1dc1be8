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
CACHE=${TMPDIR:-/tmp}/korvello-bench
mkdir -p "$CACHE"
[ -s "$BUILD/src/libengine.a" ] || ninja -C "$BUILD" engine
LIBS=$(pkg-config --libs libjpeg libpng libtiff-4 libwebp libwebpmux libwebpdemux libheif libavif \
    lcms2 libqpdf libzip zlib)
g++ -O2 -std=c++20 -I"$ROOT/src" "$HERE/colour_engine.cpp" \
    "$BUILD/src/libengine.a" "$BUILD/src/libsupport.a" $LIBS -lgif -lpthread -o "$CACHE/colour-engine"
"$CACHE/colour-engine" "$PHOTO" "$ROUNDS"
