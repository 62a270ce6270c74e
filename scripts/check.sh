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
