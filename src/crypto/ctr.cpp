// Counter mode: the keystream from the enciphered counter, XORed over the
// input in 128-bit SSE2 lanes where the processor has them.
#include "crypto/ctr.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "crypto/cpuinfo.h"

namespace cppcrypto {
namespace {

// How many blocks one batch of keystream holds.
constexpr size_t kBatchBlocks = 8;

inline void xor_bytes(const unsigned char* in, const unsigned char* ks,
                      unsigned char* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = in[i] ^ ks[i];
}

// Adds one to an n-byte big-endian number, wrapping to zero.
inline void add_one(unsigned char* c, size_t n) {
  // The carry runs from the last, least significant byte: {0x00, 0xFF} becomes {0x01, 0x00}.
  for (size_t i = n; i-- > 0;) {
    if (++c[i] != 0) break;
  }
}

}  // namespace

// The cipher is cloned, so this object owns an unkeyed copy that init() keys; batch_ holds
// kBatchBlocks blocks of keystream.
ctr::ctr(const block_cipher& cipher)
    : nb_(cipher.blocksize() / 8),
      cipher_(cipher.clone()),
      block_(nb_),
      iv_(nb_),
      batch_(nb_ * kBatchBlocks) {}

ctr::~ctr() { clear(); }

// The copy carries neither key nor counter, so init() is needed.
stream_cipher* ctr::clone() const { return new ctr(*cipher_); }

void ctr::clear() {
  block_.wipe();
  iv_.wipe();
  batch_.wipe();
  cipher_->clear();
}

void ctr::init(const unsigned char* key, size_t /*keylen*/,
               const unsigned char* iv, size_t ivlen) {
  cipher_->init(key, block_cipher::encryption);
  // keylen is unused because the cipher reads keysize() / 8 key bytes. A short IV is zero-padded
  // and a long one cut: a 12-byte IV with 16-byte blocks gets 4 zero bytes as the counter's low
  // end.
  const size_t n = std::min(ivlen, nb_);
  std::memcpy(iv_.get(), iv, n);
  std::memset(iv_.get() + n, 0, nb_ - n);
  // Leftover keystream from an earlier message is dropped.
  pos = 0;
}

void ctr::xor_block_128(const unsigned char* in, const unsigned char* ks,
                        unsigned char* out) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ks));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(a, b));
}

void ctr::xor_block_256(const unsigned char* in, const unsigned char* ks,
                        unsigned char* out) {
  xor_block_128(in, ks, out);
  xor_block_128(in + 16, ks + 16, out + 16);
}

void ctr::xor_block_512(const unsigned char* in, const unsigned char* ks,
                        unsigned char* out) {
  xor_block_256(in, ks, out);
  xor_block_256(in + 32, ks + 32, out + 32);
}

void ctr::xor_block_128n(const unsigned char* in, const unsigned char* ks,
                         unsigned char* out, size_t n) {
  xor_block_128(in, ks, out);
  xor_bytes(in + 16, ks + 16, out + 16, n - 16);
}

inline void ctr::xor_block(const unsigned char* in, const unsigned char* ks,
                           unsigned char* out, bool sse2) const {
  if (sse2) {
    if (nb_ == 16) return xor_block_128(in, ks, out);
    if (nb_ == 32) return xor_block_256(in, ks, out);
    if (nb_ == 64) return xor_block_512(in, ks, out);
    // Example: nb_ = 24 gives one SSE lane plus 8 bytes; other sizes, or a processor without SSE2,
    // XOR byte by byte.
    if (nb_ > 16 && nb_ < 32) return xor_block_128n(in, ks, out, nb_);
  }
  xor_bytes(in, ks, out, nb_);
}

void ctr::incrementCounter() {
  // block_ receives the keystream of the current counter, which then advances.
  cipher_->encrypt_block(iv_.get(), block_.get());
  add_one(iv_.get(), nb_);
}

void ctr::encrypt(const unsigned char* in, size_t len, unsigned char* out) {
  size_t k = 0;
  // pos counts the bytes of block_ already used. Example with 16-byte blocks: a 5-byte call leaves
  // pos at 5, and a following 20-byte call uses the 11 remaining bytes first, so the two calls
  // equal one 25-byte call.
  if (pos > 0) {
    for (; pos < nb_ && k < len; ++pos, ++k) out[k] = in[k] ^ block_.get()[pos];
  }
  if (k == len) return;
  pos = 0;
  const bool sse2 = cpu_info::sse2();
  // Long inputs: a batch of counters enciphered together, then one XOR.
  const size_t batch_bytes = batch_.size();
  unsigned char* ks = batch_.get();
  while (len - k >= batch_bytes) {
    for (size_t b = 0; b < kBatchBlocks; ++b) {
      // Counters are copied in the order incrementCounter would use them, then enciphered in place
      // in one call, so the batched and single-block paths give the same stream.
      std::memcpy(ks + b * nb_, iv_.get(), nb_);
      add_one(iv_.get(), nb_);
    }
    cipher_->encrypt_blocks(ks, ks, kBatchBlocks);
    for (size_t b = 0; b < kBatchBlocks; ++b, k += nb_)
      xor_block(in + k, ks + b * nb_, out + k, sse2);
  }
  while (k < len) {
    incrementCounter();
    const size_t left = len - k;
    if (left >= nb_) {
      xor_block(in + k, block_.get(), out + k, sse2);
      k += nb_;
    } else {
      xor_bytes(in + k, block_.get(), out + k, left);
      // Only a partial last block leaves pos set, so the next call resumes inside block_.
      pos = left;
      break;
    }
  }
}

void ctr::decrypt(const unsigned char* in, size_t len, unsigned char* out) {
  // XOR with the same keystream undoes itself, so decryption is the same as encryption.
  encrypt(in, len, out);
}

}  // namespace cppcrypto
