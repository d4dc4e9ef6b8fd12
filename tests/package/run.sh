#!/usr/bin/env bash
# Builds the .deb with CPack and checks what a user installs: both programs in /usr/bin, the
# launcher and icon, the package's name and version, and that the packaged (stripped) programs
# answer --version with the project version and vornitel-cli --help with its usage. Uses
# ./build (made by scripts/test.sh); VORNITEL_PACKAGE_BUILD chooses another build folder.
# Also checks that the packaging route (scripts/package.sh) configures only what the package
# holds: its build folder knows no test, benchmark or account-service target.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${VORNITEL_PACKAGE_BUILD:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# cpack installs from the build folder, which first brings every target of it up to date;
# after scripts/test.sh has built it this takes seconds.
cmake --build "$build" -j "$(nproc)"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
check() { # what, expected, actual
  if [ "$2" == "$3" ]; then
    echo "ok: $1"
  else
    echo "FAIL: $1: expected '$2', got '$3'"
    failures=$((failures + 1))
  fi
}

cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  exit 1
}
deb="$work/vornitel_${version}_${arch}.deb"
check "package file name" "$deb" "$(ls "$work"/*.deb)"
check "package name" "vornitel" "$(dpkg-deb -f "$deb" Package)"
check "package version" "$version" "$(dpkg-deb -f "$deb" Version)"
# Found by dpkg-shlibdeps from what the programs link: libcrypto signs the push messages.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libssl3 libcurl4 libwebkit2gtk-4.1-0; do
  check "depends on $lib" "$lib" "$(grep -o "\b$lib\b" <<<"$depends" | head -n 1)"
done

# Paths and modes as dpkg-deb lists them ("-rwxr-xr-x root/root 123 2026-... ./usr/bin/x").
listing=$(dpkg-deb -c "$deb" | awk '{print $1, $6}')
mode_of() { awk -v f="$1" '$2 == f {print $1}' <<<"$listing"; }
for file in ./usr/bin/vornitel ./usr/bin/vornitel-cli; do
  check "$file installed, executable" "-rwxr-xr-x" "$(mode_of "$file")"
done
for file in ./usr/share/applications/io.vornitel.Vornitel.desktop \
  ./usr/share/icons/hicolor/128x128/apps/io.vornitel.Vornitel.png; do
  check "$file installed" "-rw-r--r--" "$(mode_of "$file")"
done

# The programs as the package holds them.
dpkg-deb -x "$deb" "$work/root"
bin="$work/root/usr/bin"
check "vornitel --version" "vornitel $version" "$("$bin/vornitel" --version)"
check "vornitel-cli --version" "vornitel-cli $version" "$("$bin/vornitel-cli" --version)"
help_status=0
help=$("$bin/vornitel-cli" --help) || help_status=$?
check "vornitel-cli --help status" "0" "$help_status"
check "vornitel-cli --help usage" "usage: vornitel-cli COMMAND [ARGS_JSON]" "$(head -n 1 <<<"$help")"

# The packaging route: configured only (building it takes the minutes the route saves).
scripts/package.sh --configure-only "$work/route" >/dev/null
targets=$(cmake --build "$work/route" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p' | sort)
for t in vornitel vornitel-cli package; do
  check "packaging route has $t" "$t" "$(grep -x -- "$t" <<<"$targets" || true)"
done
for t in vornitel_tests vornitel_shell_tests vornitel_bench vornitel-accountd \
  vornitel_accountd_tests; do
  check "packaging route leaves out $t" "" "$(grep -x -- "$t" <<<"$targets" || true)"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures packaging check(s) failed"
  exit 1
fi
echo "packaging: all checks passed"
