// HMAC: the pads from the key, and the inner and outer hash.
#include "crypto/hmac.h"

#include <cstring>

namespace cppcrypto {

// Passes the string's bytes as the key, so embedded zero bytes count and an empty string gives an
// empty key.
hmac::hmac(const crypto_hash& hash, const std::string& key)
    : hmac(hash, reinterpret_cast<const unsigned char*>(key.data()),
           key.size()) {}

hmac::hmac(const crypto_hash& hash, const unsigned char* key, size_t keylen)
    : hash_(hash.clone()),
      ipad_(hash_->blocksize() / 8),
      opad_(hash_->blocksize() / 8) {
  // The pads must be built before the resumable check, because save_pad_states absorbs them.
  construct(key, keylen);
  resumable_ = detail::chain_state_supported(*hash_);
  if (resumable_) save_pad_states();
}

hmac::~hmac() { clear(); }

// Example over SHA-256: nb is 64 bytes, so a 100-byte key is hashed to 32 bytes and those 32 bytes
// stand in for it in both pads. A key of at most 64 bytes is copied as it is, and an empty key
// copies nothing.
void hmac::construct(const unsigned char* key, size_t keylen) {
  const size_t nb = ipad_.size();
  unsigned char* ipad = ipad_.get();
  unsigned char* opad = opad_.get();
  if (keylen > nb) {
    hash_->hash_string(key, keylen, ipad);
    std::memcpy(opad, ipad, hash_->hashsize() / 8);
  } else if (keylen > 0) {
    std::memcpy(ipad, key, keylen);
    std::memcpy(opad, key, keylen);
  }
  // The XOR runs over the whole block, so pad bytes past the key bytes take the plain 0x36 or
  // 0x5c.
  for (size_t i = 0; i < nb; ++i) {
    opad[i] ^= 0x5c;
    ipad[i] ^= 0x36;
  }
}

// Each pad fills exactly one 64-byte SHA-256 block, so each saved state has pos 0 and a total of
// 512 bits, which is what save_chain_state needs.
void hmac::save_pad_states() {
  hash_->init();
  hash_->update(ipad_.get(), ipad_.size());
  detail::save_chain_state(*hash_, inner_state_);
  hash_->init();
  hash_->update(opad_.get(), opad_.size());
  detail::save_chain_state(*hash_, outer_state_);
  states_saved_ = true;
}

void hmac::init() {
  // After clear() the states are gone but the pads remain, so the first init() saves the states
  // again.
  if (resumable_ && !states_saved_) save_pad_states();
  if (states_saved_) {
    detail::load_chain_state(*hash_, inner_state_);
    return;
  }
  hash_->init();
  hash_->update(ipad_.get(), ipad_.size());
}

void hmac::update(const unsigned char* data, size_t len) {
  hash_->update(data, len);
}

void hmac::final(unsigned char* hash) {
  const size_t hs = hashsize() / 8;
  // The inner digest is key-dependent: it lives on the stack for the usual
  // sizes and is wiped either way.
  unsigned char local[64];
  std::unique_ptr<wiping_buffer> large;
  unsigned char* inner = local;
  if (hs > sizeof local) {
    large = std::make_unique<wiping_buffer>(hs);
    inner = large->get();
  }
  hash_->final(inner);
  // The outer hash restarts from the opad state and absorbs only the inner digest.
  if (states_saved_) {
    detail::load_chain_state(*hash_, outer_state_);
  } else {
    hash_->init();
    hash_->update(opad_.get(), opad_.size());
  }
  hash_->update(inner, hs);
  zero_memory(local, sizeof local);
  hash_->final(hash);
}

crypto_hash* hmac::clone() const {
  // The empty-key constructor sets resumable_ for this hash type; its empty-key pads and states
  // are then overwritten with this object's.
  hmac* c = new hmac(*hash_, nullptr, 0);
  std::memcpy(c->ipad_.get(), ipad_.get(), ipad_.size());
  std::memcpy(c->opad_.get(), opad_.get(), opad_.size());
  // Both hashes are of one type, so the saved states carry over as they are.
  c->states_saved_ = states_saved_;
  c->inner_state_ = inner_state_;
  c->outer_state_ = outer_state_;
  return c;
}

void hmac::clear() {
  // The pads are kept, so the object can be initialised and used again with the same key.
  hash_->clear();
  inner_state_.wipe();
  outer_state_.wipe();
  states_saved_ = false;
}

}  // namespace cppcrypto
