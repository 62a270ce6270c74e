#!/usr/bin/env bash
# Format and lint check: clang-format over every tracked C++ file (a dry run
# that fails on any difference from .clang-format) and clang-tidy with the
# project's .clang-tidy over the sources in src/, every finding an error.
# Usage: scripts/check.sh [build dir]   (default: build; configured when it
# has no compile_commands.json yet).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${1:-build}
jobs=$(nproc)

echo "== recursive removal"
# Trees are removed only by src/common/qv_remove_tree.{h,cpp}, which refuses
# what the run did not make and never crosses a mount: any other recursive
# removal in src/ fails the check.
if grep -rnE --include='*.cpp' --include='*.h' \
  --exclude='qv_remove_tree.cpp' --exclude='qv_remove_tree.h' \
  -e '(^|[^A-Za-z0-9_])remove_all[[:space:]]*\(' \
  -e '(^|[^A-Za-z0-9_])nftw(64)?[[:space:]]*\(' \
  -e '(^|[^A-Za-z0-9_])rm[[:space:]]+(-[A-Za-z]*[rR]|--recursive)' src; then
  echo "check: recursive removal outside src/common/qv_remove_tree (use quarvel::remove_tree)" >&2
  exit 1
fi

echo "== clang-format"
git ls-files -z '*.cpp' '*.h' |
  xargs -0 clang-format --dry-run --Werror

echo "== clang-tidy"
if [[ ! -f "$build/compile_commands.json" ]]; then
  cmake -S . -B "$build" -DQV_BUILD_TESTS=ON -DQV_WERROR=ON >/dev/null
fi
# The compile commands may carry GCC-only warning flags that clang does not
# know; those must not count as findings.
git ls-files -z 'src/*.cpp' |
  xargs -0 -n 4 -P "$jobs" clang-tidy --quiet -p "$build" \
    --warnings-as-errors='*' --extra-arg=-Wno-unknown-warning-option
echo "check: clean"
