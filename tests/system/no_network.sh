#!/usr/bin/env bash
# Cleaning never touches the network: one file of every family is cleaned inside an empty
# network namespace, and a system-call trace shows no Internet socket, from the cleaner
# or from the tools it runs.
set -euo pipefail
cd "$(dirname "$0")/../.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build/tests/korvello_seeds "$work/seeds" >/dev/null
files=()
for family in image pdf office video; do
    first=$(find "$work/seeds/fuzz_$family" -type f | sort | head -n 1)
    [ -n "$first" ] || { echo "no $family sample" >&2; exit 1; }
    cp "$first" "$work/sample-$family.${first##*.}"
    files+=("$work/sample-$family.${first##*.}")
done

netns=(unshare -n)
if ! unshare -n true 2>/dev/null; then
    netns=(unshare -r -n)  # without root, inside a user namespace of our own
fi
"${netns[@]}" build/korvello-clean "${files[@]}" >"$work/offline.txt" || {
    echo "cleaning failed without a network:" >&2
    cat "$work/offline.txt" >&2
    exit 1
}

rm -f "$work"/*"(clean"*
strace -f -qq -e trace=socket,connect -o "$work/trace" build/korvello-clean "${files[@]}" >/dev/null
if grep -E 'AF_INET6?\b' "$work/trace"; then
    echo "an Internet socket was opened while cleaning" >&2
    exit 1
fi
echo "no-network: ${#files[@]} families cleaned offline, no Internet socket opened"
