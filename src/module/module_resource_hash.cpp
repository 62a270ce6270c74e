// The keyed digest that names the resource lock files.
#include "module/module_resource_hash.h"

#include "crypto/hmac.h"
#include "crypto/sha256.h"

namespace quarvel::hash {

namespace sha {

// Keyed by kHashKey, so the same text always gives the same digest and thus the same lock-file
// name.
digest256 Hasher<digest256>::operator()(const std::string& text) const {
  cppcrypto::sha256 hash;
  cppcrypto::hmac mac(hash, kHashKey);
  digest256 digest{};
  mac.hash_string(text, digest.data());
  return digest;
}

}  // namespace sha

std::string to_string(const digest256& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  // Runs i from 31 down to 0, so byte 31 gives the first two digits, and a lock-file name keeps
  // the digits of bytes 31 to 28.
  for (std::size_t i = digest.size(); i-- > 0;) {
    text.push_back(kDigits[digest[i] >> 4]);
    text.push_back(kDigits[digest[i] & 0xf]);
  }
  return text;
}

}  // namespace quarvel::hash
