#!/usr/bin/env bash
# Installs everything Vornitel needs to build, run and test on Debian 12 (run as root).
# Safe to run again: it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # build, and the formatters of the C++ sources and of the simulator's Python (format.sh)
  build-essential cmake pkg-config git ca-certificates clang-format black flake8
  # native dependencies
  libcurl4-openssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev zlib1g-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # the account service vornitel-accountd
  libcpp-httplib-dev libqrencode-dev libcairo2-dev libfontconfig-dev libexpat1-dev libsqlite3-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev openssl libssl-dev python3
  # QR decoder that checks the account service's QR images
  zbar-tools
  # page tests in a real browser (Node.js itself is handled below)
  chromium
  # desktop tests under a virtual display
  xvfb webkit2gtk-driver xauth
  # the desktop tests run in a private network namespace with only loopback up
  iproute2 util-linux
  # runtime of the app: fonts for Chinese text and emoji, audio sink for alert tones
  fonts-noto-cjk fonts-noto-color-emoji gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad dbus-x11
  # the .deb: CPack finds the programs with file, their library dependencies with dpkg-shlibdeps
  file dpkg-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# This kind of machine may ship a Node.js build that bundles npm; Debian's npm would conflict.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's third-party code (the chart library), pinned in ui/package.json and embedded by the
# app build.
if [ -f ui/package-lock.json ] &&
  [ ! ui/node_modules/.package-lock.json -nt ui/package-lock.json ]; then
  (cd ui && npm ci --no-audit --no-fund --loglevel=error)
fi

# playwright-core drives Debian's chromium in the page tests (never its own browser download);
# Prettier from the same tree formats the page. Installed again whenever the lock file is newer
# than what npm last installed, so a machine that kept an older tree picks up new packages.
if [ -f tests/ui/package-lock.json ] &&
  [ ! tests/ui/node_modules/.package-lock.json -nt tests/ui/package-lock.json ]; then
  (cd tests/ui && npm ci --no-audit --no-fund --loglevel=error)
fi
