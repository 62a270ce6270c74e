// MD5: buffering, padding and the RFC 1321 compression.
#include "crypto/md5.h"

#include <cstring>

#include "crypto/md_buffer.h"

namespace cppcrypto {
namespace {

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The four step functions; each step adds its function, a message word and
// the constant, rotates and adds b.
#define QV_MD5_STEP(f, a, b, c, d, x, k, s) \
  (a) = (b) + rotl((a) + f((b), (c), (d)) + (x) + (k), (s))
#define QV_MD5_F(b, c, d) ((((c) ^ (d)) & (b)) ^ (d))
#define QV_MD5_G(b, c, d) ((((b) ^ (c)) & (d)) ^ (c))
#define QV_MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define QV_MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))

inline uint32_t load_le32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);  // x86 is little-endian, as MD5 reads its words
  return v;
}

}  // namespace

md5::~md5() { clear(); }

void md5::init() {
  uint32_t* h = H.get();
  h[0] = 0x67452301;
  h[1] = 0xefcdab89;
  h[2] = 0x98badcfe;
  h[3] = 0x10325476;
  pos = 0;
  total = 0;
}

void md5::update(const unsigned char* data, size_t len) {
  md_buffer::update(
      m.data(), pos, total, data, len,
      [this](const unsigned char* d, uint64_t n) { transform(d, n); });
}

void md5::final(unsigned char* hash) {
  md_buffer::finish(
      m.data(), pos, total, false,
      [this](const unsigned char* d, uint64_t n) { transform(d, n); });
  std::memcpy(hash, H.get(), 16);
}

crypto_hash* md5::clone() const { return new md5; }

void md5::clear() {
  zero_memory(H.get(), H.bytes());
  zero_memory(m.data(), m.size());
}

void md5::transform(const unsigned char* data, uint64_t num_blks) {
  uint32_t* h = H.get();
  for (; num_blks != 0; --num_blks, data += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le32(data + 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];

    QV_MD5_STEP(QV_MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
    QV_MD5_STEP(QV_MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
    QV_MD5_STEP(QV_MD5_F, c, d, a, b, x[2], 0x242070db, 17);
    QV_MD5_STEP(QV_MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
    QV_MD5_STEP(QV_MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
    QV_MD5_STEP(QV_MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
    QV_MD5_STEP(QV_MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
    QV_MD5_STEP(QV_MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
    QV_MD5_STEP(QV_MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
    QV_MD5_STEP(QV_MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
    QV_MD5_STEP(QV_MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
    QV_MD5_STEP(QV_MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
    QV_MD5_STEP(QV_MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
    QV_MD5_STEP(QV_MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
    QV_MD5_STEP(QV_MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
    QV_MD5_STEP(QV_MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

    QV_MD5_STEP(QV_MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
    QV_MD5_STEP(QV_MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
    QV_MD5_STEP(QV_MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
    QV_MD5_STEP(QV_MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    QV_MD5_STEP(QV_MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
    QV_MD5_STEP(QV_MD5_G, d, a, b, c, x[10], 0x02441453, 9);
    QV_MD5_STEP(QV_MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
    QV_MD5_STEP(QV_MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    QV_MD5_STEP(QV_MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
    QV_MD5_STEP(QV_MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
    QV_MD5_STEP(QV_MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
    QV_MD5_STEP(QV_MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
    QV_MD5_STEP(QV_MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
    QV_MD5_STEP(QV_MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    QV_MD5_STEP(QV_MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
    QV_MD5_STEP(QV_MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

    QV_MD5_STEP(QV_MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
    QV_MD5_STEP(QV_MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
    QV_MD5_STEP(QV_MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
    QV_MD5_STEP(QV_MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
    QV_MD5_STEP(QV_MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
    QV_MD5_STEP(QV_MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    QV_MD5_STEP(QV_MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    QV_MD5_STEP(QV_MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
    QV_MD5_STEP(QV_MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
    QV_MD5_STEP(QV_MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
    QV_MD5_STEP(QV_MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
    QV_MD5_STEP(QV_MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
    QV_MD5_STEP(QV_MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
    QV_MD5_STEP(QV_MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
    QV_MD5_STEP(QV_MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    QV_MD5_STEP(QV_MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

    QV_MD5_STEP(QV_MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
    QV_MD5_STEP(QV_MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
    QV_MD5_STEP(QV_MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
    QV_MD5_STEP(QV_MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
    QV_MD5_STEP(QV_MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
    QV_MD5_STEP(QV_MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    QV_MD5_STEP(QV_MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
    QV_MD5_STEP(QV_MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
    QV_MD5_STEP(QV_MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    QV_MD5_STEP(QV_MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    QV_MD5_STEP(QV_MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
    QV_MD5_STEP(QV_MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
    QV_MD5_STEP(QV_MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
    QV_MD5_STEP(QV_MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
    QV_MD5_STEP(QV_MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    QV_MD5_STEP(QV_MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
  }
}

}  // namespace cppcrypto
