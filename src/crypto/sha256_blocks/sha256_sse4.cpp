// The SSSE3 SHA-256 block routine: the message schedule four words at a time
// in 128-bit lanes, interleaved with the scalar rounds.  Only this routine's
// functions are built for SSSE3, through their target attributes.
#include <immintrin.h>

#include <cstdint>

#include "crypto/sha256_blocks/sha256_blocks.h"

// Without rorx each rotation needs a copy, yet the shorter latency of three
// independent rotations pays: the rounds wait on the big sigmas.
#define QV_SHA256_INDEPENDENT_ROTATIONS
#include "crypto/sha256_blocks/sha256_rounds.h"

#define QV_SSE4 __attribute__((target("sse2,ssse3")))

namespace cppcrypto {
namespace {

// Byte order mask: reverses the bytes of each 32-bit word.
alignas(16) const unsigned char kByteSwap[16] = {3,  2,  1, 0, 7,  6,  5,  4,
                                                 11, 10, 9, 8, 15, 14, 13, 12};

QV_SSE4 inline __m128i sig0(__m128i x) {
  return _mm_xor_si128(
      _mm_xor_si128(
          _mm_xor_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)),
          _mm_xor_si128(_mm_srli_epi32(x, 18), _mm_slli_epi32(x, 14))),
      _mm_srli_epi32(x, 3));
}

QV_SSE4 inline __m128i sig1(__m128i x) {
  return _mm_xor_si128(
      _mm_xor_si128(
          _mm_xor_si128(_mm_srli_epi32(x, 17), _mm_slli_epi32(x, 15)),
          _mm_xor_si128(_mm_srli_epi32(x, 19), _mm_slli_epi32(x, 13))),
      _mm_srli_epi32(x, 10));
}

// W[t..t+3] from x0 = W[t-16..t-13], x1, x2, x3 = W[t-4..t-1].
QV_SSE4 inline __m128i schedule(__m128i x0, __m128i x1, __m128i x2,
                                __m128i x3) {
  const __m128i w15 = _mm_alignr_epi8(x1, x0, 4);
  const __m128i w7 = _mm_alignr_epi8(x3, x2, 4);
  __m128i t = _mm_add_epi32(_mm_add_epi32(x0, w7), sig0(w15));
  // The first two words need W[t-2] and W[t-1], the last two the first two.
  t = _mm_add_epi32(t, sig1(_mm_srli_si128(x3, 8)));
  t = _mm_add_epi32(t, _mm_slli_si128(sig1(t), 8));
  return t;
}

}  // namespace

QV_SSE4 void sha256_sse4(void* data, uint32_t* state, uint64_t num_blks) {
  if (num_blks == 0) return;
  const __m128i bswap =
      _mm_load_si128(reinterpret_cast<const __m128i*>(kByteSwap));
  const __m128i* k = reinterpret_cast<const __m128i*>(SHA256_K);
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  alignas(16) uint32_t wk[16];
  __m128i* wkv = reinterpret_cast<__m128i*>(wk);
  do {
    uint32_t bc = b ^ c;
    const __m128i* in = reinterpret_cast<const __m128i*>(p);
    __m128i x0 = _mm_shuffle_epi8(_mm_loadu_si128(in), bswap);
    __m128i x1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), bswap);
    __m128i x2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), bswap);
    __m128i x3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), bswap);
    for (int j = 0; j < 12; j += 4) {
      _mm_store_si128(wkv, _mm_add_epi32(x0, _mm_load_si128(k + j)));
      x0 = schedule(x0, x1, x2, x3);
      QV_SHA256_4ROUNDS(a, b, c, d, e, f, g, h, wk, bc);
      _mm_store_si128(wkv + 1, _mm_add_epi32(x1, _mm_load_si128(k + j + 1)));
      x1 = schedule(x1, x2, x3, x0);
      QV_SHA256_4ROUNDS(e, f, g, h, a, b, c, d, wk + 4, bc);
      _mm_store_si128(wkv + 2, _mm_add_epi32(x2, _mm_load_si128(k + j + 2)));
      x2 = schedule(x2, x3, x0, x1);
      QV_SHA256_4ROUNDS(a, b, c, d, e, f, g, h, wk + 8, bc);
      _mm_store_si128(wkv + 3, _mm_add_epi32(x3, _mm_load_si128(k + j + 3)));
      x3 = schedule(x3, x0, x1, x2);
      QV_SHA256_4ROUNDS(e, f, g, h, a, b, c, d, wk + 12, bc);
    }
    _mm_store_si128(wkv, _mm_add_epi32(x0, _mm_load_si128(k + 12)));
    _mm_store_si128(wkv + 1, _mm_add_epi32(x1, _mm_load_si128(k + 13)));
    _mm_store_si128(wkv + 2, _mm_add_epi32(x2, _mm_load_si128(k + 14)));
    _mm_store_si128(wkv + 3, _mm_add_epi32(x3, _mm_load_si128(k + 15)));
    QV_SHA256_16ROUNDS(a, b, c, d, e, f, g, h, wk, bc);
    a = state[0] += a, b = state[1] += b, c = state[2] += c;
    d = state[3] += d, e = state[4] += e, f = state[5] += f;
    g = state[6] += g, h = state[7] += h;
    p += 64;
  } while (--num_blks != 0);
}

}  // namespace cppcrypto
