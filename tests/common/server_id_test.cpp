// Tests of the machine-bound identifier and the string cipher keyed with it,
// cross-checked with openssl where it can compute the same thing.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/qv_fixed_keys.h"
#include "common/qv_paths.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "common/qv_server_id.h"
#include "support/files.h"

namespace {

using qv_utils_common::server::decrypt_string;
using qv_utils_common::server::encrypt_string;
using qv_utils_common::server::hardware_id;

// Runs command through the library's execute_command, returns its output and stores the exit code
// in *status.
std::string run_shell(const std::string& command, int* status) {
  std::string out;
  *status = qv_utils_common::execute_command(command, out);
  return out;
}

// True only when openssl is on the path and the probe exits with 0. The output of both is
// discarded, and the tests skip on false.
bool openssl_can(const std::string& probe) {
  int status = 0;
  run_shell("command -v openssl >/dev/null && " + probe + " >/dev/null",
            &status);
  return status == 0;
}

// Lower-case hex of each byte, high nibble first: the bytes 0x01 0xab give "01ab".
std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Reads two digits at a time. An odd last digit is dropped, because the loop needs i + 1 inside
// the text. Here it is only given encrypt_string's output.
std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

// HMAC-SHA256 under the fixed key of node + machine id + system name, as
// openssl computes it.
std::string openssl_hardware_id(const std::string& node,
                                const std::string& machine_id,
                                const std::string& system) {
  int status = 0;
  // printf '%s' adds no newline to the HMAC input. -r puts the hex digest first on its line.
  std::string out = run_shell(
      "printf '%s' " + quarvel::shell_quoted(node + machine_id + system) +
          " | openssl dgst -sha256 -hmac " +
          quarvel::shell_quoted(quarvel::hash::kHashKey) + " -r",
      &status);
  EXPECT_EQ(0, status) << out;
  // The first 64 characters are the hex of SHA-256's 32 bytes.
  return out.substr(0, 64);
}

// The text up to the first newline, or the whole text if there is none.
std::string first_line_of(const std::string& path) {
  std::string text = qv_test::read_file(path);
  return text.substr(0, text.find('\n'));
}

std::string system_name() {
  int status = 0;
  std::string out = run_shell("uname -s", &status);
  return out.substr(0, out.find('\n'));
}

// Runs `body` in a child process with its own host name and mount table and
// returns what it produced; "" with a failure when the child could not.
std::string in_child(const std::function<std::string()>& body) {
  // The result comes back through the pipe. Anything the body changes, such as the host name,
  // stays in the child.
  int fds[2];
  if (::pipe(fds) != 0) return std::string();
  const pid_t pid = ::fork();
  // The child writes the whole result and exits with 1 on a short write, which the parent sees as
  // a failed exit.
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = body();
    const ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  // Reads until end of file. That comes once the child exits and its write end closes, since the
  // parent has already closed its own copy.
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

bool can_unshare_host() {
  // The probe runs in a throwaway child, so unshare never changes this process.
  return in_child([] {
           return ::unshare(CLONE_NEWUTS | CLONE_NEWNS) == 0 ? "yes" : "no";
         }) == "yes";
}

TEST(HardwareId, AgreesWithOpensslHmacOfNodeMachineIdAndSystem) {
  if (!openssl_can("openssl version")) GTEST_SKIP() << "no openssl";
  const std::string id = hardware_id();
  // 64 digits, the SHA-256 HMAC in hex.
  ASSERT_EQ(64u, id.size());
  for (char c : id) EXPECT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f')) << c;
  EXPECT_EQ(id, hardware_id());
  // openssl, fed the node name, the first line of the machine id file and uname -s, must give the
  // same digest.
  EXPECT_EQ(openssl_hardware_id(qv_utils_common::get_nodename(),
                                first_line_of(quarvel::path::kMachineId),
                                system_name()),
            id);
}

TEST(HardwareId, FollowsHostNameAndWorksWithoutMachineId) {
  if (!openssl_can("openssl version")) GTEST_SKIP() << "no openssl";
  if (!can_unshare_host()) GTEST_SKIP() << "cannot unshare host name";
  struct Case {
    const char* node;
    bool hide_machine_id;
  };
  // Two host names with the machine id, then the first name again without it. The third case
  // differs from the first only by the missing id.
  const Case kCases[] = {
      {"qv-host-a", false}, {"qv-host-b", false}, {"qv-host-a", true}};
  const std::string machine_id = first_line_of(quarvel::path::kMachineId);
  std::string seen[3];
  int i = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.node) + (c.hide_machine_id ? " no id" : ""));
    const std::string id = in_child([&c]() -> std::string {
      // Returning a word instead of an id makes the comparison below fail with that word shown.
      if (::unshare(CLONE_NEWUTS | CLONE_NEWNS) != 0) return "unshare";
      if (::sethostname(c.node, std::string(c.node).size()) != 0)
        return "sethostname";
      // Making / private first keeps the tmpfs over /etc inside the child's new mount namespace.
      if (c.hide_machine_id) {
        // A private empty /etc: the machine id cannot be opened.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/etc", "tmpfs", 0, nullptr) != 0)
          return "mount";
      }
      return hardware_id();
    });
    // Without the id, openssl hashes only the node and system name, and hardware_id must give that
    // same value.
    EXPECT_EQ(openssl_hardware_id(c.node, c.hide_machine_id ? "" : machine_id,
                                  system_name()),
              id);
    seen[i++] = id;
  }
  // Another host name, and a missing machine id, each change the identifier.
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[0], seen[2]);
}

TEST(StringCipher, PadsToWholeBlocksAndRoundTrips) {
  struct Case {
    std::string plain;
    std::size_t hex_digits;
  };
  // Output is two hex digits a byte, padded to whole 16-byte blocks with at least one padding
  // byte. 0 bytes give 32 digits and 16 give 64; 1000 bytes become 1008, which is 2016 digits.
  const Case kCases[] = {
      {"", 32},
      {"a", 32},
      {std::string(15, 'x'), 32},
      {std::string(16, 'x'), 64},
      {std::string(17, 'x'), 64},
      {std::string(32, 'y'), 96},
      {"pass word with 'quotes' and \"more\"", 96},
      {"\x01\x7f\x80\xff\xc3\xa9 bytes", 32},
      {std::string(1000, 'z'), 2016},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("length " + std::to_string(c.plain.size()));
    std::string text = c.plain;
    encrypt_string(text);
    ASSERT_EQ(c.hex_digits, text.size());
    for (char ch : text)
      EXPECT_TRUE(std::isdigit(ch) || (ch >= 'a' && ch <= 'f')) << ch;
    decrypt_string(text);
    // Decryption gives the plain text back without its zero padding.
    EXPECT_EQ(c.plain, text);
  }
}

TEST(StringCipher, AgreesWithOpensslKuznyechikCtr) {
  const std::string probe =
      "openssl list -cipher-algorithms -provider gostprov 2>/dev/null"
      " | grep -q kuznyechik-ctr";
  if (!openssl_can(probe)) GTEST_SKIP() << "no GOST provider for openssl";
  // The key is the identifier's first 32 characters taken as bytes; the
  // counter block starts with the IV text's first two bytes, then zeros.
  const std::string key = hardware_id().substr(0, 32);
  const std::string iv =
      hex(std::string(quarvel::kCipherIv, quarvel::kCipherIvLength)) +
      std::string(12, '0');
  // -iv takes the counter block as 16 hex digits, checked here before openssl is ever called.
  ASSERT_EQ("674b000000000000", iv);
  const std::string kPlain[] = {"", "secret", std::string(16, 's'),
                                std::string(100, 'q') + "end"};
  for (const std::string& plain : kPlain) {
    SCOPED_TRACE(plain);
    std::string padded = plain;
    // The same zero padding that encrypt_string applies: one to sixteen zero bytes up to the next
    // whole block, so openssl enciphers the same bytes. "" becomes 16 zeros.
    padded.resize((plain.size() / 16 + 1) * 16, '\0');
    qv_test::TempDir dir;
    qv_test::write_file(dir / "plain", padded);
    int status = 0;
    // od -tx1 without addresses, with spaces and newlines removed, gives the ciphertext as one
    // lower-case hex run, the form encrypt_string returns.
    const std::string out = run_shell(
        "openssl enc -provider gostprov -provider default -kuznyechik-ctr -K " +
            hex(key) + " -iv " + iv + " -in " + dir / "plain" +
            " | od -An -v -tx1 | tr -d ' \\n'",
        &status);
    ASSERT_EQ(0, status) << out;
    std::string text = plain;
    encrypt_string(text);
    EXPECT_EQ(out, text);
  }
}

TEST(StringCipher, EqualPrefixesGiveEqualCiphertextPrefixes) {
  std::string a = "account-password-1";
  std::string b = "account-password-2";
  encrypt_string(a);
  encrypt_string(b);
  ASSERT_EQ(a.size(), b.size());
  // sizeof counts the terminating zero, so each string has 18 characters. last is 2 * 17 = 34, the
  // hex offset of the final byte, where the two differ.
  const std::size_t last = 2 * (sizeof "account-password-1" - 2);
  // Each ciphertext byte depends only on its plain byte and its position, so equal leading bytes
  // give equal hex.
  EXPECT_EQ(a.substr(0, last), b.substr(0, last));
  EXPECT_NE(a.substr(last, 2), b.substr(last, 2));
  // The zero padding that follows is the same for both.
  EXPECT_EQ(a.substr(last + 2), b.substr(last + 2));
}

TEST(StringCipher, DecryptReadsPairsByTheirLeadingHexDigits) {
  // Enciphering 16 zero bytes shows the first keystream block.
  std::string zero_block;
  encrypt_string(zero_block);
  // ks holds the first 16 keystream bytes, used to predict what an altered pair decrypts to.
  const std::string ks = unhex(zero_block);
  std::string cipher = "Qrstu";
  encrypt_string(cipher);
  // The first 10 digits are the 5 bytes, without the padding digits that follow.
  const std::string good = cipher.substr(0, 10);  // "Qrstu" itself
  auto with_pair = [&](std::size_t byte, const std::string& pair) {
    return good.substr(0, 2 * byte) + pair + good.substr(2 * byte + 2);
  };
  // The byte read from a pair is XORed with the keystream byte at its position. plain is then cut
  // at its first zero byte, as the expected text would end there.
  auto expect_byte = [&](std::size_t byte, unsigned value) {
    std::string plain = "Qrstu";
    plain[byte] =
        static_cast<char>(value ^ static_cast<unsigned char>(ks[byte]));
    return plain.substr(0, plain.find('\0'));
  };
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Only leading hex digits of a pair count: "5g" reads as 5. A pair that opens with a letter
  // beyond f, a blank or a sign reads as 0. An odd last digit is ignored, and upper-case digits
  // are accepted.
  const Case kCases[] = {
      {"empty", "", ""},
      {"odd trailing digit ignored", good + "7", "Qrstu"},
      {"upper case", upper, "Qrstu"},
      {"pair without hex digits", with_pair(1, "zz"), expect_byte(1, 0)},
      {"pair with one leading digit", with_pair(2, "5g"), expect_byte(2, 5)},
      {"pair starting with a non-digit", with_pair(2, "g5"), expect_byte(2, 0)},
      {"leading blank", with_pair(3, " 7"), expect_byte(3, 0)},
      {"sign", with_pair(3, "-1"), expect_byte(3, 0)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text = c.input;
    decrypt_string(text);
    // Compared in hex so that a control or zero byte in the result shows readably.
    EXPECT_EQ(hex(c.want), hex(text));
  }
}

}  // namespace
