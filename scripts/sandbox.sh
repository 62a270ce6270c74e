#!/usr/bin/env bash
# Runs a command as the shipped program would see an installed host, without
# touching this machine's own /opt/quarvel: inside a private mount namespace
# /opt/quarvel is a fresh tmpfs (or, with a state folder, that folder), the
# usual folders are made in it, the stand-in archiving tool is installed at
# /opt/quarvel/bin/qvfd and a default logger configuration at
# /opt/quarvel/etc/qv_logger.config.  Every mount made here vanishes with the
# namespace; the temporary folder it may need (in $TMPDIR, default /tmp) is
# removed on every exit, Ctrl-C and SIGTERM included.
#
#   scripts/sandbox.sh [--state DIR] [--] <command> [args...]
#
# --state DIR (or QV_SANDBOX_STATE=DIR) keeps /opt/quarvel in DIR between
# calls, so a backup made in one call can be restored in the next; DIR is
# made if missing.  Without it /opt/quarvel is thrown away at the end.
# Options come before the command: a --state after it is refused (exit 2)
# rather than handed to the command, unless "--" stands before the command.
set -euo pipefail

usage() {  # <message>
  printf 'sandbox.sh: %s\nusage: %s [--state DIR] [--] <command> [args...]\n' \
    "$1" "$0" >&2
  exit 2
}

if [[ "${QV_IN_SANDBOX:-}" != 1 ]]; then
  while (($#)); do
    case $1 in
      --state)
        [[ $# -ge 2 && -n $2 ]] || usage "--state needs a folder"
        QV_SANDBOX_STATE=$2
        shift 2 ;;
      --) shift; break ;;
      -*) usage "unknown option $1 (options come before the command)" ;;
      *)
        for arg; do
          [[ $arg != --state ]] ||
            usage "--state must come before the command, not after it"
        done
        break ;;
    esac
  done
  (($#)) || usage "no command given"
  if [[ -n ${QV_SANDBOX_STATE:-} ]]; then
    mkdir -p -- "$QV_SANDBOX_STATE"
    QV_SANDBOX_STATE=$(cd -- "$QV_SANDBOX_STATE" && pwd -P)
    export QV_SANDBOX_STATE
  fi
  exec env QV_IN_SANDBOX=1 unshare --mount --propagation private -- "$0" "$@"
fi

saved=""
child=""
cleanup() {
  if [[ -n $saved ]]; then
    umount -l "$saved" 2>/dev/null || true
    rmdir "$saved" 2>/dev/null || true
    saved=""
  fi
}
on_signal() {  # <signal name> <exit code>
  # A second Ctrl-C must not cut the clean-up short.
  trap '' INT TERM HUP
  if [[ -n $child ]]; then
    kill -s "$1" "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  cleanup
  exit "$2"
}
trap cleanup EXIT
trap 'on_signal INT 130' INT
trap 'on_signal TERM 143' TERM
trap 'on_signal HUP 129' HUP
# The traps come before any other command: without one, bash drops a SIGINT
# that reaches it while it waits for a command (a "$(...)") that itself ends
# normally.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# What /opt/quarvel becomes: the state folder or a fresh tmpfs.
cover_install_root() {
  if [[ -n ${QV_SANDBOX_STATE:-} ]]; then
    mount --bind "$QV_SANDBOX_STATE" /opt/quarvel
  else
    mount -t tmpfs -o mode=0755 qv-sandbox /opt/quarvel
  fi
}

if [[ -d /opt/quarvel ]]; then
  cover_install_root
else
  # No mount point to cover: put a tmpfs over /opt itself and bind its
  # original entries back, so nothing is created on the host.
  # Named before it is made, so a signal at any moment finds it in $saved.
  saved=${TMPDIR:-/tmp}/qv-sandbox-opt.$$.$RANDOM$RANDOM
  mkdir -m 0700 -- "$saved" || { saved=""; exit 1; }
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
  cover_install_root
  # Every entry is bound back: the folder is no longer needed.
  cleanup
fi

mkdir -p /opt/quarvel/bin /opt/quarvel/etc /opt/quarvel/log \
         /opt/quarvel/var/tasks /opt/quarvel/keys /opt/quarvel/scripts
if [[ -f "$root/tests/stand-ins/qvfd" ]] &&
   ! cmp -s "$root/tests/stand-ins/qvfd" /opt/quarvel/bin/qvfd; then
  install -m 0755 "$root/tests/stand-ins/qvfd" /opt/quarvel/bin/qvfd
fi
# The configuration the program itself writes when it finds none, so a run
# does not open with the warning that it is absent.  A kept one stays.
if [[ ! -e /opt/quarvel/etc/qv_logger.config ]]; then
  cat >/opt/quarvel/etc/qv_logger.config <<'EOF'
#Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4
log_level Info
#Maximum size of log file in Mb
log_file_max_size 1
#Number of stored log file rotations, log file itself is not included
log_file_max_rotate 10
EOF
fi

# The command runs as a child, so the traps act at once and pass a signal
# on; it keeps the sandbox's standard input and, unlike a plain background
# job, the default handling of Ctrl-C.
rc=0
( trap - INT QUIT; exec "$@" ) <&0 &
child=$!
wait "$child" || rc=$?
child=""
exit "$rc"
