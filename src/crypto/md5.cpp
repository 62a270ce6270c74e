// MD5: buffering, padding and the RFC 1321 compression.
#include "crypto/md5.h"

#include <cstring>

#include "crypto/md_buffer.h"

namespace cppcrypto {
namespace {

// n is always one of S's amounts, 4 to 23, so neither shift reaches 32.
inline uint32_t rotl(uint32_t x, unsigned n) {
  return (x << n) | (x >> (32 - n));
}

inline uint32_t load_le32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);  // x86 is little-endian, as MD5 reads its words
  return v;
}

}  // namespace

// The additive constants of the 64 steps: the integer part of
// |sin(i + 1)| * 2^32.
const uint32_t md5::K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a,
    0xa8304613, 0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340,
    0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8,
    0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92,
    0xffeff47d, 0x85845dd1, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// The rotation of each step: four amounts per round, repeated four times.
const unsigned char md5::S[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

// The four step functions of the rounds, each with its own mixing of b, c and
// d: a becomes b + ((a + mix + x + K[i]) rotated left by S[i]).  Step i of
// the transform passes its message word x.
void md5::roundf(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x,
                 unsigned i) {
  // ((c ^ d) & b) ^ d takes each bit from c where b has a one and from d where b has a zero.
  a = b + rotl(a + (((c ^ d) & b) ^ d) + x + K[i], S[i]);
}

void md5::roundg(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x,
                 unsigned i) {
  // ((b ^ c) & d) ^ c takes each bit from b where d has a one and from c where it has a zero: the
  // same selector as roundf, with d choosing.
  a = b + rotl(a + (((b ^ c) & d) ^ c) + x + K[i], S[i]);
}

void md5::roundh(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x,
                 unsigned i) {
  // The parity of the three words.
  a = b + rotl(a + (b ^ c ^ d) + x + K[i], S[i]);
}

void md5::roundi(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x,
                 unsigned i) {
  // A bit of c flips wherever b has a one or d has a zero.
  a = b + rotl(a + (c ^ (b | ~d)) + x + K[i], S[i]);
}

md5::~md5() { clear(); }

// The four standard starting words. Stored as native little-endian words, they read as the bytes
// 01 23 45 67, 89 ab cd ef, fe dc ba 98, 76 54 32 10.
void md5::init() {
  uint32_t* h = H.get();
  h[0] = 0x67452301;
  h[1] = 0xefcdab89;
  h[2] = 0x98badcfe;
  h[3] = 0x10325476;
  // Resetting pos and total here is what lets one object hash message after message.
  pos = 0;
  total = 0;
}

// total counts bits, and md_buffer passes whole blocks straight from data without copying them
// into m.
void md5::update(const unsigned char* data, size_t len) {
  md_buffer::update(
      m.data(), pos, total, data, len,
      [this](const unsigned char* d, uint64_t n) { transform(d, n); });
}

void md5::final(unsigned char* hash) {
  // false puts the bit length little-endian. Example: "abc" leaves pos 3 and total 24. The 0x80
  // goes to byte 3, zeros fill up to byte 56, and byte 56 gets 0x18, all in one block. A 56-byte
  // message pushes pos to 57 after the 0x80, so it takes two closing blocks.
  md_buffer::finish(
      m.data(), pos, total, false,
      [this](const unsigned char* d, uint64_t n) { transform(d, n); });
  // On little-endian x86, the words of H are already laid out in MD5's little-endian output order.
  std::memcpy(hash, H.get(), 16);
}

// The copy is a fresh, uninitialised object; it does not carry this one's state.
crypto_hash* md5::clone() const { return new md5; }

void md5::clear() {
  // pos and total are left as they are, so init() must come before the next message.
  zero_memory(H.get(), H.bytes());
  zero_memory(m.data(), m.size());
}

void md5::transform(const unsigned char* data, uint64_t num_blks) {
  uint32_t* h = H.get();
  // Each block is folded into h in turn; the loop never runs when num_blks is 0.
  for (; num_blks != 0; --num_blks, data += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le32(data + 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];

    // Round 1 takes the words in order 0 to 15. Each step rotates the roles a, d, c, b, so each
    // register is updated every fourth step.
    roundf(a, b, c, d, x[0], 0);
    roundf(d, a, b, c, x[1], 1);
    roundf(c, d, a, b, x[2], 2);
    roundf(b, c, d, a, x[3], 3);
    roundf(a, b, c, d, x[4], 4);
    roundf(d, a, b, c, x[5], 5);
    roundf(c, d, a, b, x[6], 6);
    roundf(b, c, d, a, x[7], 7);
    roundf(a, b, c, d, x[8], 8);
    roundf(d, a, b, c, x[9], 9);
    roundf(c, d, a, b, x[10], 10);
    roundf(b, c, d, a, x[11], 11);
    roundf(a, b, c, d, x[12], 12);
    roundf(d, a, b, c, x[13], 13);
    roundf(c, d, a, b, x[14], 14);
    roundf(b, c, d, a, x[15], 15);

    // Round 2 takes word (1 + 5k) mod 16 at step k: 1, 6, 11, 0, and so on.
    roundg(a, b, c, d, x[1], 16);
    roundg(d, a, b, c, x[6], 17);
    roundg(c, d, a, b, x[11], 18);
    roundg(b, c, d, a, x[0], 19);
    roundg(a, b, c, d, x[5], 20);
    roundg(d, a, b, c, x[10], 21);
    roundg(c, d, a, b, x[15], 22);
    roundg(b, c, d, a, x[4], 23);
    roundg(a, b, c, d, x[9], 24);
    roundg(d, a, b, c, x[14], 25);
    roundg(c, d, a, b, x[3], 26);
    roundg(b, c, d, a, x[8], 27);
    roundg(a, b, c, d, x[13], 28);
    roundg(d, a, b, c, x[2], 29);
    roundg(c, d, a, b, x[7], 30);
    roundg(b, c, d, a, x[12], 31);

    // Round 3 takes word (5 + 3k) mod 16: 5, 8, 11, 14, and so on.
    roundh(a, b, c, d, x[5], 32);
    roundh(d, a, b, c, x[8], 33);
    roundh(c, d, a, b, x[11], 34);
    roundh(b, c, d, a, x[14], 35);
    roundh(a, b, c, d, x[1], 36);
    roundh(d, a, b, c, x[4], 37);
    roundh(c, d, a, b, x[7], 38);
    roundh(b, c, d, a, x[10], 39);
    roundh(a, b, c, d, x[13], 40);
    roundh(d, a, b, c, x[0], 41);
    roundh(c, d, a, b, x[3], 42);
    roundh(b, c, d, a, x[6], 43);
    roundh(a, b, c, d, x[9], 44);
    roundh(d, a, b, c, x[12], 45);
    roundh(c, d, a, b, x[15], 46);
    roundh(b, c, d, a, x[2], 47);

    // Round 4 takes word 7k mod 16: 0, 7, 14, 5, and so on.
    roundi(a, b, c, d, x[0], 48);
    roundi(d, a, b, c, x[7], 49);
    roundi(c, d, a, b, x[14], 50);
    roundi(b, c, d, a, x[5], 51);
    roundi(a, b, c, d, x[12], 52);
    roundi(d, a, b, c, x[3], 53);
    roundi(c, d, a, b, x[10], 54);
    roundi(b, c, d, a, x[1], 55);
    roundi(a, b, c, d, x[8], 56);
    roundi(d, a, b, c, x[15], 57);
    roundi(c, d, a, b, x[6], 58);
    roundi(b, c, d, a, x[13], 59);
    roundi(a, b, c, d, x[4], 60);
    roundi(d, a, b, c, x[11], 61);
    roundi(c, d, a, b, x[2], 62);
    roundi(b, c, d, a, x[9], 63);

    // The block's result is added to the incoming state modulo 2^32, not substituted for it.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
  }
}

}  // namespace cppcrypto
