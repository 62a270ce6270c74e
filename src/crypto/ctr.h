// The stream-cipher interface and counter mode over any block cipher, with
// the whole cipher block as one big-endian counter.
#pragma once

#include <cstddef>
#include <memory>

#include "crypto/block_cipher.h"
#include "crypto/inlinable.h"
#include "crypto/wiping_buffer.h"

namespace cppcrypto {

// Sizes are in bits.  Calling order: construct, init(), any number of
// encrypt()/decrypt() calls forming one continuous stream, init() again for
// a new stream.
class stream_cipher {
 public:
  stream_cipher() = default;
  virtual ~stream_cipher() = default;

  virtual size_t keysize() const = 0;
  virtual size_t ivsize() const = 0;
  // A new object of the same type, owned by the caller, needing init().
  virtual stream_cipher* clone() const = 0;
  virtual void clear() = 0;
  virtual void init(const unsigned char* key, size_t keylen,
                    const unsigned char* iv, size_t ivlen) = 0;
  // in and out may be the same memory.
  virtual void encrypt(const unsigned char* in, size_t len,
                       unsigned char* out) = 0;
  virtual void decrypt(const unsigned char* in, size_t len,
                       unsigned char* out) = 0;

 private:
  stream_cipher(const stream_cipher&) = delete;
  stream_cipher& operator=(const stream_cipher&) = delete;
};

// Counter mode (NIST SP 800-38A).  The first keystream block is the
// encipherment of the IV padded with zero bytes; the counter then grows by
// one per block as a big-endian number, wrapping from all 0xff to zero.
// clear() and the destructor wipe the keystream, the counter and the keys.
class ctr : public stream_cipher {
 public:
  // The cipher is only cloned (unkeyed); it may be destroyed afterwards.
  explicit ctr(const block_cipher& cipher);
  ~ctr() override;

  size_t keysize() const override { return cipher_->keysize(); }
  size_t ivsize() const override { return cipher_->blocksize(); }
  stream_cipher* clone() const override;
  void clear() override;
  // Keys the cipher for encryption with keysize() / 8 bytes of key (keylen
  // is not consulted).  The counter block takes the first min(ivlen,
  // block size) bytes of iv and zeros after them: a longer IV is cut to the
  // block.
  void init(const unsigned char* key, size_t keylen, const unsigned char* iv,
            size_t ivlen) override;
  void encrypt(const unsigned char* in, size_t len,
               unsigned char* out) override;
  // The same operation as encrypt.
  void decrypt(const unsigned char* in, size_t len,
               unsigned char* out) override;

 private:
  // Makes the next keystream block: enciphers the counter into block_ and
  // advances the counter.
  QV_CRYPTO_INLINABLE void incrementCounter();
  // XORs one whole block of nb_ bytes of keystream ks over in into out: in
  // 128-bit lanes for the common block sizes when the processor has SSE2,
  // else byte by byte.
  QV_CRYPTO_INLINABLE void xor_block(const unsigned char* in,
                                     const unsigned char* ks,
                                     unsigned char* out, bool sse2) const;
  // 16, 32 and 64 bytes in one, two and four 128-bit XORs.
  QV_CRYPTO_INLINABLE static void xor_block_128(const unsigned char* in,
                                                const unsigned char* ks,
                                                unsigned char* out);
  QV_CRYPTO_INLINABLE static void xor_block_256(const unsigned char* in,
                                                const unsigned char* ks,
                                                unsigned char* out);
  QV_CRYPTO_INLINABLE static void xor_block_512(const unsigned char* in,
                                                const unsigned char* ks,
                                                unsigned char* out);
  // n bytes, 17 to 31: one 128-bit XOR for the first 16, the rest byte by
  // byte.
  QV_CRYPTO_INLINABLE static void xor_block_128n(const unsigned char* in,
                                                 const unsigned char* ks,
                                                 unsigned char* out, size_t n);

  size_t nb_;
  std::unique_ptr<block_cipher> cipher_;
  wiping_buffer block_;  // the current keystream block
  wiping_buffer iv_;     // the counter: the input of the next keystream block
  size_t pos = 0;        // bytes of block_ used; 0 or nb_: none waiting
  // Keystream for several blocks at once on long inputs, so the cipher can
  // work on them side by side.
  wiping_buffer batch_;
};

}  // namespace cppcrypto
