#!/usr/bin/env bash
# Builds qv_btrfs and runs every test: the unit tests, the end-to-end tests of
# the built program (each inside scripts/sandbox.sh), then the same suite built
# with AddressSanitizer and UndefinedBehaviorSanitizer, and the crypto tests
# under valgrind.  Must run as root (mount namespaces, loop devices).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc)

build_and_test() {  # <build dir> <cmake args...>
  local dir=$1; shift
  cmake -S . -B "$dir" -DQV_BUILD_TESTS=ON -DQV_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

echo "== tests"
build_and_test build
echo "== tests with AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  build_and_test build-asan -DQV_SANITIZE=ON
if [[ -x build/tests/crypto/crypto_tests ]]; then
  echo "== crypto tests under valgrind"
  valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
    -q build/tests/crypto/crypto_tests --gtest_brief=1
fi
