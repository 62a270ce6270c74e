// The buffering and padding shared by the 64-byte-block digests (SHA-256,
// MD5): whole blocks of one update go to the block routine in one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cppcrypto {
namespace md_buffer {

// Appends len bytes: completes a held partial block first, then passes all
// whole blocks at once to compress(pointer, count), then keeps the rest.
template <typename Compress>
void update(unsigned char* m, size_t& pos, uint64_t& total,
            const unsigned char* data, size_t len, Compress compress) {
  if (pos > 0 && pos + len >= 64) {
    const size_t fill = 64 - pos;
    std::memcpy(m + pos, data, fill);
    compress(m, 1);
    total += fill * 8;
    data += fill;
    len -= fill;
    pos = 0;
  }
  if (len >= 64) {
    const size_t blocks = len / 64;
    compress(data, blocks);
    total += static_cast<uint64_t>(blocks) * 64 * 8;
    data += blocks * 64;
    len %= 64;
  }
  if (len > 0) {
    std::memcpy(m + pos, data, len);
    pos += len;
    total += static_cast<uint64_t>(len) * 8;
  }
}

// Appends 0x80, zeros and the bit length (big- or little-endian) and
// compresses the closing block or two.
template <typename Compress>
void finish(unsigned char* m, size_t& pos, uint64_t total, bool big_endian,
            Compress compress) {
  m[pos++] = 0x80;
  if (pos > 56) {
    std::memset(m + pos, 0, 64 - pos);
    compress(m, 1);
    pos = 0;
    std::memset(m, 0, 56);
  } else {
    std::memset(m + pos, 0, 56 - pos);
  }
  for (int i = 0; i < 8; ++i) {
    const int shift = big_endian ? 56 - 8 * i : 8 * i;
    m[56 + i] = static_cast<unsigned char>(total >> shift);
  }
  compress(m, 1);
}

}  // namespace md_buffer
}  // namespace cppcrypto
