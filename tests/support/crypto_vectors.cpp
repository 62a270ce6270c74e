// Helpers for the crypto tests: vector files, hex, random data, temporary
// files and outside programs.
#include "support/crypto_vectors.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace qv_test {
namespace {

// The casts to unsigned char keep isspace defined for bytes above 127; an all-blank line trims to
// an empty string.
std::string trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

// The reference points into fields, so it stays valid only as long as the record does.
const std::string& vector_record::get(const std::string& name) const {
  auto it = fields.find(name);
  if (it == fields.end()) {
    throw std::runtime_error(where() + ": no field " + name);
  }
  return it->second;
}

bytes vector_record::hex(const std::string& name) const {
  return from_hex(get(name));
}

// The text field wins when both exist; the one message is then repeated "repeat" times, e.g. text
// "ab" with repeat 3 gives "ababab", and repeat 0 gives an empty message.
bytes vector_record::message(const std::string& text_field,
                             const std::string& hex_field) const {
  bytes one;
  if (has(text_field)) {
    const std::string& t = get(text_field);
    one.assign(t.begin(), t.end());
  } else {
    one = hex(hex_field);
  }
  const size_t repeat = has("repeat") ? std::stoul(get("repeat")) : 1;
  bytes all;
  all.reserve(one.size() * repeat);
  for (size_t i = 0; i < repeat; ++i)
    all.insert(all.end(), one.begin(), one.end());
  return all;
}

std::string vector_record::where() const {
  return "vector at line " + std::to_string(line);
}

// Records are runs of "name = value" lines separated by blank lines; a '#' line is skipped without
// ending the record, the split is at the first '=' so values may hold '=', a repeated name keeps
// its last value, and each record remembers the line of its first field for messages.
std::vector<vector_record> load_vectors(const std::string& name) {
  const std::string path =
      std::string(QV_SOURCE_DIR) + "/tests/crypto/vectors/" + name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<vector_record> out;
  vector_record cur;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    const std::string t = trim(line);
    if (!t.empty() && t[0] == '#') continue;
    if (t.empty()) {
      if (!cur.fields.empty()) out.push_back(cur);
      cur = vector_record();
      continue;
    }
    const size_t eq = t.find('=');
    if (eq == std::string::npos) {
      throw std::runtime_error(path + ":" + std::to_string(n) + ": no '='");
    }
    if (cur.fields.empty()) cur.line = n;
    cur.fields[trim(t.substr(0, eq))] = trim(t.substr(eq + 1));
  }
  if (!cur.fields.empty()) out.push_back(cur);
  if (out.empty()) throw std::runtime_error(path + ": no vectors");
  return out;
}

// Whitespace anywhere is dropped first, so "de ad" gives two bytes, 0xde and 0xad.
bytes from_hex(const std::string& hex) {
  bytes out;
  std::string digits;
  for (char c : hex) {
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  }
  if (digits.size() % 2 != 0) throw std::runtime_error("odd hex: " + hex);
  for (size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(
        std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Lowercase, high nibble first: byte 0xA7 becomes "a7".
std::string to_hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

std::string to_hex(const bytes& b) { return to_hex(b.data(), b.size()); }

// The same seed always gives the same bytes; each byte is the low 8 bits of one mt19937 output.
bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  bytes b(n);
  for (auto& c : b) c = static_cast<unsigned char>(gen());
  return b;
}

const char* feed_name(feed f) {
  switch (f) {
    case feed::one_shot:
      return "one-shot";
    case feed::one_update:
      return "init/update/final";
    case feed::byte_by_byte:
      return "byte by byte";
    case feed::clone:
      return "clone";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

std::string digest(crypto_hash& h, const bytes& msg, feed how) {
  // hashsize() is in bits, so a 256-bit hash gets a 32-byte buffer; all four ways of feeding must
  // yield the same hex for a correct hash.
  bytes out(h.hashsize() / 8);
  switch (how) {
    case feed::one_shot:
      h.hash_string(msg.data(), msg.size(), out.data());
      break;
    case feed::one_update:
      h.init();
      h.update(msg.data(), msg.size());
      h.final(out.data());
      break;
    case feed::byte_by_byte:
      h.init();
      for (unsigned char c : msg) h.update(&c, 1);
      h.final(out.data());
      break;
    case feed::clone: {
      // The original holds unrelated buffered data; the clone must not
      // depend on it.
      const bytes noise = random_bytes(100, 7);
      h.init();
      h.update(noise.data(), noise.size());
      std::unique_ptr<crypto_hash> c(h.clone());
      c->init();
      c->update(msg.data(), msg.size());
      c->final(out.data());
      break;
    }
  }
  return to_hex(out);
}

// cut must not exceed msg.size(); a cut of 0 or of the full size makes one of the two updates
// empty.
std::string digest_split(crypto_hash& h, const bytes& msg, size_t cut) {
  bytes out(h.hashsize() / 8);
  h.init();
  h.update(msg.data(), cut);
  h.update(msg.data() + cut, msg.size() - cut);
  h.final(out.data());
  return to_hex(out);
}

// The file sits alone in a fresh folder, so outside programs can write their outputs beside it and
// the destructor removes them together.
temp_file::temp_file(const bytes& contents) {
  char templ[] = "/tmp/qv_crypto_test.XXXXXX";
  const char* d = mkdtemp(templ);
  if (d == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = d;
  path_ = dir_ + "/data";
  std::ofstream out(path_, std::ios::binary);
  out.write(reinterpret_cast<const char*>(contents.data()),
            static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("cannot write " + path_);
}

temp_file::~temp_file() {
  // Removes whatever a command left beside the file too.
  std::string cmd = "rm -rf '" + dir_ + "'";
  // A destructor must not throw, so a failed removal is only reported.
  if (std::system(cmd.c_str()) != 0) {
    fprintf(stderr, "could not remove %s\n", dir_.c_str());
  }
}

bytes temp_file::read() const {
  std::ifstream in(path_, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in),
               std::istreambuf_iterator<char>());
}

// status is -1 when popen fails or the command did not exit normally (e.g. it was killed by a
// signal), else its exit code; only standard output is captured.
std::string run_command(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  *status = (st != -1 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  return out;
}

bool have_program(const std::string& program) {
  int status = 0;
  run_command("command -v " + program + " >/dev/null 2>&1", &status);
  return status == 0;
}

// Returns the first maximal run of exactly 2n hex digits: with n 2, "x 12345 abcd" skips the
// five-digit run and returns "abcd"; an empty string means no such run.
std::string find_hex(const std::string& text, size_t n) {
  const size_t want = 2 * n;
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (std::isxdigit(static_cast<unsigned char>(text[i]))) {
      ++run;
      const bool ends = i + 1 == text.size() ||
                        !std::isxdigit(static_cast<unsigned char>(text[i + 1]));
      if (ends && run == want) return text.substr(i + 1 - want, want);
    } else {
      run = 0;
    }
  }
  return "";
}

bool quick_mode() {
  const char* v = getenv("QV_CRYPTO_QUICK");
  // Unset, empty and "0" mean off; any other value, e.g. "1" or "yes", means on.
  return v != nullptr && *v != '\0' && std::string(v) != "0";
}

}  // namespace qv_test
