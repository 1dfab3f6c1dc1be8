#!/usr/bin/env bash
# Window tests under Xvfb: the page's behaviour in a WebKitGTK view with a stand-in bridge,
# then the real application end to end (a build that WebKitWebDriver may drive). Everything
# runs with a fresh HOME, so the real Downloads folder and storage are never touched.
# Screenshots of each state, and of the window in other languages, go to build/e2e-shots/.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset e2e >/dev/null
# The page tests take each language's catalogue as the window would hand it over.
ninja -C build/e2e korvello korvello_page_language translations pseudo_catalogue >/dev/null
# The footer shows the version the build was made with.
KORVELLO_VERSION=$(sed -n 's/.*VERSION{"\(.*\)"};/\1/p' build/e2e/src/generated/app/version.h)
export KORVELLO_VERSION

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.config" "$home/.local/share" "$home/.cache"
rm -rf build/e2e-shots
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache"
unset XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS

xvfb-run -a -s "-screen 0 1600x1000x24" \
    /usr/bin/python3 tests/page/run.py build/e2e/src/page.html tests/page/page_tests.js
xvfb-run -a -s "-screen 0 1600x1000x24" tests/e2e/session.sh
# The window in German, Arabic, Japanese and Hindi, light and dark, and the dialog in German.
xvfb-run -a -s "-screen 0 1280x900x24" tests/e2e/session.sh tests/e2e/languages.py
