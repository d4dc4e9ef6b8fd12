#!/usr/bin/env bash
# Alert-quality benchmark (bench/alert_quality.mjs) with the binaries it compares built first.
#
#   bench/alert_quality.sh [--old] [--old-commit REV] [-- OPTIONS OF alert_quality.mjs]
#
# Builds vornitel-cli of this tree in ${VORNITEL_BUILD_DIR:-build}. With --old it also builds
# vornitel-cli of REV (default 4c2c629, the code before alerts were limited to the newest
# minutes and to one per event) from a temporary git worktree into
# BUILD/alert-quality-REV/, once, and passes it as --old-cli. Only the vornitel-cli target is
# built. Everything after -- goes to the Node script (--stocks, --days, --seed, --rule, --json).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${VORNITEL_BUILD_DIR:-build}
OLD=0
OLD_COMMIT=4c2c629
while [ $# -gt 0 ]; do
  case $1 in
    --old) OLD=1 ;;
    --old-commit) OLD=1; OLD_COMMIT=${2:?--old-commit needs a revision}; shift ;;
    --) shift; break ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "alert_quality.sh: unknown argument $1 (options of the Node script go after --)" >&2; exit 2 ;;
  esac
  shift
done

CMAKE_ARGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNITEL_BUILD_APP=OFF -DVORNITEL_BUILD_TESTS=OFF
            -DVORNITEL_BUILD_BENCH=OFF)
if command -v ccache >/dev/null; then
  CMAKE_ARGS+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
JOBS=$(nproc)

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" "${CMAKE_ARGS[@]}" >/dev/null
fi
cmake --build "$BUILD" -j "$JOBS" --target vornitel-cli >/dev/null
ARGS=(--cli "$ROOT/$BUILD/vornitel-cli")

if [ "$OLD" = 1 ]; then
  REV=$(git rev-parse --short "$OLD_COMMIT^{commit}")
  OLD_BUILD=$ROOT/$BUILD/alert-quality-$REV
  if [ ! -x "$OLD_BUILD/vornitel-cli" ]; then
    SRC=$(mktemp -d "${TMPDIR:-/tmp}/vornitel-old.XXXXXX")
    trap 'git worktree remove --force "$SRC" >/dev/null 2>&1 || true; rm -rf "$SRC"' EXIT
    git worktree add --detach "$SRC" "$REV" >/dev/null 2>&1
    echo "alert_quality.sh: building vornitel-cli of $REV" >&2
    cmake -S "$SRC" -B "$OLD_BUILD" "${CMAKE_ARGS[@]}" >/dev/null
    cmake --build "$OLD_BUILD" -j "$JOBS" --target vornitel-cli >/dev/null
  fi
  ARGS+=(--old-cli "$OLD_BUILD/vornitel-cli")
fi

node bench/alert_quality.mjs "${ARGS[@]}" "$@"
