// MD5 (RFC 1321) behind the hash interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/crypto_hash.h"
#include "crypto/inlinable.h"

namespace cppcrypto {

// Calling order: construct, init(), update()..., final(); init() again for
// the next message.  clear() zeroes the state words and the buffered block;
// the destructor does the same before it frees them.
class md5 : public crypto_hash {
 public:
  // The state starts zeroed, not initialised; throws std::bad_alloc.
  md5() = default;
  ~md5() override;

  void init() override;
  void update(const unsigned char* data, size_t len) override;
  // Writes 16 bytes.
  void final(unsigned char* hash) override;
  size_t hashsize() const override { return 128; }
  size_t blocksize() const override { return 512; }
  crypto_hash* clone() const override;
  void clear() override;

 protected:
  // num_blks 64-byte blocks into H; 0 returns at once.
  void transform(const unsigned char* data, uint64_t num_blks);

  // The additive constants and the rotation amounts of the 64 steps.
  static const uint32_t K[64];
  static const unsigned char S[64];
  // The step functions of the four rounds: step i turns a into b + ((a +
  // the round's mix of b, c, d + x + K[i]) rotated left by S[i]).
  QV_CRYPTO_INLINABLE static void roundf(uint32_t& a, uint32_t b, uint32_t c,
                                         uint32_t d, uint32_t x, unsigned i);
  QV_CRYPTO_INLINABLE static void roundg(uint32_t& a, uint32_t b, uint32_t c,
                                         uint32_t d, uint32_t x, unsigned i);
  QV_CRYPTO_INLINABLE static void roundh(uint32_t& a, uint32_t b, uint32_t c,
                                         uint32_t d, uint32_t x, unsigned i);
  QV_CRYPTO_INLINABLE static void roundi(uint32_t& a, uint32_t b, uint32_t c,
                                         uint32_t d, uint32_t x, unsigned i);

  aligned_pod_array<uint32_t, 4, 32> H;
  std::array<unsigned char, 64> m{};
  size_t pos = 0;
  uint64_t total = 0;
};

}  // namespace cppcrypto
