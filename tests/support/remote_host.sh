#!/usr/bin/env bash
# Makes a "remote" host for the remote backup tests on this machine: an sshd
# on 127.0.0.1:22 inside network, mount and UTS namespaces of its own, with
# its own node name and machine id, a tmpfs at /opt/quarvel holding the
# stand-in archiving tool, and its own host key and authorized key.  It sees
# the same path names as the caller but separate files.  Nothing of this
# machine's own ssh set-up is read or changed: every key and setting lives in
# the work directory, and the namespaces vanish once the sshd and its
# sessions have ended.
#
#   remote_host.sh start DIR [same-identity]   prints the namespaces' pid
#   remote_host.sh stop DIR                    ends every process in them
#
# DIR (created, must be new or empty) receives client_key (the key the caller
# logs in with), known_hosts (lines for 127.0.0.1, ::1 and localhost),
# machine-id (bound over the host's /etc/machine-id: a test may rewrite it),
# sshd.log and ns.pid.  The sshd listens on 127.0.0.1 and, where the machine
# has IPv6, on ::1.  The caller reaches the host's files through /proc/PID/root and its
# network through /proc/PID/ns/net.  "same-identity" keeps the caller's node
# name and machine id (a host that is this one by identity).  In the host,
# the file /opt/quarvel/etc/remote-test.env is read by every bash started
# there (BASH_ENV): a test exports the stand-in's settings through it.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
command=${1:?start, stop or inside}
dir=${2:?work directory}

inside() {
  local identity=$1
  ip link set lo up
  if [[ $identity != same-identity ]]; then
    hostname "qv-remote-$(basename "$dir")"
    mount --bind "$dir/machine-id" /etc/machine-id
  fi
  [[ -d /opt/quarvel ]] || { echo "no /opt/quarvel to cover" >&2; exit 1; }
  mount -t tmpfs -o mode=0755 qv-remote /opt/quarvel
  mkdir -p /opt/quarvel/bin /opt/quarvel/etc /opt/quarvel/log \
           /opt/quarvel/var/tasks /opt/quarvel/keys
  install -m 0755 "$root/tests/stand-ins/qvfd" /opt/quarvel/bin/qvfd
  : >/opt/quarvel/etc/remote-test.env
  # An empty home: no start-up files of this machine's root run in sessions.
  mount -t tmpfs -o mode=0700 qv-remote-home /root
  # sshd wants its privilege-separation directory under /run.
  mount -t tmpfs -o mode=0755 qv-remote-run /run
  mkdir -m 0755 /run/sshd
  echo $$ >"$dir/ns.pid"
  exec /usr/sbin/sshd -D -e -f "$dir/sshd_config" 2>>"$dir/sshd.log"
}

start() {
  local identity=${1:-}
  mkdir -p "$dir"
  ssh-keygen -q -t ed25519 -N '' -C qv-remote-host -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -C qv-remote-client -f "$dir/client_key"
  cp "$dir/client_key.pub" "$dir/authorized_keys"
  local key
  key=$(cut -d' ' -f1,2 "$dir/host_key.pub")
  printf '127.0.0.1 %s\n::1 %s\nlocalhost %s\n' "$key" "$key" "$key" \
    >"$dir/known_hosts"
  od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$dir/machine-id"
  echo >>"$dir/machine-id"
  cat >"$dir/sshd_config" <<CONFIG
ListenAddress 127.0.0.1
$( [[ -e /proc/net/if_inet6 ]] && echo "ListenAddress ::1" )
Port 22
HostKey $dir/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PrintMotd no
SetEnv BASH_ENV=/opt/quarvel/etc/remote-test.env
Subsystem sftp internal-sftp
LogLevel ERROR
CONFIG
  # The host answers as a remote host does, whatever this machine is busy
  # with: its sshd, started anew for each session, must finish the handshake
  # within the program's bounds (5 s to connect, 15 s of silence), so the
  # host runs ahead of the local load.
  setsid nice -n -10 unshare --net --mount --uts --propagation private \
    --fork -- "$0" inside "$dir" "$identity" </dev/null >/dev/null \
    2>>"$dir/sshd.log" &
  local host=$!
  # sshd writes its pid file once it listens; a host that fails to start
  # ends.  However slow the machine, only one of the two ends this wait (the
  # count of looks is a hang guard alone).
  local i
  for ((i = 0; i < 30000; i++)); do
    [[ -s $dir/sshd.pid && -s $dir/ns.pid ]] && break
    kill -0 "$host" 2>/dev/null || break
    sleep 0.02
  done
  [[ -s $dir/sshd.pid ]] || { cat "$dir/sshd.log" >&2; exit 1; }
  cat "$dir/ns.pid"
}

# Every process in the host's mount namespace (the sshd and whatever its
# sessions left running); the caller only shares the network namespace.
stop() {
  [[ -s $dir/ns.pid ]] || return 0
  local pid ns p
  pid=$(cat "$dir/ns.pid")
  ns=$(readlink "/proc/$pid/ns/mnt" 2>/dev/null) || return 0
  # One listing of every process's mount namespace.
  for p in $(ls -l /proc/[0-9]*/ns/mnt 2>/dev/null | grep -F -- "-> $ns" |
             sed -n 's|.* /proc/\([0-9]*\)/ns/mnt .*|\1|p'); do
    kill -KILL "$p" 2>/dev/null || true
  done
  for ((i = 0; i < 250; i++)); do
    [[ -e /proc/$pid ]] || break
    sleep 0.02
  done
  return 0
}

case $command in
  start) start "${3:-}" ;;
  stop) stop ;;
  inside) inside "${3:-}" ;;
  *) echo "unknown command: $command" >&2; exit 2 ;;
esac
