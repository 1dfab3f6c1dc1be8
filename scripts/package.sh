#!/usr/bin/env bash
# From a fresh clone: installs what is missing, makes a release build in build/package and
# packs it with CPack into build/package/korvello_<version>_<arch>.deb, whose path it prints.
# Install it with: sudo apt install ./build/package/korvello_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
rm -f build/package/korvello_*.deb
cmake --preset package "$@" >/dev/null
ninja -C build/package >/dev/null
(cd build/package && cpack -G DEB >/dev/null)
ls "$PWD"/build/package/korvello_*.deb
