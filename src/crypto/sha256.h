// SHA-256 and SHA-224 (FIPS 180-4) behind the hash interface, with the block
// routine chosen once per object from the processor's features.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "crypto/crypto_hash.h"
#include "crypto/hash_state.h"

namespace cppcrypto {

// Calling order: construct, init(), update()..., final(); init() again for
// the next message.  clear() zeroes the state words and the buffered block;
// the destructor does the same before it frees them.
class sha256 : public crypto_hash {
 public:
  // Chooses the block routine; the state starts zeroed, not initialised.
  // Throws std::bad_alloc when the aligned state cannot be allocated.
  sha256();
  ~sha256() override;

  void init() override;
  void update(const unsigned char* data, size_t len) override;
  // Writes hashsize() / 8 bytes.
  void final(unsigned char* hash) override;
  size_t hashsize() const override { return 256; }
  size_t blocksize() const override { return 512; }
  crypto_hash* clone() const override;
  void clear() override;

 protected:
  // The portable routine: num_blks blocks into H; 0 returns at once.
  void transform(void* m, uint64_t num_blks);
  // Sets the eight initial state words and empties the message.
  void start(const uint32_t* initial);

  std::function<void(void*, uint64_t)> transfunc;
  aligned_pod_array<uint32_t, 8, 32> H;
  std::array<unsigned char, 64> m{};
  size_t pos = 0;
  uint64_t total = 0;

 private:
  // HMAC's saved pad states.
  friend void detail::save_chain_state(const crypto_hash& h,
                                       detail::chain_state& s);
  friend void detail::load_chain_state(crypto_hash& h,
                                       const detail::chain_state& s);
};

class sha224 : public sha256 {
 public:
  void init() override;
  size_t hashsize() const override { return 224; }
  crypto_hash* clone() const override;
};

}  // namespace cppcrypto
