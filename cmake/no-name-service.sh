#!/bin/sh
# Fails, and removes the program, when a statically linked program holds the
# C library's name-service machinery: a user, group or host lookup that a
# static program can serve only by loading shared modules at run time.
#
#   no-name-service.sh <nm> <program>
set -eu
nm=$1 prog=$2
if "$nm" "$prog" | grep -q ' __nss_'; then
  echo "$prog calls a name-service function (a user, group or host lookup)," \
       "which a static program can't serve: removed" >&2
  rm -f -- "$prog"
  exit 1
fi
