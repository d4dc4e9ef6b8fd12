#!/usr/bin/env bash
# Runs the page tests in Debian's chromium (driven by playwright-core from npm; no browser
# download). Each test serves ui/ itself on 127.0.0.1 and stands in for the desktop shell.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
# One test runs the account service of the build in ../../build (VORNITEL_ACCOUNTD: another one).
if [ -z "${VORNITEL_ACCOUNTD:-}" ] && [ -f ../../build/CMakeCache.txt ]; then
  cmake --build ../../build -j "$(nproc)" --target vornitel-accountd >/dev/null
fi
# One file at a time: the machine's cores are shared and each file starts its own browser.
exec node --test --test-concurrency=1 ./*.test.mjs
