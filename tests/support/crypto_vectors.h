// Helpers for the crypto tests: test-vector files, hex, random bytes, and
// running the independent command-line programs that cross-check results.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "crypto/crypto_hash.h"

namespace qv_test {

using bytes = std::vector<unsigned char>;
using cppcrypto::crypto_hash;

// One record of a vector file: "name = value" lines, records separated by
// blank lines, "#" lines are comments.
struct vector_record {
  std::map<std::string, std::string> fields;
  int line = 0;  // where the record starts, for failure messages

  bool has(const std::string& name) const { return fields.count(name) != 0; }
  const std::string& get(const std::string& name) const;
  bytes hex(const std::string& name) const;
  // The message: "text" as ASCII or "msg" as hex, repeated "repeat" times.
  bytes message(const std::string& text_field = "text",
                const std::string& hex_field = "msg") const;
  std::string where() const;
};

// Reads tests/crypto/vectors/<name>; fails the test when it cannot.
std::vector<vector_record> load_vectors(const std::string& name);

bytes from_hex(const std::string& hex);
std::string to_hex(const unsigned char* p, size_t n);
std::string to_hex(const bytes& b);
bytes random_bytes(size_t n, unsigned seed);

// The four ways of feeding one message: the one-shot call, one update, one
// byte at a time, and through a clone made after unrelated data was
// buffered in the original.  Each returns the digest as hex.
enum class feed { one_shot, one_update, byte_by_byte, clone };
const char* feed_name(feed f);
std::string digest(crypto_hash& h, const bytes& msg, feed how);
// Digest after splitting msg at `cut` into two updates.
std::string digest_split(crypto_hash& h, const bytes& msg, size_t cut);

// A file in a private temporary directory, removed with the object.
class temp_file {
 public:
  explicit temp_file(const bytes& contents);
  ~temp_file();
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;
  const std::string& path() const { return path_; }
  bytes read() const;

 private:
  std::string dir_;
  std::string path_;
};

// Runs a shell command; returns its stdout and sets *status to its exit
// status (-1 when it could not be run).
std::string run_command(const std::string& cmd, int* status);
// True when `program` is found on PATH.
bool have_program(const std::string& program);
// The first whitespace-free hex run of 2*n characters in text, or "".
std::string find_hex(const std::string& text, size_t n);

// True when QV_CRYPTO_QUICK is set: the slow cross-checks against outside
// programs then run a few lengths instead of many (for valgrind and the
// emulated processors).
bool quick_mode();

}  // namespace qv_test
