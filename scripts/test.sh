#!/usr/bin/env bash
# Builds qv_btrfs and runs every test: the unit tests, the end-to-end tests of
# the built program (each inside scripts/sandbox.sh), the format and lint
# check (scripts/check.sh), then the same suite built with AddressSanitizer
# and UndefinedBehaviorSanitizer, and the crypto tests under valgrind.  Must run as root (mount namespaces, loop devices).
#
# Each configuration is built once, through ccache when it is installed (its
# default cache, ~/.ccache or ~/.cache/ccache, so a fresh clone reuses it).
# Ends with one line per stage: passed, failed or skipped (with why), and
# exits non-zero when a stage failed.  QV_JOBS=N sets the parallel jobs
# (default: every processor).
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=${QV_JOBS:-$(nproc)}

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache
            -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths below the checkout are hashed relative to it: clones share hits.
  export CCACHE_BASEDIR=$root
fi

# ---- stages ------------------------------------------------------------------
# stage <name> <command...>: runs one stage and records its summary line.  A
# stage command may set `detail` (shown after the result) or call
# `skip <why>` and return 0 to be shown as skipped.  To add a stage, add one
# `stage` line below.
summary=()
failed=0
detail=""
skipped=""
skip() { skipped=$1; }
stage() {
  local name=$1 start=$SECONDS result
  shift
  detail="" skipped=""
  echo "== $name"
  if "$@"; then
    if [[ -n $skipped ]]; then result="skipped: $skipped"; else result=passed; fi
  else
    result=failed
    failed=1
  fi
  [[ -n $detail ]] && result+=" ($detail)"
  summary+=("$(printf '%-28s %s, %dm%02ds' "$name:" "$result" \
    $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60)))")
}

# build_and_test <build dir> <cmake args...>: configures, builds and runs
# ctest; the detail names the test count and the cases that skipped.
build_and_test() {
  local dir=$1 log
  shift
  cmake -S . -B "$dir" -DQV_BUILD_TESTS=ON -DQV_WERROR=ON "${launcher[@]}" \
    "$@" >/dev/null || return 1
  cmake --build "$dir" -j "$jobs" || return 1
  log=$dir/ctest-last.log
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  detail=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  local skips
  skips=$(grep -c '\*\*\*Skipped' "$log" || true)
  ((skips > 0)) && detail+=", $skips skipped: see $log"
  return "$rc"
}

valgrind_crypto() {
  if [[ ! -x build/tests/crypto/crypto_tests ]]; then
    skip "build/tests/crypto/crypto_tests was not built"
    return 0
  fi
  if ! command -v valgrind >/dev/null; then
    skip "valgrind is not installed"
    return 0
  fi
  valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
    -q build/tests/crypto/crypto_tests --gtest_brief=1
}

stage "tests" build_and_test build
stage "format and lint" bash scripts/check.sh build
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  stage "sanitizer tests" build_and_test build-asan -DQV_SANITIZE=ON
stage "crypto tests under valgrind" valgrind_crypto

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
