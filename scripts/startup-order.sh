#!/usr/bin/env bash
# Writes src/btrfs/startup.order: the functions qv_btrfs runs when the backup
# client asks one of its start-up questions (-V -1 -2 -3 -a -c -D), which the
# link lays out next to each other.  The kernel maps a program's code in
# 64 KiB runs as it is first touched, and each run costs a page fault, a
# large share of what such a question costs; spread over the whole 2.6 MB of
# code, those functions took 33 faults, laid out together they take 11.
#
#   scripts/startup-order.sh [build dir]
#
# Run it when start-up code changes much; a stale list only costs faults (a
# name it lists that is gone is skipped, a new function lands where the link
# would put it anyway).  The functions are taken from valgrind's callgrind
# over each question, in the sandbox.  The C library picks one of several
# forms of a string function (memcpy, strlen, ...) by the processor it runs
# on, and valgrind's processor is not the host's: for each such function met,
# every form of it is listed.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}

if [[ "${QV_IN_SANDBOX:-}" != 1 ]]; then
  exec "$root/scripts/sandbox.sh" "$0" "$build"
fi

prog=$build/qv_btrfs
[[ -x $prog ]] || { echo "no program at $prog" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for q in -V -1 -2 -3 -a -c -D; do
  valgrind --tool=callgrind --demangle=no --compress-strings=no \
    --callgrind-out-file="$tmp/out$q" "$prog" "$q" >/dev/null 2>&1 || true
  [[ -s $tmp/out$q ]] || { echo "callgrind gave nothing for $q" >&2; exit 1; }
done
# Executed functions; callgrind marks a recursion level with 'N, and a name
# given as a bare address or in parentheses has no symbol to order.
sed -n "s/^fn=//p" "$tmp"/out* | sed "s/'[0-9]*$//" | grep -Ev '^0x|[ ()]' | sort -u >"$tmp/run"

# The string functions' forms: __strlen_avx2 met brings __strlen_evex,
# __strlen_sse2, ... along.
nm --defined-only "$prog" | awk '{ print $3 }' | sort -u >"$tmp/defined"
forms='(sse2|ssse3|sse4|sse42|avx|avx2|evex|avx512)'
sed -En "s/^(__[a-z]+)_${forms}.*/\1/p" "$tmp/run" | sort -u |
  while read -r base; do
    grep -E "^${base}_${forms}" "$tmp/defined" || true
  done >"$tmp/forms"

out=$root/src/btrfs/startup.order
{
  echo "# The functions qv_btrfs runs to answer -V -1 -2 -3 -a -c -D, laid out"
  echo "# together by the link.  Written by scripts/startup-order.sh."
  sort -u "$tmp/run" "$tmp/forms"
} >"$out"
echo "$(grep -vc '^#' "$out") functions in $out"
