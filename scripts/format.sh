#!/usr/bin/env bash
# Formats every C++ file under src/, tests/ and bench/ with clang-format (.clang-format at the
# root) and, when the page tests' npm tree has Prettier, the page files under ui/.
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
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "format.sh: $clang_format not found (scripts/setup.sh installs it)" >&2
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

prettier=tests/ui/node_modules/.bin/prettier
if [ -x "$prettier" ]; then
  shopt -s nullglob
  page_files=(ui/*.js ui/*.css ui/*.html)
  if [ "${#page_files[@]}" -gt 0 ]; then
    if [ "$mode" = check ]; then
      "$prettier" --check "${page_files[@]}" || failed=1
    else
      "$prettier" --write "${page_files[@]}" || failed=1
    fi
  fi
else
  echo "format.sh: $prettier not installed, page files skipped" >&2
fi

if [ "$failed" -ne 0 ] && [ "$mode" = check ]; then
  echo "format.sh: run scripts/format.sh (or cmake --build build --target format) to fix" >&2
fi
exit "$failed"
