#!/usr/bin/env bash
# Shows the main job on a real BTRFS file system: makes one on a loop device
# (image file under build/), puts a subvolume with data on it, and inside the
# test sandbox lists the host's resources, then backs the subvolume up in full
# and incrementally through the stand-in archiving tool.  Tears down exactly
# what it made.  Needs root and a built build/qv_btrfs.
#
#   scripts/demo.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
program=$root/build/qv_btrfs
[[ -x $program ]] || { echo "build the program first: $program" >&2; exit 1; }

dir=$(mktemp -d "$root/build/demo.XXXXXX")
device=""
mounted=""
cleanup() {
  [[ -n $mounted ]] && umount "$mounted" 2>/dev/null || true
  [[ -n $device ]] && losetup -d "$device" 2>/dev/null || true
  rm -rf --one-file-system "$dir"
}
trap cleanup EXIT

truncate -s 256M "$dir/image"
mkfs.btrfs -q -L "demo data disk" "$dir/image"
device=$(losetup --find --show "$dir/image")
mkdir "$dir/mnt"
mount "$device" "$dir/mnt"
mounted=$dir/mnt
btrfs -q subvolume create "$dir/mnt/projects"
mkdir "$dir/mnt/projects/docs"
echo "first draft" > "$dir/mnt/projects/docs/plan.txt"
head -c 65536 /dev/urandom > "$dir/mnt/projects/data.bin"

# Inside the sandbox: a private /opt/quarvel with the stand-in archiver.
"$root/scripts/sandbox.sh" bash -c '
  set -eu
  program=$1 dir=$2
  mkdir -p /opt/quarvel/var/tasks
  echo "demo task secret" > /opt/quarvel/var/tasks/task_secret_7
  show() { echo; echo "\$ qv_btrfs $*"; "$program" "$@"; echo "(exit code $?)"; }
  show -L
  show -1 -b "$dir/mnt/projects" -d "$dir/work" -T 7 -m media -n full1
  echo "second draft" >> "$dir/mnt/projects/docs/plan.txt"
  show -2 -b "$dir/mnt/projects" -d "$dir/work" -T 7 -m media -n inc1 \
       -s "$dir/work/full1.snap"
' demo "$program" "$dir"
