// HMAC over SHA-256 and MD5: RFC 4231 and RFC 2104 vectors, the key-length
// edges, reuse, clones, the saved pad states and their wiping, wiping
// buffers, and a cross-check with openssl dgst.
#include "crypto/hmac.h"

#include <cstring>
#include <memory>
#include <new>

#include <gtest/gtest.h>

#include "crypto/md5.h"
#include "crypto/sha256.h"
#include "crypto/wiping_buffer.h"
#include "support/crypto_vectors.h"

namespace {

using namespace qv_test;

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

// HMAC by its definition, H((K' ^ opad) || H((K' ^ ipad) || m)), with K' the
// key, or its digest when it is longer than the block, padded with zeros.
std::string by_definition(const crypto_hash& proto, const bytes& key,
                          const bytes& msg) {
  std::unique_ptr<crypto_hash> h(proto.clone());
  const size_t nb = h->blocksize() / 8;
  bytes key_block = key;
  if (key.size() > nb) {
    key_block.assign(h->hashsize() / 8, 0);
    h->hash_string(key.data(), key.size(), key_block.data());
  }
  bytes ipad(nb), opad(nb);
  for (size_t i = 0; i < nb; ++i) {
    const unsigned char k = i < key_block.size() ? key_block[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  bytes inner(h->hashsize() / 8), outer(h->hashsize() / 8);
  bytes in = ipad;
  in.insert(in.end(), msg.begin(), msg.end());
  h->hash_string(in.data(), in.size(), inner.data());
  bytes out = opad;
  out.insert(out.end(), inner.begin(), inner.end());
  h->hash_string(out.data(), out.size(), outer.data());
  return to_hex(outer);
}

TEST(Hmac, KeyLengthEdges) {
  const bytes msg = random_bytes(77, 31);
  for (size_t keylen : {0, 1, 63, 64, 65, 93, 200}) {
    SCOPED_TRACE("key length " + std::to_string(keylen));
    const bytes key = random_bytes(keylen, 32);
    cppcrypto::hmac h(cppcrypto::sha256(), key.data(), key.size());
    EXPECT_EQ(by_definition(cppcrypto::sha256(), key, msg),
              digest(h, msg, feed::one_shot));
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

// Over SHA-256 and SHA-224 each message resumes from the states saved after
// the pad blocks; MD5 cannot resume and absorbs the pads every time.  Either
// way, messages one after another on one object, on clones (also of a
// cleared object) and after clear() give the value by definition.
TEST(Hmac, ReusedClonedAndClearedObjectsGiveTheDefinedValue) {
  struct Case {
    const char* hash;
    std::unique_ptr<crypto_hash> (*make)();
  };
  const Case kCases[] = {
      {"sha256",
       [] { return std::unique_ptr<crypto_hash>(new cppcrypto::sha256); }},
      {"sha224",
       [] { return std::unique_ptr<crypto_hash>(new cppcrypto::sha224); }},
      {"md5", [] { return std::unique_ptr<crypto_hash>(new cppcrypto::md5); }},
  };
  const bytes short_msg = random_bytes(16, 51);
  const bytes long_msg = random_bytes(150, 52);
  for (const Case& c : kCases) {
    for (size_t keylen : {16, 93}) {
      SCOPED_TRACE(std::string(c.hash) + ", key length " +
                   std::to_string(keylen));
      const std::unique_ptr<crypto_hash> proto = c.make();
      const bytes key = random_bytes(keylen, 53);
      const std::string want_short = by_definition(*proto, key, short_msg);
      const std::string want_long = by_definition(*proto, key, long_msg);
      cppcrypto::hmac h(*proto, key.data(), key.size());
      auto check = [&](crypto_hash& m, const char* what) {
        SCOPED_TRACE(what);
        for (int round = 0; round < 2; ++round) {
          EXPECT_EQ(want_short, digest(m, short_msg, feed::one_update));
          EXPECT_EQ(want_long, digest_split(m, long_msg, 70));
        }
        EXPECT_EQ(want_short, digest(m, short_msg, feed::one_shot));
      };
      check(h, "same object");
      std::unique_ptr<crypto_hash> fresh_clone(h.clone());
      check(*fresh_clone, "clone");
      h.clear();
      std::unique_ptr<crypto_hash> cleared_clone(h.clone());
      check(h, "after clear");
      check(*cleared_clone, "clone of a cleared object");
    }
  }
}

// A SHA-256 object that shows its state words.
class state_view : public cppcrypto::sha256 {
 public:
  bytes state() const {
    const auto* p = reinterpret_cast<const unsigned char*>(H.get());
    return bytes(p, p + 32);
  }
};

// The states saved after the pad blocks are key material: clear() and the
// destructor wipe them from the object's memory, and the next init() saves
// them again.  The object lives in storage of ours, inspected after each step.
TEST(Hmac, ClearAndDestructionWipeSavedPadStates) {
  const bytes key = random_bytes(16, 54);
  bytes pad_states[2];
  for (int outer = 0; outer < 2; ++outer) {
    bytes pad(64, outer ? 0x5c : 0x36);
    for (size_t i = 0; i < key.size(); ++i) pad[i] ^= key[i];
    state_view v;
    v.init();
    v.update(pad.data(), pad.size());
    pad_states[outer] = v.state();
  }
  alignas(cppcrypto::hmac) unsigned char storage[sizeof(cppcrypto::hmac)];
  auto holds = [&](const bytes& needle) {
    for (size_t i = 0; i + needle.size() <= sizeof storage; ++i) {
      if (std::memcmp(storage + i, needle.data(), needle.size()) == 0) {
        return true;
      }
    }
    return false;
  };
  for (bool use_clear : {true, false}) {
    SCOPED_TRACE(use_clear ? "clear" : "destructor");
    std::memset(storage, 0, sizeof storage);  // defined padding bytes
    auto* h = new (storage)
        cppcrypto::hmac(cppcrypto::sha256(), key.data(), key.size());
    ASSERT_TRUE(holds(pad_states[0]));
    ASSERT_TRUE(holds(pad_states[1]));
    if (use_clear) {
      h->clear();
      EXPECT_FALSE(holds(pad_states[0]));
      EXPECT_FALSE(holds(pad_states[1]));
      unsigned char out[32];
      h->hash_string("text", out);
      EXPECT_EQ(
          by_definition(cppcrypto::sha256(), key, bytes{'t', 'e', 'x', 't'}),
          to_hex(out, 32));
      EXPECT_TRUE(holds(pad_states[0]));
      EXPECT_TRUE(holds(pad_states[1]));
    }
    h->~hmac();
    EXPECT_FALSE(holds(pad_states[0]));
    EXPECT_FALSE(holds(pad_states[1]));
  }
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
