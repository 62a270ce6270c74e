// Kuznyechik: the RFC 7801 example and iteration keys, decryption, the
// multi-block call, clones, and wiping on clear() and destruction.
#include "crypto/kuznyechik.h"

#include <cstring>
#include <memory>
#include <new>
#include <sstream>

#include <gtest/gtest.h>

#include "support/crypto_vectors.h"

namespace {

using namespace qv_test;
using cppcrypto::block_cipher;

class exposed_kuznyechik : public cppcrypto::kuznyechik {
 public:
  std::string round_key(int i) const {
    return to_hex(reinterpret_cast<const unsigned char*>(rk[i]), 16);
  }
};

TEST(Kuznyechik, Rfc7801Example) {
  for (const vector_record& v : load_vectors("kuznyechik_rfc7801.txt")) {
    SCOPED_TRACE(v.where());
    const bytes key = v.hex("key");
    const bytes plain = v.hex("plaintext");
    exposed_kuznyechik enc;
    EXPECT_EQ(256u, enc.keysize());
    EXPECT_EQ(128u, enc.blocksize());
    ASSERT_TRUE(enc.init(key.data(), block_cipher::encryption));
    std::istringstream keys(v.get("round_keys"));
    std::string want;
    for (int i = 0; keys >> want; ++i) {
      SCOPED_TRACE("K" + std::to_string(i + 1));
      EXPECT_EQ(want, enc.round_key(i));
    }
    bytes out(16);
    enc.encrypt_block(plain.data(), out.data());
    EXPECT_EQ(v.get("ciphertext"), to_hex(out));

    bytes same = plain;  // in and out the same memory
    enc.encrypt_block(same.data(), same.data());
    EXPECT_EQ(v.get("ciphertext"), to_hex(same));

    cppcrypto::kuznyechik dec;
    ASSERT_TRUE(dec.init(key.data(), block_cipher::decryption));
    dec.decrypt_block(out.data(), out.data());
    EXPECT_EQ(to_hex(plain), to_hex(out));
  }
}

TEST(Kuznyechik, ManyBlocksEqualSingleBlocksAndRoundTrip) {
  const bytes key = random_bytes(32, 41);
  cppcrypto::kuznyechik enc;
  cppcrypto::kuznyechik dec;
  enc.init(key.data(), block_cipher::encryption);
  dec.init(key.data(), block_cipher::decryption);
  for (size_t n : {0, 1, 2, 3, 5}) {
    SCOPED_TRACE("blocks " + std::to_string(n));
    const bytes in = random_bytes(16 * n, static_cast<unsigned>(n));
    bytes many(16 * n + 16, 0xee);
    enc.encrypt_blocks(in.data(), many.data(), n);
    EXPECT_EQ(0xee, many[16 * n]);  // nothing written past n blocks
    bytes single(16 * n);
    for (size_t i = 0; i < n; ++i) {
      enc.encrypt_block(in.data() + 16 * i, single.data() + 16 * i);
    }
    EXPECT_EQ(to_hex(single), to_hex(many).substr(0, 32 * n));
    bytes back(16 * n);
    dec.decrypt_blocks(many.data(), back.data(), n);
    EXPECT_EQ(to_hex(in), to_hex(back));
  }
}

TEST(Kuznyechik, CloneIsUnkeyedAndKeysAlike) {
  const bytes key = random_bytes(32, 42);
  const bytes block = random_bytes(16, 43);
  exposed_kuznyechik k;
  k.init(key.data(), block_cipher::encryption);
  std::unique_ptr<block_cipher> c(k.clone());
  // Unkeyed: every iteration key of the clone is zero.
  auto* ck = static_cast<cppcrypto::kuznyechik*>(c.get());
  const exposed_kuznyechik& view = static_cast<const exposed_kuznyechik&>(*ck);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(std::string(32, '0'), view.round_key(i));
  c->init(key.data(), block_cipher::encryption);
  bytes a(16), b(16);
  k.encrypt_block(block.data(), a.data());
  c->encrypt_block(block.data(), b.data());
  EXPECT_EQ(to_hex(a), to_hex(b));
}

// clear() and the destructor leave no key material in the object's memory:
// the object lives in storage of ours, inspected after each step.
TEST(Kuznyechik, ClearAndDestructionWipeKeys) {
  const bytes key = random_bytes(32, 44);
  alignas(cppcrypto::kuznyechik) unsigned char
      storage[sizeof(cppcrypto::kuznyechik)];
  auto contains_key = [&] {
    for (size_t i = 0; i + 16 <= sizeof storage; ++i) {
      if (std::memcmp(storage + i, key.data(), 16) == 0) return true;
    }
    return false;
  };
  for (bool use_clear : {true, false}) {
    SCOPED_TRACE(use_clear ? "clear" : "destructor");
    std::memset(storage, 0, sizeof storage);  // defined padding bytes
    auto* k = new (storage) cppcrypto::kuznyechik;
    k->init(key.data(), block_cipher::decryption);
    ASSERT_TRUE(contains_key());  // K1 is held as it is
    if (use_clear) {
      k->clear();
      EXPECT_FALSE(contains_key());
    }
    k->~kuznyechik();
    EXPECT_FALSE(contains_key());
    // Nothing but the table pointer may be non-zero: scan past it.
    size_t nonzero = 0;
    for (size_t i = sizeof(void*); i < sizeof storage; ++i) {
      nonzero += storage[i] != 0;
    }
    EXPECT_EQ(0u, nonzero);
  }
}

}  // namespace
