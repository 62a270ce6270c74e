# Shared by the operating-system snapshot stand-ins: where their state lives,
# the record of every call, failures a test asks for, and the read-only loop
# device that stands for a snapshot of a loop-backed device.
state=${QV_STANDIN_STATE:?QV_STANDIN_STATE is not set}

# One line per call: the tool's name and each argument in brackets, so a test
# compares the exact words the tool received.
record() {
  local line=$1
  shift
  for arg in "$@"; do line+=" [$arg]"; done
  printf '%s\n' "$line" >>"$state/calls.log"
}

# A test makes a tool fail by creating $state/fail/<what>.
fail_requested() { [[ -e "$state/fail/$1" ]]; }

# The loop device behind a block-device node (by its major and minor).
loop_of_node() {
  local mm
  mm=$(stat -L -c '%t:%T' "$1") || return 1
  local major=$((16#${mm%%:*})) minor=$((16#${mm##*:}))
  [[ $major == 7 ]] || return 1
  printf '/dev/loop%d\n' "$minor"
}

# Makes a read-only loop device over the file behind the loop device under
# node $1 and a block node $2 for it; remembers the loop and the file it
# reads in $state/loops, so the clean-up can tell it from a loop device that
# another test attached under the same number after this one was detached.
make_snapshot_node() {
  local origin_loop backing loop mm
  origin_loop=$(loop_of_node "$1") || return 1
  backing=$(losetup -nO BACK-FILE "$origin_loop") || return 1
  loop=$(losetup -r -f --show "$backing") || return 1
  printf '%s %s\n' "$loop" "$backing" >>"$state/loops"
  mm=$(stat -c '%t %T' "$loop")
  mknod "$2" b $((16#${mm% *})) $((16#${mm#* }))
  printf '%s\n' "$loop"
}

# Detaches the loop device under node $1 and removes the node.
drop_snapshot_node() {
  local loop
  loop=$(loop_of_node "$1") && losetup -d "$loop"
  rm -f -- "$1"
}
