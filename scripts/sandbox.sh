#!/usr/bin/env bash
# Runs a command as the shipped program would see an installed host, without
# touching this machine's own /opt/quarvel: inside a private mount namespace a
# tmpfs is mounted at /opt/quarvel, the usual folders are made in it and the
# stand-in archiving tool is installed at /opt/quarvel/bin/qvfd.  Every mount
# made here vanishes with the namespace.
#
#   scripts/sandbox.sh <command> [args...]
set -euo pipefail

if [[ "${QV_IN_SANDBOX:-}" != 1 ]]; then
  exec env QV_IN_SANDBOX=1 unshare --mount --propagation private -- "$0" "$@"
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

saved=""
if [[ -d /opt/quarvel ]]; then
  mount -t tmpfs -o mode=0755 qv-sandbox /opt/quarvel
else
  # No mount point to cover: put a tmpfs over /opt itself and bind its
  # original entries back, so nothing is created on the host.
  saved=$(mktemp -d /tmp/qv-sandbox-opt.XXXXXX)
  [[ -d /opt ]] && mount --bind /opt "$saved"
  mount -t tmpfs -o mode=0755 qv-sandbox-opt /opt
  shopt -s nullglob dotglob
  for entry in "$saved"/*; do
    name=${entry##*/}
    if [[ -d $entry ]]; then mkdir "/opt/$name"; else touch "/opt/$name"; fi
    mount --bind "$entry" "/opt/$name"
  done
  shopt -u nullglob dotglob
  mkdir /opt/quarvel
  mount -t tmpfs -o mode=0755 qv-sandbox /opt/quarvel
fi

mkdir -p /opt/quarvel/bin /opt/quarvel/etc /opt/quarvel/log \
         /opt/quarvel/var/tasks /opt/quarvel/keys /opt/quarvel/scripts
if [[ -f "$root/tests/stand-ins/qvfd" ]]; then
  install -m 0755 "$root/tests/stand-ins/qvfd" /opt/quarvel/bin/qvfd
fi

rc=0
"$@" || rc=$?
if [[ -n $saved ]]; then
  umount -l "$saved" 2>/dev/null || true
  rmdir "$saved" 2>/dev/null || true
fi
exit "$rc"
