// Writes a task's client-defined storage file the way the process that
// starts the module does, enciphered by OpenSSL's GOST engine (Kuznyechik in
// counter mode) rather than by this project's own cipher code, and the
// task's secret file.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/qv_paths.h"
#include "support/files.h"

namespace qv_test {

inline std::string hex_of(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The task's secret file, readable by its owner alone.
inline void write_task_secret(const std::string& task_id,
                              const std::string& secret_line) {
  write_private_file(
      std::string(quarvel::path::kTasksDirectory) + "/task_secret_" + task_id,
      secret_line);
}

// Enciphers `plain` with the key made of `secret` (cut or zero-padded to 32
// bytes) and the counter block "gK" + 14 zero bytes.  The engine's counter
// mode takes a half-block IV and fills the other half with zeros.
inline void write_storage_file(const std::string& task_id,
                               const std::string& secret,
                               const std::string& plain) {
  std::string key = secret.substr(0, 32);
  key.resize(32, '\0');
  // A file of its own: tests in other sandboxes share /tmp.
  char plain_name[] = "/tmp/qv-storages-plain.XXXXXX";
  const int fd = ::mkstemp(plain_name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  const std::string plain_file = plain_name;
  {
    std::ofstream out(plain_file, std::ios::binary);
    out << plain;
  }
  const std::string cmd =
      "openssl enc -engine gost -kuznyechik-ctr -K " + hex_of(key) + " -iv " +
      hex_of(std::string("gK") + std::string(6, '\0')) + " -in " + plain_file +
      " -out " + quarvel::path::kTasksDirectory + task_id +
      ".client_defined_storages 2>/dev/null";
  const int status = std::system(cmd.c_str());
  std::remove(plain_file.c_str());
  if (status != 0) throw std::runtime_error("openssl failed: " + cmd);
}

}  // namespace qv_test
