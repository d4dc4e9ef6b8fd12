#!/usr/bin/env bash
# End-to-end tests against the simulated market (tools/market_sim) and the account service
# vornitel-accountd, all on 127.0.0.1: the simulator's own tests, the native half through
# vornitel-cli, and the real desktop app under Xvfb through WebKitWebDriver (test_app.py). Uses
# the build in ./build (made by scripts/test.sh); VORNITEL_E2E_BUILD chooses another build folder.
# Screenshots go to tests/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${VORNITEL_E2E_BUILD:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target vornitel vornitel-cli vornitel-accountd
artifacts=tests/artifacts
mkdir -p "$artifacts"

echo "-- market simulator"
python3 -m unittest discover -s tests/sim

# A private network namespace with only loopback, when the machine allows one: whatever the
# app tries, nothing reaches the real quote or account services.
run() {
  if command -v ip >/dev/null && unshare -n true 2>/dev/null; then
    unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
  else
    "$@"
  fi
}

echo "-- native half against the simulated market"
run python3 tests/e2e/test_cli.py "$build/vornitel-cli"

# The whole user's day in the real window (test_app.py). VORNITEL_E2E_APP=0 skips it.
if [ "${VORNITEL_E2E_APP:-1}" = 1 ]; then
  echo "-- desktop app against the simulated market"
  run python3 tests/e2e/test_app.py "$build/vornitel" "$artifacts"
else
  echo "-- desktop app against the simulated market: skipped (VORNITEL_E2E_APP=0)"
fi
