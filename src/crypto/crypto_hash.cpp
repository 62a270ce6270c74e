// The shared parts of the hash interface: hash_string, the size checks, the
// wiping helper and the aligned allocation behind aligned_pod_array.
#include "crypto/crypto_hash.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace cppcrypto {

void zero_memory(void* v, size_t n) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(v);
  while (n--) *p++ = 0;
}

void* aligned_zeroed_alloc(size_t align, size_t bytes) {
  // aligned_alloc wants the size to be a multiple of the alignment; a size
  // that cannot be rounded up fails like any other impossible request.
  if (bytes > SIZE_MAX - align) throw std::bad_alloc();
  const size_t rounded = (bytes + align - 1) / align * align;
  void* p = std::aligned_alloc(align, rounded);
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, rounded);
  return p;
}

void aligned_free(void* p) { std::free(p); }

void crypto_hash::hash_string(const unsigned char* data, size_t len,
                              unsigned char* hash) {
  init();
  update(data, len);
  final(hash);
}

void crypto_hash::hash_string(const char* data, size_t len,
                              unsigned char* hash) {
  hash_string(reinterpret_cast<const unsigned char*>(data), len, hash);
}

void crypto_hash::hash_string(const std::string& data, unsigned char* hash) {
  hash_string(data.data(), data.size(), hash);
}

void crypto_hash::validate_hash_size(size_t hs,
                                     std::initializer_list<size_t> set) const {
  if (hs == 0) throw std::runtime_error("hash size can't be zero");
  for (size_t allowed : set) {
    if (hs == allowed) return;
  }
  throw std::runtime_error("invalid hash size");
}

void crypto_hash::validate_hash_size(size_t hs, size_t max) const {
  if (hs == 0) throw std::runtime_error("hash size can't be zero");
  if (hs % 8 != 0) {
    throw std::runtime_error("cppcrypto does not support non-byte hash sizes");
  }
  if (hs > max) throw std::runtime_error("invalid hash size");
}

}  // namespace cppcrypto
