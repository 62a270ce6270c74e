// HMAC (RFC 2104) over any hash of the hash interface, itself a hash.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "crypto/crypto_hash.h"
#include "crypto/hash_state.h"
#include "crypto/wiping_buffer.h"

namespace cppcrypto {

// Keyed at construction, not initialised: init() (or hash_string) comes
// before the first update().  The key cannot change.  clear() wipes the
// inner hash state and the saved pad states; the destructor wipes the pads
// as well.
class hmac : public crypto_hash {
 public:
  // The hash is only cloned; it may be destroyed afterwards.  A key longer
  // than the hash's block is replaced by its digest.  Throws std::bad_alloc.
  hmac(const crypto_hash& hash, const std::string& key);
  hmac(const crypto_hash& hash, const unsigned char* key, size_t keylen);
  ~hmac() override;

  void init() override;
  void update(const unsigned char* data, size_t len) override;
  // Writes hashsize() / 8 bytes.
  void final(unsigned char* hash) override;
  size_t hashsize() const override { return hash_->hashsize(); }
  size_t blocksize() const override { return hash_->blocksize(); }
  // Same key, a fresh inner hash, not initialised.
  crypto_hash* clone() const override;
  void clear() override;

 private:
  void construct(const unsigned char* key, size_t keylen);
  // Absorbs each pad block once and keeps the hash's state after it.
  void save_pad_states();

  std::unique_ptr<crypto_hash> hash_;
  // The key block XORed with 0x36 and with 0x5c; they wipe themselves.
  wiping_buffer ipad_;
  wiping_buffer opad_;
  // Over a hash whose state can be saved (SHA-256, SHA-224): its state after
  // the ipad block and after the opad block, so that each message costs the
  // blocks of its own text only.  Other hashes absorb the pads every time.
  // clear() wipes the states; the next init() saves them again.
  bool resumable_ = false;
  bool states_saved_ = false;
  detail::chain_state inner_state_{};
  detail::chain_state outer_state_{};
};

}  // namespace cppcrypto
