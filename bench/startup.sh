#!/usr/bin/env bash
# The backup client starts qv_btrfs once per question, so start-up must stay
# cheap.  Times N runs of `qv_btrfs -D` against N runs of /bin/true in one
# script, interleaved in rounds, inside the sandbox (the program logs and
# reads its logger configuration under /opt/quarvel), and prints the ratio of
# the best round of each.
#
#   bench/startup.sh [build dir] [runs per round] [rounds]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
runs=${2:-200}
rounds=${3:-5}

if [[ "${QV_IN_SANDBOX:-}" != 1 ]]; then
  exec "$root/scripts/sandbox.sh" "$0" "$build" "$runs" "$rounds"
fi

time_runs() {  # <command...>: nanoseconds for $runs runs
  local start end i
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  echo $((end - start))
}

"$build/qv_btrfs" -D  # first run writes the logger configuration
best_prog=0 best_true=0
for ((r = 0; r < rounds; r++)); do
  t_prog=$(time_runs "$build/qv_btrfs" -D)
  t_true=$(time_runs /bin/true)
  ((best_prog == 0 || t_prog < best_prog)) && best_prog=$t_prog
  ((best_true == 0 || t_true < best_true)) && best_true=$t_true
done
awk -v p="$best_prog" -v t="$best_true" -v n="$runs" 'BEGIN {
  printf "qv_btrfs -D: %.3f ms per run\n", p / n / 1e6
  printf "/bin/true:   %.3f ms per run\n", t / n / 1e6
  printf "ratio:       %.2fx\n", p / t
}'
