// Decimal numbers of the platform's documents and in-place saves of edited
// documents.
#include "opennebula/qv_opennebula_values.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include <libxml/parser.h>

#include "common/qv_logger.h"
#include "common/qv_quoting.h"

namespace qv_opennebula_common {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string trimmed(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// The digits of `text` with an optional leading sign recorded in
// `negative`; throws std::invalid_argument when `text` is not a decimal
// number.
std::string digits_of(const std::string& text, const char* element,
                      bool allow_sign, bool& negative) {
  const std::string number = trimmed(text);
  std::size_t begin = 0;
  negative = false;
  if (allow_sign && !number.empty() && (number[0] == '-' || number[0] == '+')) {
    negative = number[0] == '-';
    begin = 1;
  }
  bool ok = begin < number.size();
  for (std::size_t i = begin; ok && i < number.size(); ++i) {
    ok = number[i] >= '0' && number[i] <= '9';
  }
  if (!ok) {
    throw std::invalid_argument(
        std::string(element) +
        " is not a decimal number: " + quarvel::as_quoted(number));
  }
  return number.substr(begin);
}

[[noreturn]] void out_of_range(const std::string& text, const char* element) {
  throw std::out_of_range(std::string(element) + " is out of range: " +
                          quarvel::as_quoted(trimmed(text)));
}

std::string errno_text(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// The file a save must replace: the target of a symbolic link, so the link
// itself stays a link.
std::string file_to_replace(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real != nullptr) {
      std::string target = real;
      std::free(real);
      return target;
    }
  }
  return path;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

int decimal_int(const std::string& text, const char* element) {
  bool negative = false;
  const std::string digits = digits_of(text, element, true, negative);
  long long value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > static_cast<long long>(std::numeric_limits<int>::max()) + 1) {
      out_of_range(text, element);
    }
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int>::max()) out_of_range(text, element);
  return static_cast<int>(value);
}

uint64_t size_mb_in_bytes(const std::string& text) {
  bool negative = false;
  const std::string digits = digits_of(text, "SIZE", false, negative);
  constexpr uint64_t kLimit = std::numeric_limits<uint64_t>::max() >> 20;
  uint64_t mb = 0;
  for (char c : digits) {
    const auto digit = static_cast<uint64_t>(c - '0');
    if (mb > (kLimit - digit) / 10) out_of_range(text, "SIZE");
    mb = mb * 10 + digit;
  }
  return mb << 20;
}

bool save_document_in_place(xmlDoc* doc, const std::string& path,
                            std::string& error) {
  const std::string target = file_to_replace(path);
  xmlChar* bytes = nullptr;
  int size = 0;
  xmlDocDumpFormatMemory(doc, &bytes, &size, 1);
  if (bytes == nullptr || size < 0) {
    xmlFree(bytes);
    error = "can't write the document for " + target;
    return false;
  }
  std::vector<char> text(bytes, bytes + size);
  xmlFree(bytes);

  std::string temp = target + ".XXXXXX";
  const int fd = ::mkstemp(&temp[0]);
  if (fd < 0) {
    error = errno_text("can't create a temporary file for", target);
    return false;
  }
  // The new file takes the place of the old one with its permissions; a
  // file made afresh gets those any new file gets.
  struct stat original {};
  mode_t mode = 0;
  if (::stat(target.c_str(), &original) == 0) {
    mode = original.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  bool ok = ::fchmod(fd, mode) == 0;
  if (!ok) error = errno_text("can't set permissions of", temp);
  if (ok && !write_all(fd, text.data(), text.size())) {
    ok = false;
    error = errno_text("can't write", temp);
  }
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    error = errno_text("can't sync", temp);
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno_text("can't close", temp);
  }
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    error = errno_text("can't replace", target);
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable.
  const int dir =
      ::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace qv_opennebula_common
