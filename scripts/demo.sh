#!/usr/bin/env bash
# The program's main job, shown inside the sandbox: it answers the backup
# client's questions.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target qv_btrfs >/dev/null

exec scripts/sandbox.sh bash -c '
  ask() { echo "\$ qv_btrfs $*"; build/qv_btrfs "$@"; echo "[exit code $?]"; }
  ask -V
  ask -1; ask -2; ask -3; ask -D; ask -a; ask --autonomous
  ask --show-module-properties; echo
  ask --show-backup-options
'
