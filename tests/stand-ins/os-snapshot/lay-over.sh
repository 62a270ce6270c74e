#!/usr/bin/env bash
# Lays the operating-system snapshot stand-ins over the real paths, inside
# the private mount namespace of a sandboxed test only: overlays on /dev
# (for /dev/mapper and the /dev/datto nodes) and on /usr/sbin (lvcreate,
# lvremove, lsmod), and a folder of PATH stand-ins (dbdctl, cat, lsblk).
#   lay-over.sh <state dir>      (the test puts <state dir>/bin first on PATH)
#   lay-over.sh --undo <state dir>
set -euo pipefail
[[ ${QV_IN_SANDBOX:-} == 1 ]] || { echo "only inside the sandbox" >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [[ $1 == --undo ]]; then
  state=$2
  umount -l /usr/sbin 2>/dev/null || true
  umount -l /dev 2>/dev/null || true
  # Loop devices the stand-ins made and nobody took away: a number whose loop
  # now reads another file belongs to someone else and is left alone.
  if [[ -e $state/loops ]]; then
    while read -r loop backing; do
      [[ $(losetup -nO BACK-FILE "$loop" 2>/dev/null) == "$backing" ]] &&
        losetup -d "$loop" 2>/dev/null || true
    done <"$state/loops"
  fi
  umount -l "$state/layers" 2>/dev/null || true
  exit 0
fi

state=$1
layers=$state/layers
mkdir -p "$layers" "$state/bin" "$state/fail" "$state/lsblk"
mount -t tmpfs -o mode=0755 qv-standin-layers "$layers"
mkdir -p "$layers"/{dev,dev.work,sbin,sbin.work}
mount -t overlay qv-standin-dev -o "lowerdir=/dev,upperdir=$layers/dev,workdir=$layers/dev.work" /dev
mkdir -p /dev/mapper
sbin=$(readlink -f /sbin)
mount -t overlay qv-standin-sbin -o "lowerdir=$sbin,upperdir=$layers/sbin,workdir=$layers/sbin.work" "$sbin"
for tool in lvcreate lvremove lsmod; do
  install -m 0755 "$here/$tool" "$sbin/$tool"
done
for tool in dbdctl cat lsblk; do
  install -m 0755 "$here/$tool" "$state/bin/$tool"
done
install -m 0644 "$here/lib.sh" "$state/lib.sh"
