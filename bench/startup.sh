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
# bench/spawn_timer.c starts the commands as the client does, spawned and
# waited for, the program's runs alternating with its peers' run by run, and
# takes each round's median per command.  Two times per run: wall (what the
# client waits on a quiet machine) and cpu (the processor time of the command
# and its children, which a loaded machine inflates less, as it leaves out
# the waits for a processor).  Printed: the rounds' medians with their middle
# half (q1-q3) and min-max, the median of the per-round ratios to each peer
# with its spread, and page faults per run (children included).  A target
# verdict is "ok" when the middle half of the ratios is at or under the
# target, "OVER" when it is all above, and "undecided" otherwise.
#
#   bench/startup.sh [build dir] [rounds] [runs per round]
set -euo pipefail
export LC_ALL=C  # one decimal point for awk and printf
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-25}
runs=${3:-40}
check_runs=$(((runs + 3) / 4))  # a host check (-t) runs ~10x longer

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
cc -O2 -o "$tmp/timer" "$root/bench/spawn_timer.c"

ops=(-D -V -c -t)
declare -A target=([-D]=1.2 [-V]=1.3 [-c]=1.3)
declare -A peer=([true]=/bin/true [hello]=$tmp/hello)

check_rc=0
"$prog" -t >/dev/null 2>&1 || check_rc=$?

times=$tmp/times ratios=$tmp/ratios faults=$tmp/faults
for op in "${ops[@]}"; do
  n=$runs
  [[ $op == -t ]] && n=$check_runs
  "$tmp/timer" "$rounds" "$n" "$prog" "$op" -- "${peer[true]}" -- "${peer[hello]}" |
    awk -v op="$op" -v times="$times" -v ratios="$ratios" -v faults="$faults" '
      BEGIN { split("qv_btrfs_" op " /bin/true hello-world", key, " ")
              split("- true hello", peer, " ") }
      { k = key[$2 + 1]; w[$2] = $3; c[$2] = $4
        print "wall:" k, $3 >>times; print "cpu:" k, $4 >>times
        print k, $5 >>faults }
      $2 == 2 { for (p = 1; p <= 2; ++p) {
                  printf "wall:%s/%s %.6f\n", op, peer[p + 1], w[0] / w[p] >>ratios
                  printf "cpu:%s/%s %.6f\n", op, peer[p + 1], c[0] / c[p] >>ratios } }'
done

declare -A fault_median
while read -r key _ med _; do fault_median[$key]=$med; done \
  < <(awk -f "$root/bench/spread.awk" "$faults")

printf 'start-up per run, %d rounds of %d runs each (-t: %d) (ms): median  q1-q3  min-max  page faults\n' \
  "$rounds" "$runs" "$check_runs"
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
