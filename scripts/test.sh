#!/usr/bin/env bash
# From a fresh clone: installs what is missing, builds, and runs every test: the suite in
# the normal build, again under AddressSanitizer and UndefinedBehaviorSanitizer, the offline
# check, the window tests under Xvfb, the Debian package and its checks, and brief fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# The code is laid out as .clang-format says (hand-laid tables sit between clang-format off/on).
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

scripts/build.sh -DKORVELLO_WERROR=ON
ctest --test-dir build --output-on-failure -j"$(nproc)"

cmake --preset asan >/dev/null
ninja -C build/asan korvello_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure -j"$(nproc)"

tests/system/no_network.sh
tests/e2e/run.sh
tests/package/run.sh
fuzz/run-ci.sh
echo "All tests passed."
