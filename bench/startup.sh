#!/usr/bin/env bash
# What the backup client pays to start qv_btrfs, which it does once per
# question.  Times `-D` (deduplication question), `-V` (version), `-c` (the
# resource list's header line) and `-t` (host check) against /bin/true and a
# static hello-world that this script builds, inside the sandbox.
#
# -D, -V and -c write no log record and so never read the logger
# configuration.  -t writes a log record (Info "Btrfs version: ...", or an
# Error when the host lacks btrfs); the first record of a process reads
# /opt/quarvel/etc/qv_logger.config, and -t also runs lsmod and
# "/bin/btrfs --version" through the shell.  One -t run before the timing
# writes the configuration, so the timed runs read it as on an installed host.
#
# Each round times a batch of runs of every command with `perf stat -r`, the
# program and its two peers next to each other in an order that turns from
# round to round; the ratios are taken round by round.  perf starts each run
# from a process it forked beforehand, so a run's time is the command's own
# life, exec to exit, without the cost of the shell that starts it.  Two
# times per run: wall (what the client waits on a quiet machine) and cpu (the
# processor time of the command and its children, which a loaded machine
# inflates less, as it leaves out the waits for a processor).  Printed:
# per-run medians with the middle half (q1-q3) and min-max of the rounds, the
# median ratio to each peer with its spread, and page faults per run (children
# included).  A target verdict is "ok" when the middle half of the ratios is
# at or under the target, "OVER" when it is all above, and "undecided"
# otherwise.
#
#   bench/startup.sh [build dir] [rounds] [runs per batch]
set -euo pipefail
export LC_ALL=C  # perf's decimal point
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-20}
runs=${3:-10}

if [[ "${QV_IN_SANDBOX:-}" != 1 ]]; then
  exec "$root/scripts/sandbox.sh" "$0" "$build" "$rounds" "$runs"
fi

prog=$build/qv_btrfs
[[ -x $prog ]] || { echo "no program at $prog" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/hello.c" <<'EOF'
#include <unistd.h>
int main(void) {
  static const char text[] = "hello, world\n";
  return write(1, text, sizeof text - 1) != sizeof text - 1;
}
EOF
cc -O2 -static -o "$tmp/hello" "$tmp/hello.c"

ops=(-D -V -c -t)
declare -A target=([-D]=1.2 [-V]=1.3 [-c]=1.3)
declare -A peer=([true]=/bin/true [hello]=$tmp/hello)

check_rc=0
"$prog" -t >/dev/null 2>&1 || check_rc=$?

# A batch's wall time below its processor time is a misreading of perf's (it
# happens on a loaded machine): that batch's wall time is left out ("-").
batch() {  # <command...>: "<wall us> <cpu us> <page faults>" per run
  perf stat -x, -o "$tmp/stat" -r "$runs" \
    -e duration_time,task-clock,page-faults -- "$@" >/dev/null 2>&1 || true
  awk -F, '$3 == "duration_time" { w = $1 / 1e3 } $3 == "task-clock" { c = $1 * 1e3 }
           $3 == "page-faults" { f = $1 }
           END { if (w < c) printf "- %.1f %d\n", c, f
                 else printf "%.1f %.1f %d\n", w, c, f }' \
    "$tmp/stat"
}

times=$tmp/times ratios=$tmp/ratios faults=$tmp/faults
for ((r = 0; r < rounds; r++)); do
  for op in "${ops[@]}"; do
    declare -A wall=() cpu=()
    names=(prog true hello)
    for ((k = 0; k < 3; k++)); do
      name=${names[(k + r) % 3]}
      if [[ $name == prog ]]; then
        read -r w c f < <(batch "$prog" "$op")
        key="qv_btrfs_$op"
      else
        read -r w c f < <(batch "${peer[$name]}")
        key=$([[ $name == true ]] && echo /bin/true || echo hello-world)
      fi
      wall[$name]=$w cpu[$name]=$c
      [[ $w == - ]] || echo "wall:$key $w" >>"$times"
      echo "cpu:$key $c" >>"$times"
      echo "$key $f" >>"$faults"
    done
    for p in true hello; do
      awk -v a="${wall[prog]}" -v b="${wall[$p]}" -v c="${cpu[prog]}" \
          -v d="${cpu[$p]}" -v k="$op/$p" 'BEGIN {
        if (a != "-" && b != "-") printf "wall:%s %.6f\n", k, a / b
        if (d > 0) printf "cpu:%s %.6f\n", k, c / d }' \
        >>"$ratios"
    done
    unset wall cpu
  done
done

declare -A fault_median
while read -r key _ med _; do fault_median[$key]=$med; done \
  < <(awk -f "$root/bench/spread.awk" "$faults")

printf 'start-up per run, %d rounds of %d runs each (ms): median  q1-q3  min-max  page faults\n' \
  "$rounds" "$runs"
awk -f "$root/bench/spread.awk" "$times" | while read -r key _ med q1 q3 lo hi; do
  kind=${key%%:*} key=${key#*:}
  case $key in
    qv_btrfs_*) label="qv_btrfs ${key#qv_btrfs_}" ;;
    hello-world) label="static hello-world" ;;
    *) label=$key ;;
  esac
  awk -v l="$label" -v m="$med" -v a="$q1" -v b="$q3" -v lo="$lo" -v hi="$hi" \
      -v f="${fault_median[$key]}" -v kind="$kind" 'BEGIN {
    printf "  %-4s %-20s %7.3f  %7.3f-%-7.3f  %7.3f-%-7.3f  %s\n", kind, l, m / 1e3,
           a / 1e3, b / 1e3, lo / 1e3, hi / 1e3, f }'
done
echo "  (-t exits with $check_rc here; it also runs lsmod and /bin/btrfs)"

printf 'ratio to peer, per round: median  q1-q3  min-max  target verdict\n'
awk -f "$root/bench/spread.awk" "$ratios" | while read -r key _ med q1 q3 lo hi; do
  kind=${key%%:*} key=${key#*:}
  op=${key%/*} p=${key#*/}
  t=""
  [[ $p == true ]] && t=${target[$op]:-}
  awk -v k="$kind qv_btrfs $op / ${peer[$p]##*/}" -v m="$med" -v a="$q1" -v b="$q3" \
      -v lo="$lo" -v hi="$hi" -v t="$t" 'BEGIN {
    v = ""
    if (t != "") v = sprintf("%.1fx %s", t, b <= t ? "ok" : a > t ? "OVER" : "undecided")
    printf "  %-33s %5.2fx  %5.2f-%-5.2f  %5.2f-%-5.2f  %s\n", k, m, a, b, lo, hi, v }'
done
