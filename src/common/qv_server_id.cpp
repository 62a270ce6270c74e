// The machine-bound identifier and the string cipher keyed with it.
#include "common/qv_server_id.h"

#include <sys/utsname.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include "common/qv_fixed_keys.h"
#include "common/qv_paths.h"
#include "common/qv_process.h"
#include "common/qv_validators.h"
#include "crypto/ctr.h"
#include "crypto/hmac.h"
#include "crypto/kuznyechik.h"
#include "crypto/sha256.h"

namespace qv_utils_common::server {
namespace {

// Kuznyechik's block size. encrypt_string pads plaintexts to a multiple of it.
constexpr std::size_t kBlockBytes = 16;

std::string system_name() {
  struct utsname names {};
  // When uname fails, the system name contributes nothing to the identifier.
  if (uname(&names) != 0) return std::string();
  return names.sysname;
}

// Overwrites key material before its memory is given back.
void wipe(std::string& secret) {
  // Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
  // about to be cleared.
  volatile char* p = secret.empty() ? nullptr : &secret[0];
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

// Counter mode is its own inverse: the same call enciphers and deciphers.
void apply_cipher(std::string& data) {
  cppcrypto::ctr cipher{cppcrypto::kuznyechik()};
  // The key is the leading characters of the hex identifier itself, as many as the cipher's key
  // size in bytes, so it changes whenever any input to hardware_id changes.
  std::string key = hardware_id().substr(0, cipher.keysize() / 8);
  cipher.init(reinterpret_cast<const unsigned char*>(key.data()), key.size(),
              reinterpret_cast<const unsigned char*>(quarvel::kCipherIv),
              quarvel::kCipherIvLength);
  // The key copy is wiped before any data is processed. The cipher object keeps its own schedule.
  wipe(key);
  // An empty input is returned unchanged after keying.
  if (data.empty()) return;
  std::vector<unsigned char> out(data.size());
  cipher.encrypt(reinterpret_cast<const unsigned char*>(data.data()),
                 data.size(), out.data());
  data.assign(out.begin(), out.end());
  // The output buffer held the result in the clear, so it is zeroed once the result is copied into
  // `data`.
  cppcrypto::zero_memory(out.data(), out.size());
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One byte from a pair of characters: the value of its leading hexadecimal
// digits, 0 when the pair does not start with one.
char byte_of_pair(char first, char second) {
  const int high = hex_digit_value(first);
  if (high < 0) return '\0';
  const int low = hex_digit_value(second);
  // A pair of one digit then a non-digit gives the single digit's value: "4g" gives 4, "4f" gives
  // 79, and "g4" gives 0.
  return static_cast<char>(low < 0 ? high : high * 16 + low);
}

}  // namespace

std::string machine_id_line() {
  std::ifstream file(quarvel::path::kMachineId);
  std::string line;
  if (file) std::getline(file, line);
  return line;
}

std::string hardware_id() {
  // The three parts are joined with no separator.
  const std::string joined = get_nodename() + machine_id_line() + system_name();
  cppcrypto::sha256 hash;
  cppcrypto::hmac mac(hash, quarvel::hash::kHashKey);
  unsigned char digest[32] = {};
  mac.hash_string(joined, digest);
  return digest_as_string(digest, sizeof digest);
}

void encrypt_string(std::string& text) {
  // The size is rounded up past the next multiple of 16, so at least one zero byte always follows
  // the text: 5 bytes become 16, and 16 become 32.
  text.resize((text.size() / kBlockBytes + 1) * kBlockBytes, '\0');
  apply_cipher(text);
  // Each byte becomes two hex digits, so 32 padded bytes give 64 characters.
  const std::string hex =
      digest_as_string(reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<unsigned int>(text.size()));
  wipe(text);
  text = hex;
}

void decrypt_string(std::string& text) {
  std::string data;
  data.reserve(text.size() / 2);
  // `i + 1 < size` drops an odd trailing character.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    data.push_back(byte_of_pair(text[i], text[i + 1]));
  apply_cipher(data);
  // The first zero byte is taken as the start of the padding.
  const std::size_t end = data.find('\0');
  if (end != std::string::npos) data.resize(end);
  text = data;
  wipe(data);
}

}  // namespace qv_utils_common::server
