#!/usr/bin/env bash
# Tests of the real desktop app under Xvfb through WebKitWebDriver (see test_shell.py). The
# shell's toolkit-free parts have unit tests in ctest (vornitel_shell_tests). Uses the app in
# ./build (made by scripts/test.sh); VORNITEL_SHELL_BUILD chooses another build folder.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${VORNITEL_SHELL_BUILD:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target vornitel
artifacts=tests/artifacts
mkdir -p "$artifacts"

# A private network namespace with only loopback: whatever the page tries, nothing leaves the
# machine (the refusal test needs this, as its page falls back to the compiled-in address).
if unshare -n true 2>/dev/null && command -v ip >/dev/null; then
  exec unshare -n -- sh -c 'ip link set lo up && VORNITEL_SHELL_NETNS=1 exec python3 "$@"' sh \
    tests/shell/test_shell.py "$build/vornitel" "$artifacts"
fi
echo "note: no private network namespace available (unshare -n); running without one"
exec python3 tests/shell/test_shell.py "$build/vornitel" "$artifacts"
