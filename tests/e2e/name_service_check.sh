#!/usr/bin/env bash
# The check after qv_btrfs's static link: a program that makes a user, group
# or host lookup, or that can't be read, is refused and removed; one that
# makes none is kept, and so is a copy of the built qv_btrfs.  The small
# programs are linked as qv_btrfs is.
#   name_service_check.sh <nm> <c compiler> <build dir>
set -euo pipefail
nm=$1 cc=$2 build=$3
check=$(dirname "${BASH_SOURCE[0]}")/../../cmake/no-name-service.sh
scratch=$(mktemp -d "$build/name-service-check.XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT

# <name> <call in main> <verdict>
cases=(
  "plain      return argc > 5;                                   kept"
  "user       return getpwnam(\"root\") == 0;                    refused"
  "group      return getgrgid(0) == 0;                           refused"
  "host       struct addrinfo* r; return getaddrinfo(\"h\", 0, 0, &r); refused"
)
failed=0
for c in "${cases[@]}"; do
  name=${c%% *} want=${c##* } call=${c#* }
  call=${call% *}
  printf '#include <grp.h>\n#include <netdb.h>\n#include <pwd.h>\n%s\n' \
    "int main(int argc, char** argv) { (void)argv; $call }" >"$scratch/$name.c"
  "$cc" -O2 -static -fuse-ld=lld -o "$scratch/$name" "$scratch/$name.c"
  got=kept
  sh "$check" "$nm" "$scratch/$name" 2>/dev/null || got=refused
  [[ $got == refused && -e $scratch/$name ]] && got="refused but left"
  if [[ $got != "$want" ]]; then
    echo "$name: $got, expected $want" >&2
    failed=1
  fi
done
# A program the check can't read is not let through.
cp "$scratch/plain" "$scratch/unread"
if sh "$check" false "$scratch/unread" 2>/dev/null || [[ -e $scratch/unread ]]; then
  echo "a program nm can't read: kept" >&2
  failed=1
fi
# A copy, so a wrong verdict can't remove the build's own program.
cp "$build/qv_btrfs" "$scratch/qv_btrfs"
if ! sh "$check" "$nm" "$scratch/qv_btrfs" || [[ ! -e $scratch/qv_btrfs ]]; then
  echo "qv_btrfs refused" >&2
  failed=1
fi
exit "$failed"
