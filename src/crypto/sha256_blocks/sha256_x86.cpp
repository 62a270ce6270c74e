// The general-register SHA-256 block routine, with the final addition into
// the aligned state done in SSE2 lanes.
#include <emmintrin.h>

#include <cstdint>

#include "crypto/sha256_blocks/sha256_blocks.h"
#include "crypto/sha256_blocks/sha256_scalar.h"

namespace cppcrypto {

void X86_SHA256_HashBlocks(uint32_t* state, const uint32_t* data, size_t len) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  __m128i* s = reinterpret_cast<__m128i*>(state);
  do {
    uint32_t v[8];
    for (int i = 0; i < 8; ++i) v[i] = state[i];
    sha256_detail::scalar_rounds(v, p);
    _mm_store_si128(
        s, _mm_add_epi32(_mm_load_si128(s),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(v))));
    _mm_store_si128(
        s + 1, _mm_add_epi32(
                   _mm_load_si128(s + 1),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 4))));
    p += 64;
    len -= 64;
  } while (len != 0);
}

}  // namespace cppcrypto
