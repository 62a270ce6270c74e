// The interface of a keyed block cipher.  Sizes are in bits.
#pragma once

#include <cstddef>

namespace cppcrypto {

// An object is keyed by init() for one direction and then serves only that
// direction's block calls; clear() and the destructor wipe the keys.
class block_cipher {
 public:
  enum direction : unsigned int { encryption = 0, decryption = 1 };

  block_cipher() = default;
  virtual ~block_cipher() = default;

  virtual size_t blocksize() const = 0;
  virtual size_t keysize() const = 0;
  // A new unkeyed object of the same type, owned by the caller.
  virtual block_cipher* clone() const = 0;
  virtual void clear() = 0;
  // Reads keysize() / 8 bytes of key.
  virtual bool init(const unsigned char* key, direction dir) = 0;
  // One block; in and out may be the same memory.
  virtual void encrypt_block(const unsigned char* in, unsigned char* out) = 0;
  virtual void decrypt_block(const unsigned char* in, unsigned char* out) = 0;
  // n consecutive blocks, one after the other; n = 0 writes nothing.
  virtual void encrypt_blocks(const unsigned char* in, unsigned char* out,
                              size_t n);
  virtual void decrypt_blocks(const unsigned char* in, unsigned char* out,
                              size_t n);

 private:
  block_cipher(const block_cipher&) = delete;
  block_cipher& operator=(const block_cipher&) = delete;
};

}  // namespace cppcrypto
