#!/usr/bin/env bash
# Checks what "cmake --install" puts on a host: into a scratch DESTDIR, the
# one program <prefix>/bin/qv_btrfs, executable, and nothing else.
#   install_check.sh <cmake> <build dir> <install prefix>
set -euo pipefail
cmake=$1 build=$2 prefix=$3
scratch=$(mktemp -d "$build/install-check.XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT
DESTDIR=$scratch "$cmake" --install "$build" >/dev/null
got=$(cd "$scratch" && find . ! -type d | LC_ALL=C sort)
want=".$prefix/bin/qv_btrfs"
if [[ $got != "$want" ]]; then
  printf 'installed:\n%s\nexpected only:\n%s\n' "$got" "$want" >&2
  exit 1
fi
[[ -x $scratch$prefix/bin/qv_btrfs ]] || { echo "not executable" >&2; exit 1; }
cmp -s "$scratch$prefix/bin/qv_btrfs" "$build/qv_btrfs" ||
  { echo "not the built program" >&2; exit 1; }
echo "installed only $want"
