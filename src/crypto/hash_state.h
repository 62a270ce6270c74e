// Internal to the crypto library: the chaining state of a SHA-256 or SHA-224
// object between whole blocks, saved and restored so that HMAC absorbs its
// two pad blocks once per key instead of once per message.  Not installed
// with the public headers.
#pragma once

#include <cstdint>

#include "crypto/crypto_hash.h"

namespace cppcrypto {
namespace detail {

// The eight state words and the message length in bits, at a block boundary.
struct chain_state {
  uint32_t h[8];
  uint64_t total;

  void wipe() { zero_memory(this, sizeof *this); }
};

// True when h's state can be saved and restored: its type is exactly sha256
// or sha224.  A type derived from them may keep state of its own, so it
// takes the ordinary road.
bool chain_state_supported(const crypto_hash& h);

// h is of a supported type and has absorbed whole blocks since init().
void save_chain_state(const crypto_hash& h, chain_state& s);

// Puts h where it was when s was saved from an object of the same type; the
// message goes on with update().
void load_chain_state(crypto_hash& h, const chain_state& s);

}  // namespace detail
}  // namespace cppcrypto
