// HMAC over SHA-256 and MD5: RFC 4231 and RFC 2104 vectors, the key-length
// edges, clones, wiping buffers, and a cross-check with openssl dgst.
#include "crypto/hmac.h"

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "crypto/md5.h"
#include "crypto/sha256.h"
#include "crypto/test_support.h"
#include "crypto/wiping_buffer.h"

namespace {

using namespace qv_crypto_test;

std::unique_ptr<cppcrypto::hmac> make_hmac(const std::string& algorithm,
                                           const bytes& key) {
  if (algorithm == "hmac-sha256") {
    return std::make_unique<cppcrypto::hmac>(cppcrypto::sha256(), key.data(),
                                             key.size());
  }
  return std::make_unique<cppcrypto::hmac>(cppcrypto::md5(), key.data(),
                                           key.size());
}

TEST(Hmac, Rfc4231AndRfc2104Vectors) {
  for (const vector_record& v : load_vectors("hmac_rfc4231_rfc2104.txt")) {
    SCOPED_TRACE(v.where());
    const bytes key = v.message("key_text", "key");
    auto h = make_hmac(v.get("algorithm"), key);
    const std::string& want = v.get("digest");
    for (feed how :
         {feed::one_shot, feed::one_update, feed::byte_by_byte, feed::clone}) {
      SCOPED_TRACE(feed_name(how));
      EXPECT_EQ(want, digest(*h, v.message(), how).substr(0, want.size()));
    }
  }
}

// HMAC by its definition, H((K' ^ opad) || H((K' ^ ipad) || m)), with the
// key block K' given.
std::string by_definition(const bytes& key_block, const bytes& msg) {
  bytes ipad(64), opad(64);
  for (size_t i = 0; i < 64; ++i) {
    const unsigned char k = i < key_block.size() ? key_block[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  cppcrypto::sha256 h;
  bytes inner(32), outer(32);
  bytes in = ipad;
  in.insert(in.end(), msg.begin(), msg.end());
  h.hash_string(in.data(), in.size(), inner.data());
  bytes out = opad;
  out.insert(out.end(), inner.begin(), inner.end());
  h.hash_string(out.data(), out.size(), outer.data());
  return to_hex(outer);
}

TEST(Hmac, KeyLengthEdges) {
  const bytes msg = random_bytes(77, 31);
  for (size_t keylen : {0, 1, 63, 64, 65, 93, 200}) {
    SCOPED_TRACE("key length " + std::to_string(keylen));
    const bytes key = random_bytes(keylen, 32);
    bytes key_block = key;
    if (keylen > 64) {  // longer than the block: replaced by its digest
      key_block.assign(32, 0);
      cppcrypto::sha256().hash_string(key.data(), key.size(), key_block.data());
    }
    cppcrypto::hmac h(cppcrypto::sha256(), key.data(), key.size());
    EXPECT_EQ(by_definition(key_block, msg), digest(h, msg, feed::one_shot));
  }
}

TEST(Hmac, ReusedObjectAndCloneGiveEachTextsOwnDigest) {
  const std::string key(93, 'k');  // the system's keys take the hashed road
  cppcrypto::hmac h(cppcrypto::sha256(), key);
  unsigned char a1[32], b1[32], a2[32];
  h.hash_string("first text", a1);
  h.hash_string("second", b1);
  h.hash_string("first text", a2);
  EXPECT_EQ(to_hex(a1, 32), to_hex(a2, 32));
  EXPECT_NE(to_hex(a1, 32), to_hex(b1, 32));
  std::unique_ptr<cppcrypto::crypto_hash> c(h.clone());
  unsigned char c1[32];
  c->hash_string("first text", c1);
  EXPECT_EQ(to_hex(a1, 32), to_hex(c1, 32));
  EXPECT_EQ(256u, c->hashsize());
  EXPECT_EQ(512u, c->blocksize());
  // clear() wipes the inner state only; the key stays usable.
  h.clear();
  h.hash_string("first text", a2);
  EXPECT_EQ(to_hex(a1, 32), to_hex(a2, 32));
}

TEST(WipingBuffer, StartsZeroedAndWipes) {
  cppcrypto::wiping_buffer b(64);
  for (size_t i = 0; i < b.size(); ++i) ASSERT_EQ(0, b.get()[i]);
  std::memset(b.get(), 0xa5, b.size());
  b.wipe();
  for (size_t i = 0; i < b.size(); ++i) ASSERT_EQ(0, b.get()[i]);
}

TEST(HmacCrossCheck, AgreesWithOpensslDgst) {
  if (!have_program("openssl")) GTEST_SKIP() << "no openssl";
  struct Case {
    size_t keylen;
    size_t msglen;
  };
  std::vector<Case> cases = {{93, 0},    {93, 16}, {32, 64},
                             {64, 1000}, {65, 55}, {131, 4097}};
  if (!quick_mode()) {
    for (size_t n = 1; n < 300; n += 23) cases.push_back({n % 140, n});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE("key " + std::to_string(c.keylen) + ", message " +
                 std::to_string(c.msglen));
    const bytes key = random_bytes(c.keylen, static_cast<unsigned>(c.keylen));
    const bytes msg = random_bytes(c.msglen, static_cast<unsigned>(c.msglen));
    temp_file f(msg);
    int status = 0;
    const std::string out = run_command(
        "openssl dgst -sha256 -mac HMAC -macopt hexkey:" + to_hex(key) + " '" +
            f.path() + "' 2>&1",
        &status);
    ASSERT_EQ(0, status) << out;
    cppcrypto::hmac h(cppcrypto::sha256(), key.data(), key.size());
    EXPECT_EQ(find_hex(out, 32), digest(h, msg, feed::one_shot)) << out;
  }
}

}  // namespace
