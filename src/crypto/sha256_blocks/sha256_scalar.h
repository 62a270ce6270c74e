// The SHA-256 compression of one block on eight working variables, without
// the final addition, for the portable and the general-register routines.
#pragma once

#include <cstdint>
#include <cstring>

#include "crypto/sha256_blocks/sha256_blocks.h"
#include "crypto/sha256_blocks/sha256_rounds.h"

namespace cppcrypto {
namespace sha256_detail {

inline uint32_t load_be32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

// v holds a..h on entry and the working variables after 64 rounds on exit.
inline void scalar_rounds(uint32_t v[8], const unsigned char* block) {
  uint32_t w[16];
  uint32_t wk[16];
  uint32_t a = v[0], b = v[1], c = v[2], d = v[3];
  uint32_t e = v[4], f = v[5], g = v[6], h = v[7];
  uint32_t bc = b ^ c;
  for (int i = 0; i < 16; ++i) {
    w[i] = load_be32(block + 4 * i);
    wk[i] = w[i] + SHA256_K[i];
  }
  QV_SHA256_16ROUNDS(a, b, c, d, e, f, g, h, wk, bc);
  for (int j = 16; j < 64; j += 16) {
    for (int i = 0; i < 16; ++i) {
      w[i] += QV_SHA256_SIG1(w[(i + 14) & 15]) + w[(i + 9) & 15] +
              QV_SHA256_SIG0(w[(i + 1) & 15]);
      wk[i] = w[i] + SHA256_K[j + i];
    }
    QV_SHA256_16ROUNDS(a, b, c, d, e, f, g, h, wk, bc);
  }
  v[0] = a, v[1] = b, v[2] = c, v[3] = d;
  v[4] = e, v[5] = f, v[6] = g, v[7] = h;
}

}  // namespace sha256_detail
}  // namespace cppcrypto
