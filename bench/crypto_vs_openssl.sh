#!/usr/bin/env bash
# Compares the crypto library's throughput with OpenSSL and the GOST provider
# for OpenSSL.  Each pass runs our benchmark and then each peer, pinned to the
# same core; after all passes the best figure of each side is compared (best
# against best), and the ratio ours/peer is printed.
#
# Usage: bench/crypto_vs_openssl.sh [crypto_bench binary] [passes] [core]
# Build the binary with:
#   cmake -S . -B build-bench -DQV_BUILD_BENCHMARKS=ON -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-bench --target crypto_bench
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=${1:-$root/build-bench/bench/crypto_bench}
passes=${2:-5}
core=${3:-$(( $(nproc) - 1 ))}
[[ -x $bench ]] || { echo "no benchmark binary at $bench" >&2; exit 1; }

# OpenSSL's capability masks: SHA-NI off leaves its AVX2 path; AVX2 off too
# leaves its SSSE3 path.
no_shani=':~0x20000000'
no_avx2=':~0x20000020'
gost=(-provider gostprov -provider default)

declare -A best  # metric -> best bytes per second

note() {  # <metric> <bytes per second>
  local old=${best[$1]:-0}
  if awk -v a="$2" -v b="$old" 'BEGIN { exit !(a > b) }'; then best[$1]=$2; fi
}

ours() {  # <benchmark name regex>
  taskset -c "$core" "$bench" --benchmark_filter="$1" \
    --benchmark_min_time=0.5 --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_/ { gsub(/"/, "", $1); print $1, $6 }'
}

peer() {  # <metric> <size> <env mask or -> <openssl speed args...>
  local metric=$1 size=$2 mask=$3; shift 3
  local line
  line=$(env ${mask:+OPENSSL_ia32cap=$mask} taskset -c "$core" \
    openssl speed -mr -seconds 1 -bytes "$size" "$@" 2>/dev/null | grep '^+F' | tail -1)
  # +F:<n>:<name>:<bytes per second>
  note "$metric" "$(echo "$line" | awk -F: '{ print $NF }')"
}

for ((p = 1; p <= passes; ++p)); do
  echo "pass $p of $passes" >&2
  while read -r name bps; do note "ours:$name" "$bps"; done < <(ours \
    'BM_Sha256/(automatic|sse4|avx2)/16384|BM_HmacSha256/16$|BM_Md5/16384|BM_KuznyechikCtr/(1024|16384)|BM_KuznyechikBlocks/16384')
  peer sha256_avx2 16384 "$no_shani" -evp sha256
  peer sha256_ssse3 16384 "$no_avx2" -evp sha256
  peer hmac16 16 "$no_shani" -hmac sha256
  peer md5 16384 "" -evp md5
  peer ctr1k 1024 "" "${gost[@]}" -evp kuznyechik-ctr
  peer ctr16k 16384 "" "${gost[@]}" -evp kuznyechik-ctr
  peer ecb16k 16384 "" "${gost[@]}" -evp kuznyechik-ecb
done

row() {  # <label> <our metric> <peer metric> <target ratio>
  local o=${best[$2]:-0} q=${best[$3]:-0}
  awk -v l="$1" -v o="$o" -v q="$q" -v t="$4" 'BEGIN {
    r = q > 0 ? o / q : 0
    printf "%-46s %9.1f MB/s %9.1f MB/s %6.2fx  (target %.1fx) %s\n", l,
           o / 1e6, q / 1e6, r, t, (r >= t ? "ok" : "SHORT") }'
}

printf "%-46s %14s %14s %7s\n" "best of $passes, core $core" ours peer ratio
row "SHA-256 dispatched 16K vs OpenSSL AVX2 path" \
  ours:BM_Sha256/automatic/16384 sha256_avx2 0.9
row "SHA-256 AVX2 routine 16K vs OpenSSL AVX2 path" \
  ours:BM_Sha256/avx2/16384 sha256_avx2 0.9
row "SHA-256 SSE4 routine 16K vs OpenSSL SSSE3 path" \
  ours:BM_Sha256/sse4/16384 sha256_ssse3 0.9
row "HMAC-SHA256 16 B vs OpenSSL (AVX2 path)" ours:BM_HmacSha256/16 hmac16 1.0
row "MD5 16K vs OpenSSL" ours:BM_Md5/16384 md5 0.9
row "Kuznyechik-CTR 1K vs GOST provider" ours:BM_KuznyechikCtr/1024 ctr1k 1.0
row "Kuznyechik-CTR 16K vs GOST provider" ours:BM_KuznyechikCtr/16384 ctr16k 1.0
row "Kuznyechik blocks 16K vs GOST provider ECB" \
  ours:BM_KuznyechikBlocks/16384 ecb16k 0
