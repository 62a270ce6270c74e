#!/usr/bin/env bash
# Shows the main job on a real BTRFS file system: makes one on a loop device
# (image file under build/), puts a subvolume with data on it, and inside the
# test sandbox lists the host's resources, then backs the subvolume up in full
# and incrementally through the stand-in archiving tool, restores both backups
# into fresh directories and shows that they equal the data as it was when
# each was made.  Tears down exactly what it made.  Needs root; builds
# build/qv_btrfs first.
#
#   scripts/demo.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
program=$root/build/qv_btrfs
echo "== building build/qv_btrfs (the first build takes a few minutes)"
cmake -S "$root" -B "$root/build" >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target qv_btrfs
echo "== making a BTRFS file system on a loop device"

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
# mkfs.btrfs prints notices about its defaults even when quiet; they are
# shown only when it fails.
if ! notices=$(mkfs.btrfs -q -L "demo data disk" "$dir/image" 2>&1); then
  printf '%s\n' "$notices" >&2
  exit 1
fi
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
  (umask 077 && echo "demo task secret" > /opt/quarvel/var/tasks/task_secret_7)
  # A failing operation is shown with its code; it does not end the demo.
  show() {
    local rc=0
    echo; echo "\$ qv_btrfs $*"
    "$program" "$@" || rc=$?
    echo "(exit code $rc)"
  }
  show -L
  show -1 -b "$dir/mnt/projects" -d "$dir/work" -T 7 -m media -n full1
  # The backup client keeps each state file; an incremental backup consumes
  # the copy it is given.
  mkdir -p "$dir/kept"
  cp "$dir/work/full1.snap" "$dir/kept/"
  btrfs -q subvolume snapshot -r "$dir/mnt/projects" "$dir/mnt/as-of-full1"
  echo "second draft" >> "$dir/mnt/projects/docs/plan.txt"
  show -2 -b "$dir/mnt/projects" -d "$dir/work" -T 7 -m media -n inc1 \
       -s "$dir/work/full1.snap"
  cp "$dir/work/inc1.snap" "$dir/kept/"

  # Restore both backups into fresh directories and compare them with the
  # data as it was when each backup was made.
  tree() {  # names, types, modes, owners, sizes, link targets, contents
    (cd "$1" && find . \( -type d -printf "%p %y %m %U:%G\n" \) -o \
       -printf "%p %y %m %U:%G %s %l\n" | LC_ALL=C sort &&
     find . -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum)
  }
  for record in full1 inc1; do
    cp "$dir/kept/$record.snap" "$dir/$record.snap"
    show -r "$record" -m media -T 7 -d "$dir/restored-$record" \
         -M "$dir/$record.snap"
  done
  echo
  compare() {
    if diff <(tree "$1") <(tree "$2") >/dev/null; then
      echo "restored $3 equals the original: $(tree "$2" | wc -l) entries"
    else
      echo "restored $3 DIFFERS from the original:"; diff <(tree "$1") <(tree "$2")
      return 1
    fi
  }
  compare "$dir/mnt/as-of-full1" "$dir/restored-full1/projects" "full backup"
  compare "$dir/mnt/projects" "$dir/restored-inc1/projects" \
          "incremental chain"
  btrfs -q subvolume delete "$dir/mnt/as-of-full1"
' demo "$program" "$dir"
