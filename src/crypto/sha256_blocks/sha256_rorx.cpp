// The AVX2 SHA-256 block routine: the message schedules of two blocks side
// by side in the halves of 256-bit registers, interleaved with the rounds of
// the first block; the second block's rounds then read the stored schedule.
// Rotations come from BMI2's rorx, which leaves the flags alone.  Only this
// routine's functions are built for AVX2 and BMI2, through their target
// attributes.
#include <immintrin.h>

#include <cstdint>

#include "crypto/sha256_blocks/sha256_blocks.h"

#define QV_SHA256_INDEPENDENT_ROTATIONS
#include "crypto/sha256_blocks/sha256_rounds.h"

#define QV_AVX2 __attribute__((target("avx,avx2,bmi,bmi2")))

namespace cppcrypto {
namespace {

// Each group of four round constants twice, once for each half.
#define QV_K2(a, b, c, d) a, b, c, d, a, b, c, d
alignas(32) const uint32_t kK2[128] = {
    QV_K2(0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5),
    QV_K2(0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5),
    QV_K2(0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3),
    QV_K2(0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174),
    QV_K2(0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc),
    QV_K2(0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da),
    QV_K2(0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7),
    QV_K2(0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967),
    QV_K2(0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13),
    QV_K2(0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85),
    QV_K2(0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3),
    QV_K2(0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070),
    QV_K2(0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5),
    QV_K2(0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3),
    QV_K2(0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208),
    QV_K2(0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2)};
#undef QV_K2

// Byte order mask for both halves: reverses the bytes of each 32-bit word.
alignas(32) const unsigned char kByteSwap[32] = {
    3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
    3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};

QV_AVX2 inline __m256i sig0(__m256i x) {
  return _mm256_xor_si256(
      _mm256_xor_si256(
          _mm256_xor_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)),
          _mm256_xor_si256(_mm256_srli_epi32(x, 18), _mm256_slli_epi32(x, 14))),
      _mm256_srli_epi32(x, 3));
}

QV_AVX2 inline __m256i sig1(__m256i x) {
  return _mm256_xor_si256(
      _mm256_xor_si256(
          _mm256_xor_si256(_mm256_srli_epi32(x, 17), _mm256_slli_epi32(x, 15)),
          _mm256_xor_si256(_mm256_srli_epi32(x, 19), _mm256_slli_epi32(x, 13))),
      _mm256_srli_epi32(x, 10));
}

// W[t..t+3] of both blocks from x0 = W[t-16..t-13], x1, x2, x3 = W[t-4..t-1].
QV_AVX2 inline __m256i schedule(__m256i x0, __m256i x1, __m256i x2,
                                __m256i x3) {
  const __m256i w15 = _mm256_alignr_epi8(x1, x0, 4);
  const __m256i w7 = _mm256_alignr_epi8(x3, x2, 4);
  __m256i t = _mm256_add_epi32(_mm256_add_epi32(x0, w7), sig0(w15));
  t = _mm256_add_epi32(t, sig1(_mm256_srli_si256(x3, 8)));
  t = _mm256_add_epi32(t, _mm256_slli_si256(sig1(t), 8));
  return t;
}

// Compresses the block in the low halves of the loaded words, storing both
// blocks' W + K in wk (for each group of four rounds, four words of the
// first block and then four of the second), then, when `second` is set,
// the block in the high halves from wk.
QV_AVX2 inline void two_blocks(uint32_t* state, __m256i x0, __m256i x1,
                               __m256i x2, __m256i x3, uint32_t* wk,
                               bool second) {
  const __m256i* k = reinterpret_cast<const __m256i*>(kK2);
  __m256i* wkv = reinterpret_cast<__m256i*>(wk);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  uint32_t bc = b ^ c;
  for (int j = 0; j < 12; j += 4) {
    _mm256_store_si256(wkv + j, _mm256_add_epi32(x0, _mm256_load_si256(k + j)));
    x0 = schedule(x0, x1, x2, x3);
    QV_SHA256_4ROUNDS(a, b, c, d, e, f, g, h, wk + 8 * j, bc);
    _mm256_store_si256(wkv + j + 1,
                       _mm256_add_epi32(x1, _mm256_load_si256(k + j + 1)));
    x1 = schedule(x1, x2, x3, x0);
    QV_SHA256_4ROUNDS(e, f, g, h, a, b, c, d, wk + 8 * j + 8, bc);
    _mm256_store_si256(wkv + j + 2,
                       _mm256_add_epi32(x2, _mm256_load_si256(k + j + 2)));
    x2 = schedule(x2, x3, x0, x1);
    QV_SHA256_4ROUNDS(a, b, c, d, e, f, g, h, wk + 8 * j + 16, bc);
    _mm256_store_si256(wkv + j + 3,
                       _mm256_add_epi32(x3, _mm256_load_si256(k + j + 3)));
    x3 = schedule(x3, x0, x1, x2);
    QV_SHA256_4ROUNDS(e, f, g, h, a, b, c, d, wk + 8 * j + 24, bc);
  }
  _mm256_store_si256(wkv + 12, _mm256_add_epi32(x0, _mm256_load_si256(k + 12)));
  _mm256_store_si256(wkv + 13, _mm256_add_epi32(x1, _mm256_load_si256(k + 13)));
  _mm256_store_si256(wkv + 14, _mm256_add_epi32(x2, _mm256_load_si256(k + 14)));
  _mm256_store_si256(wkv + 15, _mm256_add_epi32(x3, _mm256_load_si256(k + 15)));
  QV_SHA256_4ROUNDS(a, b, c, d, e, f, g, h, wk + 96, bc);
  QV_SHA256_4ROUNDS(e, f, g, h, a, b, c, d, wk + 104, bc);
  QV_SHA256_4ROUNDS(a, b, c, d, e, f, g, h, wk + 112, bc);
  QV_SHA256_4ROUNDS(e, f, g, h, a, b, c, d, wk + 120, bc);
  a = state[0] += a, b = state[1] += b, c = state[2] += c;
  d = state[3] += d, e = state[4] += e, f = state[5] += f;
  g = state[6] += g, h = state[7] += h;
  if (!second) return;
  bc = b ^ c;
  for (int j = 0; j < 128; j += 32) {
    QV_SHA256_4ROUNDS(a, b, c, d, e, f, g, h, wk + j + 4, bc);
    QV_SHA256_4ROUNDS(e, f, g, h, a, b, c, d, wk + j + 12, bc);
    QV_SHA256_4ROUNDS(a, b, c, d, e, f, g, h, wk + j + 20, bc);
    QV_SHA256_4ROUNDS(e, f, g, h, a, b, c, d, wk + j + 28, bc);
  }
  state[0] += a, state[1] += b, state[2] += c, state[3] += d;
  state[4] += e, state[5] += f, state[6] += g, state[7] += h;
}

}  // namespace

QV_AVX2 void sha256_rorx(void* data, uint32_t* state, uint64_t num_blks) {
  if (num_blks == 0) return;
  const __m256i bswap =
      _mm256_load_si256(reinterpret_cast<const __m256i*>(kByteSwap));
  const unsigned char* p = static_cast<const unsigned char*>(data);
  alignas(32) uint32_t wk[128];
  for (; num_blks >= 2; num_blks -= 2, p += 128) {
    const __m128i* lo = reinterpret_cast<const __m128i*>(p);
    const __m128i* hi = reinterpret_cast<const __m128i*>(p + 64);
    __m256i x[4];
    for (int i = 0; i < 4; ++i) {
      x[i] = _mm256_shuffle_epi8(
          _mm256_inserti128_si256(
              _mm256_castsi128_si256(_mm_loadu_si128(lo + i)),
              _mm_loadu_si128(hi + i), 1),
          bswap);
    }
    two_blocks(state, x[0], x[1], x[2], x[3], wk, true);
  }
  if (num_blks == 1) {
    const __m128i* lo = reinterpret_cast<const __m128i*>(p);
    __m256i x[4];
    for (int i = 0; i < 4; ++i) {
      x[i] = _mm256_shuffle_epi8(
          _mm256_broadcastsi128_si256(_mm_loadu_si128(lo + i)), bswap);
    }
    two_blocks(state, x[0], x[1], x[2], x[3], wk, false);
  }
}

}  // namespace cppcrypto
