// A fixed-size heap byte buffer that overwrites itself with zeros before it
// is released, for keys, pads, counters and keystream.
#pragma once

#include <cstddef>
#include <memory>

#include "crypto/crypto_hash.h"

namespace cppcrypto {

class wiping_buffer {
 public:
  // n zero bytes; throws std::bad_alloc.
  explicit wiping_buffer(size_t n) : p_(new unsigned char[n]()), n_(n) {}
  ~wiping_buffer() { wipe(); }
  wiping_buffer(const wiping_buffer&) = delete;
  wiping_buffer& operator=(const wiping_buffer&) = delete;

  unsigned char* get() { return p_.get(); }
  const unsigned char* get() const { return p_.get(); }
  size_t size() const { return n_; }
  void wipe() {
    if (p_) zero_memory(p_.get(), n_);
  }

 private:
  std::unique_ptr<unsigned char[]> p_;
  size_t n_;
};

}  // namespace cppcrypto
