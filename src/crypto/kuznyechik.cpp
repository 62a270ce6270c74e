// Kuznyechik: the tables built once from the substitution π and the linear
// map L, the key schedule, and block encryption and decryption by table
// lookups in SSE2 lanes.
#include "crypto/kuznyechik.h"

#include <emmintrin.h>

#include <cstring>

#include "crypto/crypto_hash.h"

namespace cppcrypto {
namespace {

// The substitution π of the standard.
const unsigned char kPi[256] = {
    252, 238, 221, 17,  207, 110, 49,  22,  251, 196, 250, 218, 35,  197, 4,
    77,  233, 119, 240, 219, 147, 46,  153, 186, 23,  54,  241, 187, 20,  205,
    95,  193, 249, 24,  101, 90,  226, 92,  239, 33,  129, 28,  60,  66,  139,
    1,   142, 79,  5,   132, 2,   174, 227, 106, 143, 160, 6,   11,  237, 152,
    127, 212, 211, 31,  235, 52,  44,  81,  234, 200, 72,  171, 242, 42,  104,
    162, 253, 58,  206, 204, 181, 112, 14,  86,  8,   12,  118, 18,  191, 114,
    19,  71,  156, 183, 93,  135, 21,  161, 150, 41,  16,  123, 154, 199, 243,
    145, 120, 111, 157, 158, 178, 177, 50,  117, 25,  61,  255, 53,  138, 126,
    109, 84,  198, 128, 195, 189, 13,  87,  223, 245, 36,  169, 62,  168, 67,
    201, 215, 121, 214, 246, 124, 34,  185, 3,   224, 15,  236, 222, 122, 148,
    176, 188, 220, 232, 40,  80,  78,  51,  10,  74,  167, 151, 96,  115, 30,
    0,   98,  68,  26,  184, 56,  130, 100, 159, 38,  65,  173, 69,  70,  146,
    39,  94,  85,  47,  140, 163, 165, 125, 105, 213, 149, 59,  7,   88,  179,
    64,  134, 172, 29,  247, 48,  55,  107, 228, 136, 217, 231, 137, 225, 27,
    131, 73,  76,  63,  248, 254, 141, 83,  170, 144, 202, 216, 133, 97,  32,
    113, 103, 164, 45,  43,  9,   91,  203, 155, 37,  208, 190, 229, 108, 82,
    89,  166, 116, 210, 230, 244, 180, 192, 209, 102, 175, 194, 57,  75,  99,
    182};

// The coefficients of the linear function ℓ, by memory position (byte 0 is
// the most significant byte a15).
const unsigned char kLinear[16] = {148, 32,  133, 16, 194, 192, 1,   251,
                                   1,   192, 194, 16, 133, 32,  148, 1};

struct tables {
  unsigned char S[256];
  unsigned char IS[256];
  alignas(16) uint64_t C[32][2];
  // T[j][b] = L(π(b) in byte j), IT[j][b] = L⁻¹(π⁻¹(b) in byte j).
  alignas(16) uint64_t T[16][256][2];
  alignas(16) uint64_t IT[16][256][2];
};

// Filled once by build_tables(), read-only afterwards.  Placed after the
// program's other zero-filled variables, so that its 129 KiB don't split the
// pages every run writes (common/qv_layout.h says why).
__attribute__((section(".lbss"))) tables g;

// Multiplication in GF(2^8) modulo x^8 + x^7 + x^6 + x + 1.
unsigned char gf_mul(unsigned char a, unsigned char b) {
  unsigned int x = a;
  unsigned int r = 0;
  while (b != 0) {
    if (b & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x1c3;
    b >>= 1;
  }
  return static_cast<unsigned char>(r);
}

unsigned char linear(const unsigned char* v) {
  unsigned char r = 0;
  for (int j = 0; j < 16; ++j) r ^= gf_mul(kLinear[j], v[j]);
  return r;
}

// L: sixteen times R, which shifts every byte one place towards the end and
// puts ℓ of the old value in byte 0.
void apply_l(unsigned char* v) {
  for (int round = 0; round < 16; ++round) {
    const unsigned char l = linear(v);
    std::memmove(v + 1, v, 15);
    v[0] = l;
  }
}

// L⁻¹: sixteen times R⁻¹, which shifts every byte one place towards the
// start and puts ℓ of the rotated value in byte 15.
void apply_inverse_l(unsigned char* v) {
  for (int round = 0; round < 16; ++round) {
    unsigned char rotated[16];
    std::memcpy(rotated, v + 1, 15);
    rotated[15] = v[0];
    const unsigned char l = linear(rotated);
    std::memmove(v, v + 1, 15);
    v[15] = l;
  }
}

void build_tables() {
  for (int b = 0; b < 256; ++b) {
    g.S[b] = kPi[b];
    g.IS[kPi[b]] = static_cast<unsigned char>(b);
  }
  for (int i = 0; i < 32; ++i) {
    unsigned char v[16] = {};
    v[15] = static_cast<unsigned char>(i + 1);
    apply_l(v);
    std::memcpy(g.C[i], v, 16);
  }
  for (int j = 0; j < 16; ++j) {
    for (int b = 0; b < 256; ++b) {
      unsigned char v[16] = {};
      v[j] = g.S[b];
      apply_l(v);
      std::memcpy(g.T[j][b], v, 16);
      unsigned char w[16] = {};
      w[j] = g.IS[b];
      apply_inverse_l(w);
      std::memcpy(g.IT[j][b], w, 16);
    }
  }
}

void ensure_tables() {
  static const bool built = (build_tables(), true);
  (void)built;
}

inline __m128i load(const void* p) {
  return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

inline __m128i entry(const uint64_t (*table)[256][2], int j, unsigned b) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(table[j][b]));
}

// XOR over j of table[j][byte j of x].
inline __m128i lookup(const uint64_t (*table)[256][2], __m128i x) {
  uint64_t lo = static_cast<uint64_t>(_mm_cvtsi128_si64(x));
  uint64_t hi =
      static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(x, x)));
  __m128i r0 = entry(table, 0, lo & 0xff);
  __m128i r1 = entry(table, 1, (lo >> 8) & 0xff);
  for (int j = 2; j < 8; j += 2) {
    r0 = _mm_xor_si128(r0, entry(table, j, (lo >> (8 * j)) & 0xff));
    r1 = _mm_xor_si128(r1, entry(table, j + 1, (lo >> (8 * j + 8)) & 0xff));
  }
  for (int j = 8; j < 16; j += 2) {
    r0 = _mm_xor_si128(r0, entry(table, j, (hi >> (8 * j - 64)) & 0xff));
    r1 = _mm_xor_si128(r1, entry(table, j + 1, (hi >> (8 * j - 56)) & 0xff));
  }
  return _mm_xor_si128(r0, r1);
}

}  // namespace

kuznyechik::kuznyechik() : rk{} { ensure_tables(); }

kuznyechik::~kuznyechik() { clear(); }

block_cipher* kuznyechik::clone() const { return new kuznyechik; }

void kuznyechik::clear() { zero_memory(rk, sizeof rk); }

bool kuznyechik::init(const unsigned char* key, direction dir) {
  std::memcpy(rk[0], key, 16);
  std::memcpy(rk[1], key + 16, 16);
  __m128i a = load(rk[0]);
  __m128i b = load(rk[1]);
  for (int i = 0; i < 32; ++i) {
    const __m128i next =
        _mm_xor_si128(lookup(g.T, _mm_xor_si128(a, load(g.C[i]))), b);
    b = a;
    a = next;
    if (i % 8 == 7) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(rk[2 + i / 8 * 2]), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(rk[3 + i / 8 * 2]), b);
    }
  }
  if (dir == decryption) {
    // L⁻¹(k) = XOR over j of IT[j][π(k_j)], since IT undoes π first.
    for (int i = 1; i < 10; ++i) {
      unsigned char k[16];
      std::memcpy(k, rk[i], 16);
      for (unsigned char& c : k) c = g.S[c];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(rk[i]),
                       lookup(g.IT, load(k)));
      zero_memory(k, sizeof k);
    }
  }
  a = b = _mm_setzero_si128();
  return true;
}

void kuznyechik::encrypt_block(const unsigned char* in, unsigned char* out) {
  __m128i x = _mm_xor_si128(load(in), load(rk[0]));
  for (int i = 1; i < 10; ++i) x = _mm_xor_si128(lookup(g.T, x), load(rk[i]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
}

void kuznyechik::encrypt_blocks(const unsigned char* in, unsigned char* out,
                                size_t n) {
  for (; n >= 2; n -= 2, in += 32, out += 32) {
    __m128i x = _mm_xor_si128(load(in), load(rk[0]));
    __m128i y = _mm_xor_si128(load(in + 16), load(rk[0]));
    for (int i = 1; i < 10; ++i) {
      const __m128i k = load(rk[i]);
      x = _mm_xor_si128(lookup(g.T, x), k);
      y = _mm_xor_si128(lookup(g.T, y), k);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), y);
  }
  if (n == 1) encrypt_block(in, out);
}

void kuznyechik::decrypt_block(const unsigned char* in, unsigned char* out) {
  unsigned char v[16];
  std::memcpy(v, in, 16);
  for (unsigned char& c : v) c = g.S[c];
  __m128i x = _mm_xor_si128(lookup(g.IT, load(v)), load(rk[9]));
  for (int i = 8; i >= 1; --i) {
    x = _mm_xor_si128(lookup(g.IT, x), load(rk[i]));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(v), x);
  for (unsigned char& c : v) c = g.IS[c];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_xor_si128(load(v), load(rk[0])));
  zero_memory(v, sizeof v);
}

}  // namespace cppcrypto
