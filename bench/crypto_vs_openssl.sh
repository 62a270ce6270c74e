#!/usr/bin/env bash
# Compares the crypto library's throughput with OpenSSL and the GOST provider
# for OpenSSL, at the client's usual input sizes (64 B) and at bulk sizes.
# A single pass on a shared machine spreads by a fifth either way, so each
# pass measures every row's two sides next to each other, pinned to the same
# core (ours first in odd passes, the peer first in even ones), and gives one
# ratio ours/peer per row.  Printed per row: the median throughput of each
# side, the median ratio with the middle half of the passes' ratios (q1-q3)
# and their min-max, and a verdict: "ok" when the middle half is at or above
# the target, "SHORT" when it is all below, "undecided" when the target lies
# inside it (take more passes, or a quieter machine).  A row without a target
# is for information.
#
# Usage: bench/crypto_vs_openssl.sh [crypto_bench binary] [passes] [core]
# Build the binary with:
#   cmake -S . -B build-bench -DQV_BUILD_BENCHMARKS=ON -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-bench --target crypto_bench
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=${1:-$root/build-bench/bench/crypto_bench}
passes=${2:-7}
core=${3:-$(( $(nproc) - 1 ))}
[[ -x $bench ]] || { echo "no benchmark binary at $bench" >&2; exit 1; }

# OpenSSL's capability masks: SHA-NI off leaves its AVX2 path; AVX2 off too
# leaves its SSSE3 path.
no_shani=':~0x20000000'
no_avx2=':~0x20000020'
gost='-provider gostprov -provider default'

# label | our benchmark | size | OpenSSL capability mask | openssl speed
# arguments | target ratio (empty: no verdict)
rows=(
  "SHA-256 dispatched 64 B vs OpenSSL AVX2 path|BM_Sha256/automatic/64|64|$no_shani|-evp sha256|0.9"
  "SHA-256 dispatched 16K vs OpenSSL AVX2 path|BM_Sha256/automatic/16384|16384|$no_shani|-evp sha256|0.9"
  "SHA-256 AVX2 routine 16K vs OpenSSL AVX2 path|BM_Sha256/avx2/16384|16384|$no_shani|-evp sha256|0.9"
  "SHA-256 SSE4 routine 16K vs OpenSSL SSSE3 path|BM_Sha256/sse4/16384|16384|$no_avx2|-evp sha256|0.9"
  "HMAC-SHA256 16 B vs OpenSSL (AVX2 path)|BM_HmacSha256/16|16|$no_shani|-hmac sha256|1.0"
  "HMAC-SHA256 64 B vs OpenSSL (AVX2 path)|BM_HmacSha256/64|64|$no_shani|-hmac sha256|1.0"
  "MD5 64 B vs OpenSSL|BM_Md5/64|64||-evp md5|0.9"
  "MD5 16K vs OpenSSL|BM_Md5/16384|16384||-evp md5|0.9"
  "Kuznyechik-CTR 64 B vs GOST provider|BM_KuznyechikCtr/64|64||$gost -evp kuznyechik-ctr|1.0"
  "Kuznyechik-CTR 1K vs GOST provider|BM_KuznyechikCtr/1024|1024||$gost -evp kuznyechik-ctr|1.0"
  "Kuznyechik-CTR 16K vs GOST provider|BM_KuznyechikCtr/16384|16384||$gost -evp kuznyechik-ctr|1.0"
  "Kuznyechik blocks 16K vs GOST provider ECB|BM_KuznyechikBlocks/16384|16384||$gost -evp kuznyechik-ecb|"
)

ours() {  # <benchmark name>: bytes per second
  taskset -c "$core" "$bench" --benchmark_filter="^$1\$" \
    --benchmark_min_time=0.2 --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_/ { print $6 }' | tail -1
}

peer() {  # <size> <capability mask or empty> <openssl speed args...>
  local size=$1 mask=$2; shift 2
  # -mr prints "+F:<n>:<name>:<bytes per second>".
  env ${mask:+OPENSSL_ia32cap=$mask} taskset -c "$core" \
    openssl speed -mr -seconds 1 -bytes "$size" "$@" 2>/dev/null |
    awk -F: '/^\+F/ { v = $NF } END { print v }'
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for ((p = 1; p <= passes; ++p)); do
  echo "pass $p of $passes" >&2
  for ((i = 0; i < ${#rows[@]}; ++i)); do
    IFS='|' read -r _ name size mask args _ <<<"${rows[i]}"
    # shellcheck disable=SC2086  # the openssl arguments are words
    if ((p % 2)); then
      o=$(ours "$name"); q=$(peer "$size" "$mask" $args)
    else
      q=$(peer "$size" "$mask" $args); o=$(ours "$name")
    fi
    [[ -n $o && -n $q ]] || continue  # a routine this processor lacks
    echo "$i $o" >>"$tmp/ours"
    echo "$i $q" >>"$tmp/peer"
    awk -v i="$i" -v o="$o" -v q="$q" 'BEGIN { if (q > 0) print i, o / q }' \
      >>"$tmp/ratio"
  done
done

summary() { awk -f "$root/bench/spread.awk" "$tmp/$1" 2>/dev/null || true; }
declare -A our_median peer_median ratio_line
while read -r i _ med _; do our_median[$i]=$med; done < <(summary ours)
while read -r i _ med _; do peer_median[$i]=$med; done < <(summary peer)
while read -r i n med q1 q3 lo hi; do
  ratio_line[$i]="$n $med $q1 $q3 $lo $hi"
done < <(summary ratio)

printf '%-47s %10s %10s %6s %11s %11s  %s\n' \
  "$passes passes, core $core (MB/s: medians)" ours peer ratio "q1-q3" \
  "min-max" "target verdict"
for ((i = 0; i < ${#rows[@]}; ++i)); do
  IFS='|' read -r label _ _ _ _ target <<<"${rows[i]}"
  if [[ -z ${ratio_line[$i]:-} ]]; then
    printf '%-47s %s\n' "$label" "n/a on this processor"
    continue
  fi
  read -r _ med q1 q3 lo hi <<<"${ratio_line[$i]}"
  awk -v l="$label" -v o="${our_median[$i]}" -v q="${peer_median[$i]}" \
      -v m="$med" -v a="$q1" -v b="$q3" -v lo="$lo" -v hi="$hi" -v t="$target" \
      'BEGIN {
    v = "-"
    if (t != "") v = sprintf("%.1fx %s", t, a >= t ? "ok" : b < t ? "SHORT" : "undecided")
    printf "%-47s %10.1f %10.1f %5.2fx %5.2f-%-5.2f %5.2f-%-5.2f  %s\n", l,
           o / 1e6, q / 1e6, m, a, b, lo, hi, v }'
done
