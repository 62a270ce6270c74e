// SHA-256 and SHA-224: buffering, padding, the portable block routine and
// the choice of block routine by the processor's features.
#include "crypto/sha256.h"

#include <cstring>
#include <typeinfo>

#include "crypto/cpuinfo.h"
#include "crypto/md_buffer.h"
#include "crypto/sha256_blocks/sha256_blocks.h"
#include "crypto/sha256_blocks/sha256_scalar.h"
#include "crypto/sha256_dispatch.h"

namespace cppcrypto {

// The 64 round constants of SHA-256, one per round.
alignas(16) const uint32_t SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
    0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
    0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

namespace detail {
namespace {

// Read only when a sha256 object is constructed, so objects that already exist keep the routine
// they chose.
sha256_routine forced_routine = sha256_routine::automatic;

}  // namespace

const char* sha256_routine_name(sha256_routine r) {
  switch (r) {
    case sha256_routine::automatic:
      return "automatic";
    case sha256_routine::portable:
      return "portable";
    case sha256_routine::general_registers:
      return "general_registers";
    case sha256_routine::sse4:
      return "sse4";
    case sha256_routine::avx2:
      return "avx2";
  }
  // Reached only for a value outside the five enumerators.
  return "unknown";
}

// automatic and portable need no processor feature. Every other choice needs the features its
// block routines use.
bool sha256_routine_available(sha256_routine r) {
  switch (r) {
    case sha256_routine::automatic:
    case sha256_routine::portable:
      return true;
    case sha256_routine::general_registers:
      return cpu_info::sse2();
    case sha256_routine::sse4:
      return cpu_info::sse2() && cpu_info::ssse3();
    case sha256_routine::avx2:
      // The single blocks of this choice go to the SSSE3 routine.
      return cpu_info::avx2() && cpu_info::bmi2() && cpu_info::os_avx_state() &&
             cpu_info::ssse3();
  }
  return false;
}

// The order runs from fastest to slowest: AVX2, then SSE4, then the SSE2 general-register routine,
// then the portable C routine.
sha256_routine sha256_chosen_routine() {
  if (sha256_routine_available(sha256_routine::avx2)) {
    return sha256_routine::avx2;
  }
  // SSE4.1 is the feature that selects this routine; SSSE3, which it uses,
  // comes with every such processor but is checked all the same.
  if (cpu_info::sse41() && sha256_routine_available(sha256_routine::sse4)) {
    return sha256_routine::sse4;
  }
  // When SSE4.1 or SSSE3 is missing, SSE2 alone still selects the general-register routine.
  if (cpu_info::sse2()) return sha256_routine::general_registers;
  return sha256_routine::portable;
}

// Objects built after this call use r, and automatic restores the feature-based choice.
void sha256_force_routine(sha256_routine r) { forced_routine = r; }

}  // namespace detail

// The block routine is fixed once per object here, and each lambda captures this, so every object
// updates its own H.
sha256::sha256() {
  using detail::sha256_routine;
  sha256_routine r = detail::forced_routine;
  if (r == sha256_routine::automatic) r = detail::sha256_chosen_routine();
  switch (r) {
    case sha256_routine::avx2:
      transfunc = [this](void* data, uint64_t count) {
        // Runs of zero or one block go to the SSSE3 routine, and two or more go to the AVX2 one.
        if (count < 2) {
          sha256_sse4(data, H, count);
        } else {
          sha256_rorx(data, H, count);
        }
      };
      break;
    case sha256_routine::sse4:
      transfunc = [this](void* data, uint64_t count) {
        sha256_sse4(data, H, count);
      };
      break;
    case sha256_routine::general_registers:
      transfunc = [this](void* data, uint64_t count) {
        // This routine handles one block before it tests the count.
        if (count == 0) return;
        // This routine takes its length in bytes, so count blocks are passed as count * 64 bytes.
        X86_SHA256_HashBlocks(H, static_cast<const uint32_t*>(data),
                              count * 64);
      };
      break;
    // automatic has already been replaced by a concrete choice at this point. It is listed only so
    // that every enumerator has a branch.
    case sha256_routine::automatic:
    case sha256_routine::portable:
      transfunc = [this](void* data, uint64_t count) {
        transform(data, count);
      };
      break;
  }
}

sha256::~sha256() { clear(); }

void sha256::init() {
  static const uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372,
                                       0xa54ff53a, 0x510e527f, 0x9b05688c,
                                       0x1f83d9ab, 0x5be0cd19};
  start(kInitial);
}

// sha256 and sha224 share this routine and differ only in the starting words.
void sha256::start(const uint32_t* initial) {
  std::memcpy(H.get(), initial, H.bytes());
  pos = 0;
  total = 0;
}

void sha256::update(const unsigned char* data, size_t len) {
  md_buffer::update(m.data(), pos, total, data, len,
                    [this](const unsigned char* d, uint64_t n) {
                      // The block routines take void*, so const is cast away; they only read the
                      // data.
                      transfunc(const_cast<unsigned char*>(d), n);
                    });
}

void sha256::final(unsigned char* hash) {
  // true puts the bit length big-endian, as SHA-256 requires.
  md_buffer::finish(m.data(), pos, total, true,
                    [this](const unsigned char* d, uint64_t n) {
                      transfunc(const_cast<unsigned char*>(d), n);
                    });
  uint32_t* h = H.get();
  // The state words are swapped in place into big-endian bytes. After this, H no longer holds a
  // usable chaining state, and the object needs init() before it can hash again.
  for (int i = 0; i < 8; ++i) h[i] = __builtin_bswap32(h[i]);
  // Only the first hashsize() / 8 bytes are written, so a type that reports a smaller size gets
  // just the leading words.
  std::memcpy(hash, h, hashsize() / 8);
}

// The copy picks its block routine anew from the routine forced at that moment, and it copies no
// state.
crypto_hash* sha256::clone() const { return new sha256; }

void sha256::clear() {
  zero_memory(H.get(), H.bytes());
  zero_memory(m.data(), m.size());
}

void sha256::transform(void* data, uint64_t num_blks) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint32_t* h = H.get();
  // Rounds run on a copy of the state, and the result is then added back modulo 2^32.
  for (; num_blks != 0; --num_blks, p += 64) {
    uint32_t v[8];
    std::memcpy(v, h, sizeof v);
    sha256_detail::scalar_rounds(v, p);
    for (int i = 0; i < 8; ++i) h[i] += v[i];
  }
}

void sha224::init() {
  static const uint32_t kInitial[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17,
                                       0xf70e5939, 0xffc00b31, 0x68581511,
                                       0x64f98fa7, 0xbefa4fa4};
  start(kInitial);
}

crypto_hash* sha224::clone() const { return new sha224; }

namespace detail {

bool chain_state_supported(const crypto_hash& h) {
  // Exact type matches only, because a type derived from either class could carry extra state that
  // a saved state would not cover.
  return typeid(h) == typeid(sha256) || typeid(h) == typeid(sha224);
}

void save_chain_state(const crypto_hash& h, chain_state& s) {
  const sha256& from = static_cast<const sha256&>(h);
  // Only H and total are saved and not the buffer m, so the state must be taken when pos is 0.
  std::memcpy(s.h, from.H.get(), sizeof s.h);
  s.total = from.total;
}

void load_chain_state(crypto_hash& h, const chain_state& s) {
  sha256& to = static_cast<sha256&>(h);
  std::memcpy(to.H.get(), s.h, sizeof s.h);
  to.total = s.total;
  // pos 0 discards any buffered bytes, and total resumes from the saved bit count. After the ipad
  // block that count is 512, so the padding in final() still counts the pad block.
  to.pos = 0;
}

}  // namespace detail

}  // namespace cppcrypto
