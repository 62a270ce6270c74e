// The hash interface shared by every digest and by HMAC, the wiping helper and
// the aligned state array that the hashes keep their chaining values in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace cppcrypto {

// Writes n zero bytes through a volatile pointer so that the stores survive
// optimisation even when the memory is released right afterwards.
void zero_memory(void* v, size_t n);

// A heap array of N plain values of type T aligned to Align bytes.  The
// constructor throws std::bad_alloc when the memory cannot be had; the
// contents start zeroed, so a hash used before init() reads defined bytes.
// Not copyable; moving leaves the source empty, so the array is released
// exactly once.
template <typename T, size_t N, size_t Align>
class aligned_pod_array {
 public:
  aligned_pod_array();
  ~aligned_pod_array() { reset(); }
  aligned_pod_array(const aligned_pod_array&) = delete;
  aligned_pod_array& operator=(const aligned_pod_array&) = delete;
  aligned_pod_array(aligned_pod_array&& other) noexcept : t(other.t) {
    other.t = nullptr;
  }
  aligned_pod_array& operator=(aligned_pod_array&& other) noexcept {
    if (this != &other) {
      reset();
      t = other.t;
      other.t = nullptr;
    }
    return *this;
  }

  T* get() { return t; }
  const T* get() const { return t; }
  operator T*() { return t; }
  operator const T*() const { return t; }
  size_t size() const { return N; }
  size_t bytes() const { return N * sizeof(T); }
  // Releases the array; the pointer becomes null so a second reset() or the
  // destructor frees nothing twice.
  void reset();

 private:
  T* t;
};

// Allocates `bytes` bytes aligned to `align` (a power of two that is a
// multiple of sizeof(void*)), zero-filled; throws std::bad_alloc on failure.
void* aligned_zeroed_alloc(size_t align, size_t bytes);
void aligned_free(void* p);

template <typename T, size_t N, size_t Align>
aligned_pod_array<T, N, Align>::aligned_pod_array()
    : t(static_cast<T*>(aligned_zeroed_alloc(Align, N * sizeof(T)))) {}

template <typename T, size_t N, size_t Align>
void aligned_pod_array<T, N, Align>::reset() {
  aligned_free(t);
  t = nullptr;
}

// A message digest.  Sizes are in bits.  Calling order: construct, init(),
// any number of update(), final(), and init() again for the next message;
// no constructor calls init().  Objects cannot be copied: clone() gives a
// new, uninitialised object of the same type (an HMAC clone keeps its key).
class crypto_hash {
 public:
  crypto_hash() = default;
  virtual ~crypto_hash() = default;

  virtual void init() = 0;
  virtual void update(const unsigned char* data, size_t len) = 0;
  // Completes the message and writes hashsize() / 8 bytes to hash.
  virtual void final(unsigned char* hash) = 0;
  virtual size_t hashsize() const = 0;
  virtual size_t blocksize() const = 0;
  // A new heap object of the same type, owned by the caller, carrying none
  // of this object's message state and needing init() before use.
  virtual crypto_hash* clone() const = 0;
  // Overwrites the data-dependent state with zeros; init() is needed after.
  virtual void clear() = 0;

  // init(), update(data, len), final(hash): buffered data is ignored.
  void hash_string(const unsigned char* data, size_t len, unsigned char* hash);
  void hash_string(const char* data, size_t len, unsigned char* hash);
  void hash_string(const std::string& data, unsigned char* hash);

 protected:
  // For hashes whose digest size is a parameter.  Throw std::runtime_error
  // with "hash size can't be zero", "invalid hash size" or "cppcrypto does
  // not support non-byte hash sizes".
  void validate_hash_size(size_t hs, std::initializer_list<size_t> set) const;
  void validate_hash_size(size_t hs, size_t max) const;

 private:
  crypto_hash(const crypto_hash&) = delete;
  crypto_hash& operator=(const crypto_hash&) = delete;
};

}  // namespace cppcrypto
