#!/usr/bin/env bash
# Checks that every C and C++ source of the repository is formatted as clang-format-14 formats it
# with the repository's .clang-format. Lists the files that differ and exits 1 when there are any.
#   scripts/check-format.sh        check
#   scripts/check-format.sh --fix  format those files in place
# One version on purpose: another clang-format may format the same code differently.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
formatter="${TALVORA_CLANG_FORMAT:-clang-format-14}"
command -v "$formatter" >/dev/null || { echo "check-format: $formatter not found (scripts/setup.sh installs it)" >&2; exit 2; }

# The tracked sources only: build trees and installed npm packages are not tracked.
mapfile -t sources < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | grep -v '^panel/node_modules/')

if [[ "${1:-}" == "--fix" ]]; then
  printf '%s\0' "${sources[@]}" | xargs -0 -n 32 -P "$(nproc)" "$formatter" -i
  exit 0
fi

# --dry-run reports each differing spot as "FILE:LINE:COL: error: code should be clang-formatted".
differing="$(printf '%s\0' "${sources[@]}" |
  { xargs -0 -n 64 -P "$(nproc)" "$formatter" --style=file --dry-run -Werror 2>&1 || true; } |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)"
if [[ -n "$differing" ]]; then
  echo "check-format: these files differ from $formatter's formatting (fix: scripts/check-format.sh --fix):"
  echo "$differing" | sed 's/^/  /'
  exit 1
fi
echo "check-format: ${#sources[@]} files formatted"
