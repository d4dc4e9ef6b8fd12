#!/usr/bin/env bash
# Formats every C++ file under src/, tests/ and bench/ with clang-format (.clang-format at the
# root), the page files under ui/ with Prettier (from the page tests' npm tree), and the Python of
# the market simulator and its tests with black, then lints that Python with flake8
# (pyproject.toml, .flake8). A missing tool is an error, never a silent skip: scripts/setup.sh
# installs them all.
#   scripts/format.sh          rewrite the files in place
#   scripts/format.sh --check  change nothing; fail listing every file that is not formatted
set -euo pipefail
cd "$(dirname "$0")/.."

mode=write
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

clang_format=${CLANG_FORMAT:-clang-format}
prettier=tests/ui/node_modules/.bin/prettier
missing=()
for tool in "$clang_format" "$prettier" black flake8; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "format.sh: not found: ${missing[*]} (scripts/setup.sh installs them)" >&2
  exit 2
fi

# Tracked and new files alike, but never the build trees or installed node modules.
mapfile -t cpp_files < <(find src tests bench -type f \( -name '*.cpp' -o -name '*.h' \) \
  -not -path '*/node_modules/*' | sort)

failed=0
for f in "${cpp_files[@]}"; do
  if [ "$mode" = check ]; then
    # A crash of clang-format counts as a failure too, not as "formatted".
    if ! "$clang_format" --dry-run --Werror "$f" >/dev/null 2>&1; then
      echo "not formatted: $f" >&2
      failed=1
    fi
  elif ! "$clang_format" -i "$f"; then
    echo "clang-format failed on $f" >&2
    failed=1
  fi
done

shopt -s nullglob
page_files=(ui/*.js ui/*.css ui/*.html)
if [ "${#page_files[@]}" -gt 0 ]; then
  if [ "$mode" = check ]; then
    "$prettier" --check "${page_files[@]}" || failed=1
  else
    "$prettier" --write "${page_files[@]}" || failed=1
  fi
fi

python_dirs=(tools tests/sim)
if [ "$mode" = check ]; then
  black --quiet --check --diff "${python_dirs[@]}" || failed=1
else
  black --quiet "${python_dirs[@]}" || failed=1
fi
# flake8 has nothing to rewrite: what it finds fails both modes.
flake8 "${python_dirs[@]}" || failed=1

if [ "$failed" -ne 0 ] && [ "$mode" = check ]; then
  echo "format.sh: run scripts/format.sh (or cmake --build build --target format) to fix" >&2
fi
exit "$failed"
