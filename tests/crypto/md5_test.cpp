// MD5: the RFC 1321 test suite through every way of feeding, splits around
// block edges, wiping, and a cross-check with md5sum.
#include "crypto/md5.h"

#include <gtest/gtest.h>

#include "support/crypto_vectors.h"

namespace {

using namespace qv_test;

// Each vector runs through one object reused across all four feeding ways, so any state left over
// from an earlier digest would show as a mismatch.
TEST(Md5, Rfc1321Vectors) {
  cppcrypto::md5 h;
  for (const vector_record& v : load_vectors("md5_rfc1321.txt")) {
    SCOPED_TRACE(v.where());
    for (feed how :
         {feed::one_shot, feed::one_update, feed::byte_by_byte, feed::clone}) {
      SCOPED_TRACE(feed_name(how));
      EXPECT_EQ(v.get("digest"), digest(h, v.message(), how));
    }
  }
}

TEST(Md5, SplitsAroundBlockEdgesMatchOneShot) {
  const bytes data = random_bytes(200, 21);
  cppcrypto::md5 h;
  // MD5 pads with at least 9 bytes, so 55 is the longest length whose padding fits in one 64-byte
  // block, 56 forces a second block, and 64, 120 and 128 sit on block boundaries.
  for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 129}) {
    SCOPED_TRACE("length " + std::to_string(len));
    const bytes msg(data.begin(), data.begin() + len);
    const std::string want = digest(h, msg, feed::one_shot);
    // cut runs from 0 through len, so both ends are tried.
    for (size_t cut = 0; cut <= len; ++cut) {
      SCOPED_TRACE("cut " + std::to_string(cut));
      ASSERT_EQ(want, digest_split(h, msg, cut));
    }
  }
}

TEST(Md5, FilePiecesOf4096MatchOneUpdate) {
  const bytes file = random_bytes(3 * 4096 + 1234, 22);
  cppcrypto::md5 h;
  h.init();
  // 13522 bytes give pieces at offsets 0, 4096, 8192 and 12288, the last of 1234 bytes; since 4096
  // is a multiple of 64, only that final piece ends mid-block.
  for (size_t off = 0; off < file.size(); off += 4096) {
    h.update(file.data() + off, std::min<size_t>(4096, file.size() - off));
  }
  unsigned char out[16];
  h.final(out);
  EXPECT_EQ(digest(h, file, feed::one_update), to_hex(out, 16));
}

// Reads the protected members H and m, the state words and the 64-byte block buffer.
class exposed_md5 : public cppcrypto::md5 {
 public:
  const uint32_t* state() const { return H.get(); }
  const std::array<unsigned char, 64>& buffer() const { return m; }
};

TEST(Md5, ClearWipesStateAndBuffer) {
  const bytes secret = random_bytes(90, 23);
  exposed_md5 h;
  // A freshly constructed object already holds zero state words, before init().
  for (int i = 0; i < 4; ++i) EXPECT_EQ(0u, h.state()[i]) << "fresh " << i;
  h.init();
  h.update(secret.data(), secret.size());
  // 90 bytes is one full 64-byte block plus 26, so part of the secret is unabsorbed when clear()
  // runs.
  h.clear();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(0u, h.state()[i]) << i;
  for (unsigned char c : h.buffer()) EXPECT_EQ(0, c);
  // Sizes are in bits: a 16-byte digest and a 64-byte block.
  EXPECT_EQ(128u, h.hashsize());
  EXPECT_EQ(512u, h.blocksize());
}

TEST(Md5CrossCheck, AgreesWithMd5sum) {
  if (!have_program("md5sum")) GTEST_SKIP() << "no md5sum";
  std::vector<size_t> lengths = {0, 1, 55, 56, 64, 1000, 65536 + 3};
  // Adds lengths 2, 19, 36 and so on up to 291.
  if (!quick_mode()) {
    for (size_t n = 2; n < 300; n += 17) lengths.push_back(n);
  }
  cppcrypto::md5 h;
  for (size_t len : lengths) {
    SCOPED_TRACE("length " + std::to_string(len));
    const bytes msg = random_bytes(len, static_cast<unsigned>(len) + 5);
    temp_file f(msg);
    int status = 0;
    const std::string out = run_command("md5sum '" + f.path() + "'", &status);
    ASSERT_EQ(0, status);
    // md5sum prints the hex digest followed by the file name; find_hex takes a 16-byte digest from
    // that line.
    EXPECT_EQ(find_hex(out, 16), digest(h, msg, feed::one_shot));
  }
}

}  // namespace
