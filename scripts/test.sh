#!/usr/bin/env bash
# Checks the formatting, builds Vornitel and runs every test suite: native (plain,
# AddressSanitizer+UBSan, and the shared-store tests under ThreadSanitizer), the page in
# chromium, the desktop app under Xvfb, the .deb package, and the end-to-end run against the
# simulated market.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

echo "== format check"
./scripts/format.sh --check

JOBS=$(nproc)
build() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

echo "== native tests"
build build
ctest --test-dir build --output-on-failure -j "$JOBS"

echo "== native tests under AddressSanitizer and UndefinedBehaviorSanitizer"
build build-asan -DVORNITEL_SANITIZE=address,undefined -DVORNITEL_BUILD_APP=OFF -DVORNITEL_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j "$JOBS"

echo "== shared-store tests under ThreadSanitizer"
build build-tsan -DVORNITEL_SANITIZE=thread -DVORNITEL_BUILD_APP=OFF -DVORNITEL_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1 ./build-tsan/vornitel_tests --gtest_filter='*Concurrency*:*concurrency*'

for suite in tests/ui/run.sh tests/shell/run.sh tests/package/run.sh tests/e2e/run.sh; do
  if [ -x "$suite" ]; then
    echo "== $suite"
    "$suite"
  fi
done
echo "== all tests passed"
