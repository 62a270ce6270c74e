#!/bin/sh
# Fails, and removes the program, when a statically linked program holds the
# C library's name-service machinery: a user, group or host lookup that a
# static program can serve only by loading shared modules at run time.  A
# program the check can't read is removed too, so the next build links and
# checks it again.
#
#   no-name-service.sh <nm> <program>
set -eu
nm=$1 prog=$2
refuse() {
  echo "$prog $1: removed" >&2
  rm -f -- "$prog"
  exit 1
}
symbols=$("$nm" "$prog") || refuse "could not be read by $nm"
if printf '%s\n' "$symbols" | grep -q ' __nss_'; then
  refuse "calls a name-service function (a user, group or host lookup), which a static program can't serve"
fi
