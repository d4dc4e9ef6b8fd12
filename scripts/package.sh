#!/usr/bin/env bash
# The packaging route: builds exactly what the .deb holds (vornitel with its embedded page, and
# vornitel-cli) in a build folder of its own, with the tests, the benchmarks and the account
# service switched off, then runs CPack there.
#   scripts/package.sh [BUILD_DIR]                    default build-package; the .deb goes there
#   scripts/package.sh --configure-only [BUILD_DIR]   only the configure step (tests/package
#                                                     checks which targets the route has)
# Extra configure options may be passed in VORNITEL_PACKAGE_CMAKE_ARGS (e.g. a compiler
# launcher such as -DCMAKE_CXX_COMPILER_LAUNCHER=ccache, or -DVORNITEL_AUTH_BASE=...).
set -euo pipefail
cd "$(dirname "$0")/.."
configure_only=0
if [ "${1:-}" = --configure-only ]; then
  configure_only=1
  shift
fi
build=${1:-build-package}

# shellcheck disable=SC2086 # the extra arguments are meant to split
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DVORNITEL_BUILD_APP=ON -DVORNITEL_BUILD_TESTS=OFF -DVORNITEL_BUILD_BENCH=OFF \
  -DVORNITEL_BUILD_ACCOUNTD=OFF ${VORNITEL_PACKAGE_CMAKE_ARGS:-} >/dev/null
if [ "$configure_only" = 1 ]; then
  exit 0
fi
cmake --build "$build" -j "$(nproc)"
(cd "$build" && cpack)
ls "$build"/vornitel_*.deb
