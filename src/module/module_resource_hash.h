// The keyed digest (HMAC-SHA256 under the program's fixed key) that names the
// resource lock files, and its hexadecimal text.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "common/qv_fixed_keys.h"

namespace quarvel::hash {

using digest256 = std::array<unsigned char, 32>;

// Number of hexadecimal digits of the digest text that a lock-file name keeps.
inline constexpr std::size_t hash_substr_length = 8;

namespace sha {

template <typename Digest>
struct Hasher;

// HMAC-SHA256 of the text's bytes under kHashKey.
template <>
struct Hasher<digest256> {
  digest256 operator()(const std::string& text) const;
};

template <typename Digest>
Digest make_hash(std::string text) {
  return Hasher<Digest>()(text);
}

}  // namespace sha

// 64 lowercase hexadecimal digits, two per byte, taking the bytes from the
// last (index 31) to the first.
std::string to_string(const digest256& digest);

}  // namespace quarvel::hash
