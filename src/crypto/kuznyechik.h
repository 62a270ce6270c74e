// The Kuznyechik block cipher (GOST R 34.12-2015, RFC 7801): 128-bit blocks,
// 256-bit keys.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/block_cipher.h"

namespace cppcrypto {

// Byte 0 of a block or key in memory is the standard's most significant
// byte, so the standard's examples apply in their printed order.
class kuznyechik : public block_cipher {
 public:
  // Unkeyed; the first object also builds the shared lookup tables.
  kuznyechik();
  ~kuznyechik() override;

  size_t blocksize() const override { return 128; }
  size_t keysize() const override { return 256; }
  block_cipher* clone() const override;
  // Zeroes the ten iteration keys.
  void clear() override;
  // Always true.
  bool init(const unsigned char* key, direction dir) override;
  void encrypt_block(const unsigned char* in, unsigned char* out) override;
  void decrypt_block(const unsigned char* in, unsigned char* out) override;
  // Several blocks side by side, so that their table lookups overlap.
  void encrypt_blocks(const unsigned char* in, unsigned char* out,
                      size_t n) override;

 protected:
  // K1 to K10, two 64-bit words each in memory order; K2 to K10 in the
  // inverse-L form when keyed for decryption.
  alignas(16) uint64_t rk[10][2];
};

}  // namespace cppcrypto
