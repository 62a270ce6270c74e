// String validators, Base64, size and digest formatting, file and disk-space
// queries.
#include "common/qv_validators.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <iomanip>
#include <iostream>
#include <regex>
#include <sstream>

#include <boost/asio/ip/address.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace qv_utils_common {

namespace {

// Compiles the expression on each call; regex_match needs the whole of `s` to match, so the
// patterns need no ^ or $.
bool matches(const std::string& s, const char* expression) {
  const std::regex re(expression, std::regex::ECMAScript);
  return std::regex_match(s, re);
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six bits a Base64 character stands for, or -1.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // '=' lands here too, so padding left in the middle of a text makes base64_decode refuse it.
  return -1;
}

}  // namespace

bool is_uint(const std::string& s) {
  if (s.empty()) return false;
  try {
    // stoul tolerates blanks, a sign, leading zeros and trailing text; printing the number back
    // and comparing refuses all of them. Example: "-1" parses to ULONG_MAX and "007" prints as
    // "7", so both give false.
    return std::to_string(std::stoul(s, nullptr, 10)) == s;
  } catch (const std::exception&) {
    return false;
  }
}

// A number above UINT_MAX would not fit `value`: refused rather than cut.
bool string_to_uint(const std::string& s, unsigned int& value) {
  if (!is_uint(s)) return false;
  const unsigned long number = std::stoul(s, nullptr, 10);
  // Where unsigned long is 64 bits, "4294967296" passes is_uint but is refused here.
  if (number > UINT_MAX) return false;
  value = static_cast<unsigned int>(number);
  return true;
}

bool is_time(const std::string& s) {
  std::tm tm{};
  std::istringstream in(s);
  in >> std::get_time(&tm, "%H:%M:%S");
  // Only the fail flag is checked, so reaching the end of the text is not a failure.
  return !in.fail();
}

bool is_hostname(const std::string& s) {
  // Each label is one alphanumeric, or 2 to 63 characters with alphanumerics at both ends and up
  // to 61 letters, digits or hyphens between.
  return matches(s,
                 "^([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\\-]{0,61}[a-zA-Z0-9])"
                 "(\\.([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\\-]{0,61}[a-zA-Z0-9]))"
                 "*$");
}

bool is_email(const std::string& s) {
  return matches(s, "^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,6}$");
}

bool is_https_url_strict(const std::string& s) {
  // Example: "example.com/a" matches as a host, ".com", a word boundary, then path characters.
  return matches(s,
                 "(https://)?[a-zA-Z0-9@:%._\\-\\+~#?&//=]{2,256}\\.[a-z]{2,6}"
                 "\\b([-a-zA-Z0-9@%._\\-\\//=]*)");
}

bool is_https_ip_strict(const std::string& s) {
  return matches(s,
                 "https://(([0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5])"
                 "\\.){3}([0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5])") ||
         matches(s, "https://((([0-9a-fA-F]){1,4})\\:){7}([0-9a-fA-F]){1,4}");
}

bool is_ip_address(const std::string& s) {
  boost::system::error_code error;
  boost::asio::ip::make_address(s, error);
  return !error;
}

bool is_valid_uuid(const std::string& s) {
  try {
    // Malformed text throws and becomes false; text that parses still fails unless its version is
    // 1 to 5.
    const boost::uuids::uuid id = boost::uuids::string_generator()(s);
    const int version = id.version();
    return version >= 1 && version <= 5;
  } catch (const std::exception&) {
    return false;
  }
}

bool check_password_complexity(const std::string& password,
                               std::string& message, bool reject) {
  constexpr std::size_t kMinimumLength = 12;
  constexpr int kUpper = 1, kSpecial = 1, kDigits = 1;
  const std::string rule = "Password minimum length must be no shorter than " +
                           std::to_string(kMinimumLength) +
                           " symbols and must contain at least " +
                           std::to_string(kUpper) + " upper case letter, " +
                           std::to_string(kSpecial) + " special character, " +
                           std::to_string(kDigits) + " digit";
  // `reject` forces failure with the rule text. Length is counted in bytes, so a multi-byte UTF-8
  // character counts several times.
  if (reject || password.size() < kMinimumLength) {
    message = rule;
    return false;
  }
  int upper = 0, special = 0, digits = 0;
  for (const char ch : password) {
    // The cast keeps bytes above 0x7F from reaching <cctype> as negative values; the tests follow
    // the current C locale.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (std::isupper(c)) ++upper;
    if (std::ispunct(c)) ++special;
    if (std::isdigit(c)) ++digits;
  }
  if (upper >= kUpper && special >= kSpecial && digits >= kDigits) return true;
  message = rule;
  return false;
}

std::string base64_encode(const std::string& data) {
  std::string out;
  // Exact size: 5 input bytes give (5 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16 |
                       static_cast<unsigned char>(data[i + 1]) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    out += kBase64Alphabet[v >> 18 & 63];
    out += kBase64Alphabet[v >> 12 & 63];
    out += kBase64Alphabet[v >> 6 & 63];
    out += kBase64Alphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits. Example: "M" (0x4D) gives v = 0x4D0000, indices 19 and 16,
    // so "TQ==".
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kBase64Alphabet[v >> 18 & 63];
    out += kBase64Alphabet[v >> 12 & 63];
    out += rest == 2 ? kBase64Alphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_decode(const std::string& text) {
  std::size_t length = text.size();
  // Padding stands for no data.
  for (int pad = 0; pad < 2 && length > 0 && text[length - 1] == '='; ++pad)
    --length;
  // One leftover character holds only 6 bits, too few for a byte, so the text is refused; an empty
  // result therefore means either empty input or refusal.
  if (length % 4 == 1) return {};
  std::string out;
  out.reserve(length / 4 * 3 + 2);
  unsigned bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const int v = base64_value(static_cast<unsigned char>(text[i]));
    if (v < 0) return {};
    // The 24-bit mask stops overflow on long input. Example "TQ": bits become 19, then 1232 with
    // count 12; 4 bits remain, so 1232 >> 4 = 0x4D is emitted and the 4 spare bits are dropped.
    bits = (bits << 6 | static_cast<unsigned>(v)) & 0xffffff;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>(bits >> count & 0xff);
    }
  }
  return out;
}

std::string size_to_human(float size, unsigned int precision) {
  static const char* const kUnits[] = {"B",  "kB", "MB", "GB", "TB",
                                       "PB", "EB", "ZB", "YB"};
  constexpr unsigned kUnitCount = sizeof(kUnits) / sizeof(kUnits[0]);
  unsigned divisions = 0;
  // Bounded: an infinite size would never drop below 1024.
  while (size >= 1024 && divisions < kUnitCount) {
    size /= 1024;
    ++divisions;
  }
  std::ostringstream out;
  out << std::fixed << std::setprecision(static_cast<int>(precision)) << size;
  std::string text = out.str();
  // Fixed notation writes exactly `precision` decimals after one point.
  const std::string zeros = "." + std::string(precision, '0');
  // With precision 2, "2.00" becomes "2" while "1.50" stays; precision 0 writes no point, so
  // nothing is stripped.
  if (precision > 0 && text.size() > zeros.size() &&
      text.compare(text.size() - zeros.size(), zeros.size(), zeros) == 0)
    text.erase(text.size() - zeros.size());
  text += " ";
  text += divisions < kUnitCount ? kUnits[divisions] : "Unknown";
  return text;
}

void print_digest(const unsigned char* digest, unsigned int bits) {
  // std::hex and the fill persist on the stream, so both are restored afterwards; setw lapses
  // after each output and is set for every byte.
  const std::ios_base::fmtflags flags = std::cout.flags();
  const char fill = std::cout.fill();
  for (unsigned int i = 0; i < bits / 8; ++i)
    std::cout << std::hex << std::setw(2) << std::setfill('0')
              << static_cast<unsigned>(digest[i]) << ' ';
  std::cout << std::endl;
  std::cout.flags(flags);
  std::cout.fill(fill);
}

std::string digest_as_string(const unsigned char* data, unsigned int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2u);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

std::uint64_t get_file_size(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    ::perror(("get_file_size: open input_file: " + path + ": ").c_str());
    return 0;
  }
  std::uint64_t size = 0;
  struct stat st {};
  // The size comes from stat on the path; the descriptor serves only the block-device ioctl.
  const bool known = ::stat(path.c_str(), &st) == 0;
  if (known && S_ISREG(st.st_mode)) {
    size = static_cast<std::uint64_t>(st.st_size);
  } else if (known && S_ISBLK(st.st_mode)) {
    unsigned long sectors = 0;
    // BLKGETSIZE counts 512-byte sectors; a failed ioctl leaves the size 0 without a message.
    if (::ioctl(fd, BLKGETSIZE, &sectors) == 0)
      size = static_cast<std::uint64_t>(sectors) * 512;
  } else {
    std::cerr << "get_file_size: wrong input file type" << path << std::endl;
  }
  ::close(fd);
  return size;
}

std::uint64_t get_symlink_size(const std::string& path) {
  struct stat st {};
  // lstat does not follow the link, and a link's st_size is the length of its target path without
  // a terminating null.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return static_cast<std::uint64_t>(st.st_size);
  std::cerr << "get_symlink_size: wrong input file type" << path
            << " is not a link!" << std::endl;
  return 0;
}

bool is_sparse_file(const std::string& path, bool& sparse, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = std::strerror(errno);
    return false;
  }
  // st_blocks counts 512-byte units on Linux: a 1 MiB file with 8 blocks allocated gives 4096 <
  // 1048576, so it is sparse.
  sparse = static_cast<long long>(st.st_blocks) * 512 <
           static_cast<long long>(st.st_size);
  return true;
}

namespace {

// Bytes available to unprivileged users on the file system holding `path`.
bool available_space(const std::string& path, unsigned long long& bytes) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) {
    ::perror(("Can't call statfs for: " + path).c_str());
    return false;
  }
  // f_bavail leaves out blocks reserved for the superuser.
  bytes = static_cast<unsigned long long>(fs.f_bavail) *
          static_cast<unsigned long long>(fs.f_bsize);
  return true;
}

}  // namespace

bool check_free_space(const std::string& path,
                      const unsigned long long& needed) {
  try {
    unsigned long long free_bytes = 0;
    return available_space(path, free_bytes) && free_bytes >= needed;
  } catch (const std::exception& e) {
    std::cerr << "qv_utils_common::check_free_space: " << e.what() << std::endl;
    return false;
  }
}

bool check_free_space(const std::string& path, const std::string& file) {
  try {
    unsigned long long free_bytes = 0;
    if (!available_space(path, free_bytes)) return false;
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) {
      ::perror(("Can't open: " + file).c_str());
      return false;
    }
    // The end offset gives the length; the descriptor is closed before the result is checked.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    ::close(fd);
    if (size < 0) {
      ::perror(("Can't lseek: " + file).c_str());
      return false;
    }
    return free_bytes >= static_cast<unsigned long long>(size);
  } catch (const std::exception& e) {
    std::cerr << "qv_utils_common::check_free_space: " << e.what() << std::endl;
    return false;
  }
}

}  // namespace qv_utils_common
