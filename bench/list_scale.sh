#!/usr/bin/env bash
# The whole backup of a -B list of many resources (folders on one BTRFS file
# system on a loop device) with -j and a restriction list of as many lines,
# none of which restricts a listed resource, against the same run without
# -j: what the restriction check and the archiver's exclusions cost a big
# list.  Runs alternate, -j first in odd rounds and last in even ones; each
# round gives one ratio (with -j / without).  Printed: the rounds' medians
# with their middle half (q1-q3) and min-max, and the median ratio.  Both
# runs keep the usual soft limit of 1,024 open files.
#
# The stand-in archiving tool checks its command line and every source and
# ends without packing (QVFD_CHECK_ONLY), so the figures are the program's
# own; QV_BENCH_PACK=1 packs every entry as well (about 7 minutes a run for
# 10,000 resources).
#
#   bench/list_scale.sh [build dir] [resources] [rounds]
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
count=${2:-10000}
rounds=${3:-5}

if [[ "${QV_IN_SANDBOX:-}" != 1 ]]; then
  exec "$root/scripts/sandbox.sh" "$0" "$build" "$count" "$rounds"
fi

prog=$build/qv_btrfs
[[ -x $prog ]] || { echo "no program at $prog" >&2; exit 1; }
tmp=$(mktemp -d)
dev=""
cleanup() {
  mountpoint -q "$tmp/mnt" && umount "$tmp/mnt"
  [[ -n $dev ]] && losetup -d "$dev"
  rm -rf --one-file-system "$tmp"
}
trap cleanup EXIT

truncate -s 1G "$tmp/image"
mkfs.btrfs -q "$tmp/image" >/dev/null 2>&1
dev=$(losetup --find --show "$tmp/image")
mkdir "$tmp/mnt" && mount "$dev" "$tmp/mnt"
mkdir "$tmp/mnt/data"
(cd "$tmp/mnt/data" && seq -f 'r%05g' 1 "$count" | xargs mkdir)
for d in "$tmp"/mnt/data/r*; do echo hello >"$d/file"; done
seq -f "{\"path\": \"$tmp/mnt/data/r%05g\"}" 1 "$count" | paste -sd, |
  sed 's/^/[/; s/$/]/' >"$tmp/list.json"
seq -f '/srv/elsewhere/restricted-folder-%05g' 1 "$count" \
  >/opt/quarvel/etc/quarvel_restriction.list.btrfs
mkdir -p /opt/quarvel/var/tasks
(umask 077 && echo "bench secret" >/opt/quarvel/var/tasks/task_secret_7)
[[ ${QV_BENCH_PACK:-} == 1 ]] || export QVFD_CHECK_ONLY=1

times=$tmp/times
run() {  # <label> <record name> [extra options]
  local label=$1 name=$2 start end rc
  shift 2
  rm -rf --one-file-system "$tmp/work" /opt/quarvel/var/qvfd-store
  start=$(date +%s%N)
  rc=0
  (ulimit -Sn 1024 && exec "$prog" -1 -B "$tmp/list.json" -d "$tmp/work" \
    -n "$name" -m media -T 7 "$@") >"$tmp/out" 2>"$tmp/err" || rc=$?
  end=$(date +%s%N)
  if ((rc != 0)); then
    echo "run $label ended with $rc:" >&2
    tail -n 5 "$tmp/err" >&2
    exit 1
  fi
  echo "$label $(((end - start) / 1000000))" >>"$times"
}

for ((r = 1; r <= rounds; ++r)); do
  if ((r % 2)); then
    run with-j "j$r" -j; run without-j "n$r"
  else
    run without-j "n$r"; run with-j "j$r" -j
  fi
  tail -n 2 "$times" | sort | awk '{ t[$1] = $2 } END {
    printf "ratio %.6f\n", t["with-j"] / t["without-j"] }' >>"$tmp/ratios"
done

printf 'backup of %d resources, %d restriction lines, %d rounds (ms): median  q1-q3  min-max\n' \
  "$count" "$count" "$rounds"
awk -f "$root/bench/spread.awk" "$times" | while read -r key _ med q1 q3 lo hi; do
  printf '  %-10s %8.0f  %6.0f-%-6.0f  %6.0f-%-6.0f\n' "$key" "$med" "$q1" "$q3" "$lo" "$hi"
done
awk -f "$root/bench/spread.awk" "$tmp/ratios" | while read -r _ _ med q1 q3 lo hi; do
  printf 'with -j / without -j, per round: %.2fx  (q1-q3 %.2f-%.2f, min-max %.2f-%.2f)\n' \
    "$med" "$q1" "$q3" "$lo" "$hi"
done
