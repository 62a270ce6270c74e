#!/usr/bin/env bash
# Checks scripts/sandbox.sh from outside: a state folder keeps /opt/quarvel
# from one call to the next, a call without one starts empty, every call
# finds the stand-in archiver and a complete logger configuration, and a
# call interrupted at any moment (Ctrl-C, SIGTERM) leaves nothing in its
# temporary folder's place.  The calls get a TMPDIR of their own, so the
# check sees only what they leave.
#   sandbox_check.sh <scratch parent folder>
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
sandbox=$root/scripts/sandbox.sh
scratch=$(mktemp -d "$1/sandbox-check.XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT
mkdir "$scratch/tmp"
export TMPDIR=$scratch/tmp
unset QV_IN_SANDBOX QV_SANDBOX_STATE
fail() { echo "FAIL: $*" >&2; exit 1; }

state=$scratch/state
"$sandbox" --state "$state" sh -c 'echo kept > /opt/quarvel/var/tasks/note'
[[ $("$sandbox" --state "$state" cat /opt/quarvel/var/tasks/note) == kept ]] ||
  fail "the state folder did not keep /opt/quarvel"
[[ $(QV_SANDBOX_STATE=$state "$sandbox" cat /opt/quarvel/var/tasks/note) == kept ]] ||
  fail "QV_SANDBOX_STATE did not name the state folder"
[[ -f $state/var/tasks/note && -x $state/bin/qvfd ]] ||
  fail "the state folder lacks what the calls left"
"$sandbox" sh -c 'test ! -e /opt/quarvel/var/tasks/note' ||
  fail "a call without a state folder saw an earlier call's files"

for s in "" "--state $state"; do
  # shellcheck disable=SC2086
  "$sandbox" $s sh -c 'test -x /opt/quarvel/bin/qvfd &&
    grep -qx "log_level Info" /opt/quarvel/etc/qv_logger.config &&
    grep -qx "log_file_max_size 1" /opt/quarvel/etc/qv_logger.config &&
    grep -qx "log_file_max_rotate 10" /opt/quarvel/etc/qv_logger.config' ||
    fail "missing stand-in or logger configuration (${s:-throw-away})"
done
[[ $("$sandbox" sh -c 'exit 7'; echo $?) == 7 ]] ||
  fail "the command's exit code is not the sandbox's"
# An option after the command is a usage error, not a missing program.
for args in "true --state $state" "--stat $state true" "--state" ""; do
  # shellcheck disable=SC2086
  if err=$("$sandbox" $args 2>&1); then fail "sandbox.sh $args succeeded"; fi
  rc=$("$sandbox" $args >/dev/null 2>&1 || echo $?)
  [[ $rc == 2 && $err == *"usage: "*"[--state DIR] [--] <command>"* ]] ||
    fail "sandbox.sh $args: exit $rc, not a usage error: $err"
done
[[ $("$sandbox" --state "$state" -- echo --state) == --state ]] ||
  fail "an argument after -- did not reach the command"

# A background job starts with SIGINT ignored until env resets it: a signal
# sent in that window is lost and the call would run to its end.
ignores_sigint() {  # <pid>
  local ignored
  ignored=$(awk '/^SigIgn:/ { print $2 }' "/proc/$1/status" 2>/dev/null) ||
    return 1
  [[ -n $ignored ]] && (( (16#$ignored & 2) != 0 ))
}

for sig in INT TERM; do
  for delay in 0 0.001 0.003 0.01 0.03 0.1 0.3; do
    env --default-signal=INT,QUIT,TERM "$sandbox" sleep 30 &
    pid=$!
    while ignores_sigint "$pid"; do sleep 0.001; done
    sleep "$delay"
    kill -s "$sig" "$pid" 2>/dev/null || true
    # A signal that lands in the instant a shell hands itself over to the
    # next program can be lost, as a first Ctrl-C can; the user presses it
    # again.  What counts is that an interrupted call leaves nothing behind.
    for ((again = 0; again < 50; ++again)); do
      sleep 0.1
      kill -s "$sig" "$pid" 2>/dev/null || break
    done
    rc=0
    wait "$pid" || rc=$?
    ((rc != 0)) || fail "SIG$sig after ${delay}s: exit code 0"
  done
done
left=$(ls -A "$TMPDIR")
[[ -z $left ]] || fail "left in the temporary folder: $left"
echo "sandbox: state kept, throw-away empty, configuration in place, nothing left behind"
