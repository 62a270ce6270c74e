// The default multi-block calls of the block-cipher interface.
#include "crypto/block_cipher.h"

namespace cppcrypto {

void block_cipher::encrypt_blocks(const unsigned char* in, unsigned char* out,
                                  size_t n) {
  // blocksize() is in bits, so a 128-bit cipher steps 16 bytes; in and out advance together, so
  // in-place use works because encrypt_block allows it.
  const size_t bs = blocksize() / 8;
  for (size_t i = 0; i < n; ++i, in += bs, out += bs) encrypt_block(in, out);
}

void block_cipher::decrypt_blocks(const unsigned char* in, unsigned char* out,
                                  size_t n) {
  const size_t bs = blocksize() / 8;
  for (size_t i = 0; i < n; ++i, in += bs, out += bs) decrypt_block(in, out);
}

}  // namespace cppcrypto
