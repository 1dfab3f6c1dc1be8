#!/usr/bin/env bash
# Inside the X session: a window manager (it enforces size hints, as a desktop does) and a
# private session bus, then the end-to-end checks (or the Python script given, with its
# arguments).
set -euo pipefail
wm=""
if command -v openbox >/dev/null; then
    openbox --sm-disable >/dev/null 2>&1 &
    wm=$!
    sleep 1
fi
status=0
if [ "$#" -eq 0 ]; then
    set -- "$(dirname "$0")/e2e.py"
fi
dbus-run-session -- /usr/bin/python3 "$@" || status=$?
if [ -n "$wm" ]; then
    kill "$wm" 2>/dev/null || true
fi
exit "$status"
