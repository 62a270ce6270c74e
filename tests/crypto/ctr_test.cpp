// CTR mode over Kuznyechik: the GOST R 34.13-2015 example, streams cut into
// calls, the counter's carries and wrap, IV lengths, wiping, and a
// cross-check with the GOST provider for OpenSSL.
#include "crypto/ctr.h"

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/kuznyechik.h"
#include "support/crypto_vectors.h"

namespace {

using namespace qv_test;

// `in` through an initialised `c`, in calls of the given sizes and one call
// for the rest.
bytes encrypt_in_pieces(cppcrypto::ctr& c, const bytes& in,
                        const std::vector<size_t>& pieces) {
  bytes out(in.size());
  size_t done = 0;
  for (size_t n : pieces) {
    c.encrypt(in.data() + done, n, out.data() + done);
    done += n;
  }
  c.encrypt(in.data() + done, in.size() - done, out.data() + done);
  return out;
}

bytes run_ctr(const bytes& key, const bytes& iv, const bytes& in,
              const std::vector<size_t>& pieces = {}) {
  cppcrypto::ctr c(cppcrypto::kuznyechik{});
  c.init(key.data(), key.size(), iv.data(), iv.size());
  return encrypt_in_pieces(c, in, pieces);
}

TEST(Ctr, GostR3413Example) {
  for (const vector_record& v : load_vectors("ctr_gost_r_34_13_2015.txt")) {
    SCOPED_TRACE(v.where());
    const bytes key = v.hex("key");
    const bytes iv = v.hex("iv");
    const bytes plain = v.hex("plaintext");
    const std::string want = v.get("ciphertext");
    EXPECT_EQ(want, to_hex(run_ctr(key, iv, plain)));
    std::vector<size_t> ones(plain.size() - 1, 1);
    EXPECT_EQ(want, to_hex(run_ctr(key, iv, plain, ones)));
    // A clone is unkeyed; initialised alike it gives the same stream.
    cppcrypto::ctr first(cppcrypto::kuznyechik{});
    std::unique_ptr<cppcrypto::stream_cipher> c(first.clone());
    c->init(key.data(), key.size(), iv.data(), iv.size());
    bytes out(plain.size());
    c->decrypt(plain.data(), plain.size(), out.data());
    EXPECT_EQ(want, to_hex(out));
    EXPECT_EQ(256u, c->keysize());
    EXPECT_EQ(128u, c->ivsize());
  }
}

TEST(Ctr, StreamsCutIntoCallsMatchOneCall) {
  const bytes key = random_bytes(32, 51);
  const bytes iv = {'g', 'K'};
  const bytes msg = random_bytes(300, 52);
  const std::string whole = to_hex(run_ctr(key, iv, msg));
  struct Case {
    const char* name;
    std::vector<size_t> pieces;
  };
  const Case kCases[] = {{"1+15+16+3", {1, 15, 16, 3}},
                         {"5+5+5+5", {5, 5, 5, 5}},
                         {"40", {40}},
                         {"0+17+0+128+1", {0, 17, 0, 128, 1}},
                         {"129+130", {129, 130}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(whole, to_hex(run_ctr(key, iv, msg, c.pieces)));
  }
}

TEST(Ctr, RoundTripKeepsLength) {
  const bytes key = random_bytes(32, 53);
  const bytes iv = {'g', 'K'};
  for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 127, 128, 129, 1000}) {
    SCOPED_TRACE("length " + std::to_string(len));
    const bytes msg = random_bytes(len, static_cast<unsigned>(len));
    bytes enc = run_ctr(key, iv, msg);
    ASSERT_EQ(len, enc.size());
    // In place, with a second object.
    cppcrypto::ctr dec(cppcrypto::kuznyechik{});
    dec.init(key.data(), key.size(), iv.data(), iv.size());
    dec.decrypt(enc.data(), enc.size(), enc.data());
    EXPECT_EQ(to_hex(msg), to_hex(enc));
  }
}

// The keystream block at `index` of a stream equals the encipherment of the
// counter block `counter`.
void expect_keystream_block(const bytes& key, const bytes& iv, size_t index,
                            const bytes& counter) {
  const bytes zeros(16 * (index + 1), 0);
  const bytes ks = run_ctr(key, iv, zeros);
  cppcrypto::kuznyechik k;
  k.init(key.data(), cppcrypto::block_cipher::encryption);
  bytes want(16);
  k.encrypt_block(counter.data(), want.data());
  EXPECT_EQ(to_hex(want), to_hex(ks).substr(32 * index));
}

TEST(Ctr, CounterCarriesWrapsAndIvLengths) {
  const bytes key = random_bytes(32, 54);
  {
    SCOPED_TRACE("2-byte IV: block 257 carries into byte 14");
    bytes counter(16, 0);
    counter[0] = 'g';
    counter[1] = 'K';
    counter[14] = 1;
    expect_keystream_block(key, {'g', 'K'}, 256, counter);
  }
  {
    SCOPED_TRACE("all 0xff wraps to zero");
    expect_keystream_block(key, bytes(16, 0xff), 1, bytes(16, 0));
  }
  {
    SCOPED_TRACE("8-byte IV: counter is IV and eight zero bytes");
    const bytes iv = random_bytes(8, 55);
    bytes counter = iv;
    counter.resize(16, 0);
    expect_keystream_block(key, iv, 0, counter);
  }
  {
    // An IV longer than the block uses its first 16 bytes and writes nothing
    // past the counter (the sanitizer build watches the heap).
    SCOPED_TRACE("24-byte IV is cut to the block");
    const bytes iv = random_bytes(24, 56);
    const bytes first(iv.begin(), iv.begin() + 16);
    const bytes msg = random_bytes(50, 57);
    EXPECT_EQ(to_hex(run_ctr(key, first, msg)), to_hex(run_ctr(key, iv, msg)));
  }
}

// A keyless toy cipher of any block size: block byte i of the output is a
// mix of input bytes i and i + 1, so every byte of the counter shows.
class ToyCipher : public cppcrypto::block_cipher {
 public:
  explicit ToyCipher(size_t bytes) : bytes_(bytes) {}
  size_t blocksize() const override { return bytes_ * 8; }
  size_t keysize() const override { return 0; }
  block_cipher* clone() const override { return new ToyCipher(bytes_); }
  void clear() override {}
  bool init(const unsigned char*, direction) override { return true; }
  void encrypt_block(const unsigned char* in, unsigned char* out) override {
    unsigned char mixed[64];
    for (size_t i = 0; i < bytes_; ++i)
      mixed[i] = static_cast<unsigned char>(in[i] * 5 + in[(i + 1) % bytes_] +
                                            31 * i + 1);
    std::memcpy(out, mixed, bytes_);
  }
  void decrypt_block(const unsigned char* in, unsigned char* out) override {
    std::memcpy(out, in, bytes_);
  }

 private:
  size_t bytes_;
};

// Every block size the XOR of whole blocks treats apart (16, 17 to 31, 32,
// 64, any other) against counter mode written out byte by byte.
TEST(Ctr, EveryBlockSizeXorsTheWholeBlock) {
  for (size_t nb : {16u, 17u, 24u, 31u, 32u, 48u, 64u, 8u}) {
    SCOPED_TRACE(nb);
    ToyCipher toy(nb);
    const bytes iv = {0x12, 0xfe};
    bytes in(nb * 11 + 5);
    for (size_t i = 0; i < in.size(); ++i)
      in[i] = static_cast<unsigned char>(i * 13 + 7);

    bytes want(in.size());
    bytes counter(nb, 0), keystream(nb);
    std::memcpy(counter.data(), iv.data(), iv.size());
    for (size_t k = 0; k < in.size(); ++k) {
      if (k % nb == 0) {
        toy.encrypt_block(counter.data(), keystream.data());
        for (size_t i = nb; i-- > 0;)
          if (++counter[i] != 0) break;
      }
      want[k] = in[k] ^ keystream[k % nb];
    }

    for (const std::vector<size_t>& pieces :
         std::vector<std::vector<size_t>>{{}, {1, nb, 2 * nb + 3}}) {
      cppcrypto::ctr c(toy);
      c.init(nullptr, 0, iv.data(), iv.size());
      EXPECT_EQ(to_hex(want), to_hex(encrypt_in_pieces(c, in, pieces)))
          << pieces.size() << " cuts";
    }
  }
}

TEST(Ctr, EmptyCallChangesNothing) {
  const bytes key = random_bytes(32, 58);
  const bytes iv = {'g', 'K'};
  const bytes msg = random_bytes(40, 59);
  EXPECT_EQ(to_hex(run_ctr(key, iv, msg, {7, 0, 0, 20, 0})),
            to_hex(run_ctr(key, iv, msg)));
  cppcrypto::ctr c(cppcrypto::kuznyechik{});
  c.init(key.data(), key.size(), iv.data(), iv.size());
  unsigned char out = 0x5a;
  c.encrypt(msg.data(), 0, &out);
  EXPECT_EQ(0x5a, out);
}

// After clear() the object must be initialised again; without a new key its
// cipher holds zero keys, so the stream differs from the keyed one.
TEST(Ctr, ClearWipesKeyAndCounter) {
  const bytes key = random_bytes(32, 60);
  const bytes iv = {'g', 'K'};
  const bytes msg(32, 0);
  cppcrypto::ctr c(cppcrypto::kuznyechik{});
  c.init(key.data(), key.size(), iv.data(), iv.size());
  bytes keyed(32);
  c.encrypt(msg.data(), 20, keyed.data());
  c.clear();
  // What a cleared object produces: the zero counter under the zero keys.
  bytes after(16);
  c.encrypt(msg.data(), 16, after.data());
  cppcrypto::kuznyechik zero_keys;  // unkeyed: iteration keys all zero
  bytes want(16);
  zero_keys.encrypt_block(bytes(16, 0).data(), want.data());
  // The 12 leftover bytes of the wiped keystream block are zero, then the
  // next block comes from the zeroed counter.
  EXPECT_EQ(std::string(24, '0'), to_hex(after).substr(0, 24));
  bytes next(16);
  c.encrypt(msg.data(), 16, next.data());
  EXPECT_EQ(to_hex(want).substr(0, 24),
            to_hex(after).substr(24) + to_hex(next).substr(0, 16));
}

TEST(CtrCrossCheck, AgreesWithGostProviderKuznyechikCtr) {
  if (!have_program("openssl")) GTEST_SKIP() << "no openssl";
  int status = 0;
  run_command(
      "openssl list -cipher-algorithms -provider gostprov 2>/dev/null"
      " | grep -q kuznyechik-ctr",
      &status);
  if (status != 0) GTEST_SKIP() << "the GOST provider for OpenSSL is absent";
  std::vector<size_t> lengths = {0, 1, 15, 16, 17, 100, 1024, 4099};
  if (!quick_mode()) {
    for (size_t n = 2; n < 600; n += 37) lengths.push_back(n);
  }
  // The system's IV: "gK" and zeros; the provider takes 8 bytes of it.
  const bytes iv = {'g', 'K'};
  for (size_t len : lengths) {
    SCOPED_TRACE("length " + std::to_string(len));
    const bytes key = random_bytes(32, static_cast<unsigned>(len) + 100);
    const bytes msg = random_bytes(len, static_cast<unsigned>(len) + 200);
    temp_file f(msg);
    const std::string out = run_command(
        "openssl enc -provider gostprov -provider default -kuznyechik-ctr -K " +
            to_hex(key) + " -iv 674b000000000000 -in '" + f.path() +
            "' | od -An -v -tx1 | tr -d ' \\n'",
        &status);
    ASSERT_EQ(0, status);
    EXPECT_EQ(out, to_hex(run_ctr(key, iv, msg)));
  }
}

}  // namespace
