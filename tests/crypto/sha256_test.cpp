// SHA-256 and SHA-224: the FIPS 180-4 vectors through every block routine
// and every way of feeding, splits around block edges, the routines called
// directly, wiping, and a cross-check with sha256sum.
#include "crypto/sha256.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

#include "crypto/cpuinfo.h"
#include "crypto/sha256_blocks/sha256_blocks.h"
#include "crypto/sha256_dispatch.h"
#include "support/crypto_vectors.h"

namespace {

using cppcrypto::detail::sha256_routine;
using namespace qv_test;

// Each block routine the parameterized suite runs; automatic leaves the choice to the dispatcher,
// and SetUp skips the ones this processor lacks.
const sha256_routine kRoutines[] = {sha256_routine::automatic,
                                    sha256_routine::portable,
                                    sha256_routine::general_registers,
                                    sha256_routine::sse4, sha256_routine::avx2};

// Forces one block routine for the objects a test constructs.
class Sha256Routine : public ::testing::TestWithParam<sha256_routine> {
 protected:
  // The availability check comes before forcing, so a routine the processor cannot run is never
  // installed; GTEST_SKIP in SetUp keeps the test body from running.
  void SetUp() override {
    if (!cppcrypto::detail::sha256_routine_available(GetParam())) {
      GTEST_SKIP() << "processor lacks "
                   << cppcrypto::detail::sha256_routine_name(GetParam());
    }
    cppcrypto::detail::sha256_force_routine(GetParam());
  }
  // Restoring automatic keeps a forced routine from leaking into later tests, such as the dispatch
  // test that expects the dispatcher's own choice.
  void TearDown() override {
    cppcrypto::detail::sha256_force_routine(sha256_routine::automatic);
  }
};

// Maps the vector file's algorithm field to a fresh hash object; any other name throws
// runtime_error, which gtest reports as a failure of the test.
std::unique_ptr<cppcrypto::crypto_hash> make(const std::string& algorithm) {
  if (algorithm == "sha256") return std::make_unique<cppcrypto::sha256>();
  if (algorithm == "sha224") return std::make_unique<cppcrypto::sha224>();
  throw std::runtime_error("unknown algorithm " + algorithm);
}

TEST_P(Sha256Routine, Fips180Vectors) {
  for (const vector_record& v : load_vectors("sha256_fips180-4.txt")) {
    SCOPED_TRACE(v.where());
    const bytes msg = v.message();
    auto h = make(v.get("algorithm"));
    // One object serves all four feeds of a record, so state left over from one feed would show up
    // as a wrong digest in the next.
    for (feed how :
         {feed::one_shot, feed::one_update, feed::byte_by_byte, feed::clone}) {
      SCOPED_TRACE(feed_name(how));
      EXPECT_EQ(v.get("digest"), digest(*h, msg, how));
    }
  }
}

// Every cut of messages whose lengths sit around the block and padding edges
// gives the one-shot digest of the portable routine.
TEST_P(Sha256Routine, SplitsAroundBlockEdgesMatchOneShot) {
  const bytes data = random_bytes(200, 1);
  // A message of 55 bytes is the longest whose padding (one 0x80 byte plus the 8-byte length) fits
  // its last block, 55+1+8=64; 56 needs a second block, and 119/120 are the same edge one block
  // later.
  for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 192}) {
    SCOPED_TRACE("length " + std::to_string(len));
    const bytes msg(data.begin(), data.begin() + len);
    std::string want;
    {
      // The reference is hashed with the portable routine forced, and the parameter's routine is
      // forced again before h is constructed, because forcing applies to objects constructed
      // afterwards.
      cppcrypto::detail::sha256_force_routine(sha256_routine::portable);
      cppcrypto::sha256 reference;
      want = digest(reference, msg, feed::one_shot);
      cppcrypto::detail::sha256_force_routine(GetParam());
    }
    cppcrypto::sha256 h;
    EXPECT_EQ(want, digest(h, msg, feed::one_shot));
    // The cut runs from 0 to len inclusive, so an empty first piece and an empty second piece are
    // both tried; ASSERT stops at the first wrong cut.
    for (size_t cut = 0; cut <= len; ++cut) {
      SCOPED_TRACE("cut " + std::to_string(cut));
      ASSERT_EQ(want, digest_split(h, msg, cut));
    }
  }
}

TEST_P(Sha256Routine, FixedPiecesMatchOneShot) {
  const bytes msg = random_bytes(129, 2);
  struct Case {
    const char* name;
    std::vector<size_t> pieces;
  };
  // The pieces total 65, 129, 129 and 129 bytes, within the 129-byte message; 63+2 fills the
  // buffer and spills one byte, and zero-length pieces sit between full blocks.
  const Case kCases[] = {{"63+2", {63, 2}},
                         {"64+64+1", {64, 64, 1}},
                         {"1+127+1", {1, 127, 1}},
                         {"0+65+0+64", {0, 65, 0, 64}}};
  cppcrypto::sha256 h;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t total = 0;
    // h is reused across cases and by the comparison digest at the end, so each case must start
    // from init.
    h.init();
    for (size_t n : c.pieces) {
      h.update(msg.data() + total, n);
      total += n;
    }
    bytes out(32);
    h.final(out.data());
    const bytes part(msg.begin(), msg.begin() + total);
    EXPECT_EQ(digest(h, part, feed::one_shot), to_hex(out));
  }
}

// The generator names each instance after its routine, so a failure shows which block routine
// produced it.
INSTANTIATE_TEST_SUITE_P(AllRoutines, Sha256Routine,
                         ::testing::ValuesIn(kRoutines),
                         [](const ::testing::TestParamInfo<sha256_routine>& p) {
                           return std::string(
                               cppcrypto::detail::sha256_routine_name(p.param));
                         });

// Exposes the portable routine and the state words to call the processor-
// specific routines directly against it.
class exposed_sha256 : public cppcrypto::sha256 {
 public:
  using sha256::transform;
  // The eight 32-bit state words, 32 bytes, which the direct-routine test compares with memcmp.
  uint32_t* state() { return H.get(); }
  const std::array<unsigned char, 64>& buffer() const { return m; }
};

TEST(Sha256BlockRoutines, AgreeWithPortableOnUnalignedData) {
  // 321 bytes, read from offset 1: five 64-byte blocks fill the remaining 320 bytes exactly,
  // starting at an odd address.
  const bytes raw = random_bytes(5 * 64 + 1, 3);
  const unsigned char* data = raw.data() + 1;  // deliberately unaligned
  struct Routine {
    const char* name;
    bool available;
    void (*run)(uint32_t* state, const unsigned char* data, uint64_t n);
  };
  const Routine kRoutinesDirect[] = {
      {"X86_SHA256_HashBlocks", cppcrypto::cpu_info::sse2(),
       [](uint32_t* s, const unsigned char* d, uint64_t n) {
         if (n == 0) return;  // takes at least one block by contract
         // This routine takes the data as uint32_t words and the length in bytes, so n blocks
         // become n*64.
         cppcrypto::X86_SHA256_HashBlocks(
             s, reinterpret_cast<const uint32_t*>(d), n * 64);
       }},
      {"sha256_sse4",
       cppcrypto::detail::sha256_routine_available(sha256_routine::sse4),
       [](uint32_t* s, const unsigned char* d, uint64_t n) {
         // These routines take the data first, then the state and a block count, and take the data
         // as non-const.
         cppcrypto::sha256_sse4(const_cast<unsigned char*>(d), s, n);
       }},
      {"sha256_rorx",
       cppcrypto::detail::sha256_routine_available(sha256_routine::avx2),
       [](uint32_t* s, const unsigned char* d, uint64_t n) {
         cppcrypto::sha256_rorx(const_cast<unsigned char*>(d), s, n);
       }},
  };
  for (const Routine& r : kRoutinesDirect) {
    SCOPED_TRACE(r.name);
    if (!r.available) continue;
    // n=0 checks that a routine given no blocks leaves the initial state as the portable one does.
    for (uint64_t n = 0; n <= 5; ++n) {
      SCOPED_TRACE("blocks " + std::to_string(n));
      exposed_sha256 want;
      exposed_sha256 got;
      want.init();
      got.init();
      want.transform(const_cast<unsigned char*>(data), n);
      r.run(got.state(), data, n);
      EXPECT_EQ(0, std::memcmp(want.state(), got.state(), 32));
    }
  }
}

TEST(Sha256Dispatch, ChoiceFollowsFeatures) {
  using cppcrypto::cpu_info;
  const sha256_routine r = cppcrypto::detail::sha256_chosen_routine();
  // Mirrors the dispatcher's order: avx2 needs AVX2, BMI2 and YMM state saved by the OS; otherwise
  // SSE4.1 gives sse4, SSE2 gives general_registers, else portable.
  if (cpu_info::avx2() && cpu_info::bmi2() && cpu_info::os_avx_state()) {
    EXPECT_EQ(sha256_routine::avx2, r);
  } else if (cpu_info::sse41()) {
    EXPECT_EQ(sha256_routine::sse4, r);
  } else if (cpu_info::sse2()) {
    EXPECT_EQ(sha256_routine::general_registers, r);
  } else {
    EXPECT_EQ(sha256_routine::portable, r);
  }
  // Under an emulated processor the caller names the routine it expects.
  if (const char* want = std::getenv("QV_CRYPTO_EXPECT_ROUTINE")) {
    EXPECT_STREQ(want, cppcrypto::detail::sha256_routine_name(r));
  }
  // The 256-bit routine is never chosen when the OS keeps no YMM state.
  if (!cpu_info::os_avx_state()) {
    EXPECT_NE(sha256_routine::avx2, r);
  }
}

TEST(Sha256, Sha224WritesExactly28Bytes) {
  cppcrypto::sha224 h;
  unsigned char out[40];
  // Bytes 28..39 keep the 0xee fill only if the 224-bit digest writes its 28 bytes and no more.
  std::memset(out, 0xee, sizeof out);
  h.hash_string("abc", out);
  for (size_t i = 28; i < sizeof out; ++i) EXPECT_EQ(0xee, out[i]) << i;
  // Both sizes are in bits: 224 bits is 28 bytes, and a 512-bit block is 64 bytes.
  EXPECT_EQ(224u, h.hashsize());
  EXPECT_EQ(512u, h.blocksize());
}

TEST(Sha256, HashStringIgnoresBufferedDataAndEmptyUpdateChangesNothing) {
  cppcrypto::sha256 h;
  unsigned char a[32];
  unsigned char b[32];
  h.hash_string("abc", a);
  h.init();
  // The buffered "junk" must not reach the later hash_string digest.
  h.update(reinterpret_cast<const unsigned char*>("junk"), 4);
  h.hash_string("abc", b);
  EXPECT_EQ(to_hex(a, 32), to_hex(b, 32));
  h.init();
  h.update(reinterpret_cast<const unsigned char*>("ab"), 2);
  // A null pointer with length zero is accepted and must leave the running hash unchanged.
  h.update(nullptr, 0);
  h.update(reinterpret_cast<const unsigned char*>("c"), 1);
  h.final(b);
  EXPECT_EQ(to_hex(a, 32), to_hex(b, 32));
}

// clear() zeroes the state words and the buffered block (read through a
// subclass: both live behind the interface); init() makes the object usable.
TEST(Sha256, ClearWipesStateAndBuffer) {
  // 100 bytes leaves 36 bytes in the buffer after one full block, so clear() has non-zero buffer
  // content to wipe.
  const bytes secret = random_bytes(100, 4);
  exposed_sha256 h;
  h.init();
  h.update(secret.data(), secret.size());
  h.clear();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(0u, h.state()[i]) << i;
  for (unsigned char c : h.buffer()) EXPECT_EQ(0, c);
  unsigned char out[32];
  // After clear() the object is used again, and its digest must equal the standard SHA-256 of the
  // empty message.
  h.hash_string("", 0, out);
  EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
            to_hex(out, 32));
}

TEST(Sha256, FreshObjectStateIsZeroed) {
  exposed_sha256 h;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(0u, h.state()[i]) << i;
}

// A test hash that exposes the size checks.
class sized_hash : public cppcrypto::sha256 {
 public:
  // check_set accepts only the listed sizes, while check_max accepts byte-sized values up to 256,
  // judging by the cases below.
  void check_set(size_t hs) const { validate_hash_size(hs, {224, 256}); }
  void check_max(size_t hs) const { validate_hash_size(hs, 256); }
};

TEST(CryptoHash, ValidateHashSizeMessages) {
  sized_hash h;
  struct Case {
    bool with_set;
    size_t hs;
    const char* want;  // nullptr: accepted
  };
  const Case kCases[] = {
      {true, 0, "hash size can't be zero"},
      {true, 128, "invalid hash size"},
      {true, 224, nullptr},
      {false, 0, "hash size can't be zero"},
      {false, 12, "cppcrypto does not support non-byte hash sizes"},
      {false, 264, "invalid hash size"},
      {false, 256, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.hs) + (c.with_set ? " set" : " max"));
    try {
      // A call that returns must be a case expecting acceptance; a runtime_error must carry the
      // case's exact text, and ASSERT_NE stops the test when an accepted size threw.
      c.with_set ? h.check_set(c.hs) : h.check_max(c.hs);
      EXPECT_EQ(nullptr, c.want);
    } catch (const std::runtime_error& e) {
      ASSERT_NE(nullptr, c.want);
      EXPECT_STREQ(c.want, e.what());
    }
  }
}

TEST(AlignedPodArray, AlignedZeroedAndFailureThrows) {
  // Eight 32-bit words aligned to 32 bytes give bytes() 32.
  cppcrypto::aligned_pod_array<uint32_t, 8, 32> a;
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(a.get()) % 32);
  EXPECT_EQ(32u, a.bytes());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(0u, a.get()[i]);
  cppcrypto::aligned_pod_array<uint32_t, 8, 32> b(std::move(a));
  EXPECT_EQ(nullptr, a.get());
  // After the move a holds null, so resetting it and resetting b twice must not free anything
  // twice.
  a.reset();  // releasing an emptied array frees nothing twice
  b.reset();
  b.reset();
  EXPECT_EQ(nullptr, b.get());
  // An allocation no machine can satisfy reports std::bad_alloc.
  EXPECT_THROW(cppcrypto::aligned_zeroed_alloc(64, SIZE_MAX - 8),
               std::bad_alloc);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer aborts on such a request
  // 2^50 bytes is a request no machine can satisfy, so it must fail with bad_alloc.
  EXPECT_THROW(cppcrypto::aligned_zeroed_alloc(64, size_t{1} << 50),
               std::bad_alloc);
#endif
}

// sha256sum, an independent program, agrees over random inputs of many
// lengths, whichever routine this processor chose.
TEST(Sha256CrossCheck, AgreesWithSha256sum) {
  if (!have_program("sha256sum")) GTEST_SKIP() << "no sha256sum";
  std::vector<size_t> lengths = {0, 1, 55, 56, 64, 100, 1000, 4097, 65536 + 7};
  // Outside quick mode the lengths 2, 15, ... 288 are added as well, 23 more in steps of 13.
  if (!quick_mode()) {
    for (size_t n = 2; n < 300; n += 13) lengths.push_back(n);
  }
  cppcrypto::sha256 h;
  for (size_t len : lengths) {
    SCOPED_TRACE("length " + std::to_string(len));
    // The seed follows the length, so each length gets its own data.
    const bytes msg = random_bytes(len, static_cast<unsigned>(len) + 11);
    temp_file f(msg);
    int status = 0;
    const std::string out =
        run_command("sha256sum '" + f.path() + "'", &status);
    ASSERT_EQ(0, status);
    // find_hex pulls a 32-byte hex digest out of sha256sum's output line for comparison.
    EXPECT_EQ(find_hex(out, 32), digest(h, msg, feed::one_shot));
  }
}

}  // namespace
