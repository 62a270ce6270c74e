// Throughput of SHA-256 through each block routine this processor runs and
// through the dispatched choice, HMAC-SHA256, MD5, Kuznyechik blocks and
// Kuznyechik in CTR mode, at 16 B, 64 B, 1 KiB, 16 KiB and 1 MiB.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/ctr.h"
#include "crypto/hmac.h"
#include "crypto/kuznyechik.h"
#include "crypto/md5.h"
#include "crypto/sha256.h"
#include "crypto/sha256_dispatch.h"

namespace {

using cppcrypto::detail::sha256_routine;

// Every size is a multiple of 16, Kuznyechik's block, so buf.size() / 16 in the block benchmark
// covers the whole buffer, e.g. 1024 gives 64 blocks.
const int64_t kSizes[] = {16, 64, 1024, 16384, 1 << 20};

// Byte i is i * 7 cut to 8 bits, e.g. i = 40 gives 280 - 256 = 24, so the same size always yields
// the same input.
std::vector<unsigned char> input(int64_t n) {
  std::vector<unsigned char> v(static_cast<size_t>(n));
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<unsigned char>(i * 7);
  return v;
}

void hash_bench(benchmark::State& state, cppcrypto::crypto_hash& h) {
  const auto in = input(state.range(0));
  // 64 bytes holds any digest timed here: SHA-256 and HMAC-SHA256 give 32, MD5 16.
  unsigned char out[64];
  for (auto _ : state) {
    h.hash_string(in.data(), in.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The routine is forced only around the construction of h and set back to automatic before timing,
// so later registrations start from the dispatched choice.
void BM_Sha256(benchmark::State& state, sha256_routine r) {
  cppcrypto::detail::sha256_force_routine(r);
  cppcrypto::sha256 h;
  cppcrypto::detail::sha256_force_routine(sha256_routine::automatic);
  hash_bench(state, h);
}

void BM_HmacSha256(benchmark::State& state) {
  // The 93-byte key is longer than SHA-256's 64-byte block, so HMAC hashes it first.
  cppcrypto::hmac h(cppcrypto::sha256(), std::string(93, 'k'));
  hash_bench(state, h);
}

void BM_Md5(benchmark::State& state) {
  cppcrypto::md5 h;
  hash_bench(state, h);
}

void BM_KuznyechikBlocks(benchmark::State& state) {
  auto buf = input(state.range(0));
  const auto key = input(32);
  cppcrypto::kuznyechik k;
  k.init(key.data(), cppcrypto::block_cipher::encryption);
  for (auto _ : state) {
    // Encrypts in place each pass; ClobberMemory keeps the stores from being dropped.
    k.encrypt_blocks(buf.data(), buf.data(), buf.size() / 16);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_KuznyechikCtr(benchmark::State& state) {
  auto buf = input(state.range(0));
  const auto key = input(32);
  const unsigned char iv[2] = {'g', 'K'};
  cppcrypto::ctr c(cppcrypto::kuznyechik{});
  c.init(key.data(), key.size(), iv, sizeof iv);
  for (auto _ : state) {
    c.encrypt(buf.data(), buf.size(), buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void register_all() {
  for (sha256_routine r : {sha256_routine::automatic, sha256_routine::portable,
                           sha256_routine::general_registers,
                           sha256_routine::sse4, sha256_routine::avx2}) {
    // Routines this processor cannot run get no row.
    if (!cppcrypto::detail::sha256_routine_available(r)) continue;
    auto* b = benchmark::RegisterBenchmark(
        (std::string("BM_Sha256/") + cppcrypto::detail::sha256_routine_name(r))
            .c_str(),
        BM_Sha256, r);
    // Each size becomes one argument, so every benchmark reports five rows.
    for (int64_t s : kSizes) b->Arg(s);
  }
  for (auto* b :
       {benchmark::RegisterBenchmark("BM_HmacSha256", BM_HmacSha256),
        benchmark::RegisterBenchmark("BM_Md5", BM_Md5),
        benchmark::RegisterBenchmark("BM_KuznyechikBlocks",
                                     BM_KuznyechikBlocks),
        benchmark::RegisterBenchmark("BM_KuznyechikCtr", BM_KuznyechikCtr)}) {
    for (int64_t s : kSizes) b->Arg(s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Benchmarks must be registered before RunSpecifiedBenchmarks, which runs only registered ones.
  register_all();
  benchmark::Initialize(&argc, argv);
  // An unknown flag ends the run with exit code 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
