// Decimal numbers of the platform's documents.
#include "opennebula/qv_opennebula_values.h"

#include <limits>
#include <stdexcept>

#include "common/qv_logger.h"
#include "common/qv_quoting.h"

namespace qv_opennebula_common {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string trimmed(const std::string& text) {
  // For example, "  42\n" becomes "42". Only space, tab, newline and carriage return are stripped.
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
  // Requires at least one digit after any sign: "" and "+" both fail here.
  bool ok = begin < number.size();
  for (std::size_t i = begin; ok && i < number.size(); ++i) {
    // Stops at the first non-digit, so "1.5" or "0x10" throws.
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

}  // namespace

int decimal_int(const std::string& text, const char* element) {
  bool negative = false;
  const std::string digits = digits_of(text, element, true, negative);
  long long value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // Accumulating allows one above INT_MAX, so "-2147483648" survives the loop. It is negated to
    // INT_MIN, while "2147483648" passes the loop but fails the check after negation.
    if (value > static_cast<long long>(std::numeric_limits<int>::max()) + 1) {
      out_of_range(text, element);
    }
  }
  if (negative) value = -value;
  // Only a positive value can exceed INT_MAX here, because the negative bound was already enforced
  // during accumulation.
  if (value > std::numeric_limits<int>::max()) out_of_range(text, element);
  return static_cast<int>(value);
}

uint64_t size_mb_in_bytes(const std::string& text) {
  bool negative = false;
  // Signs are not allowed, so "-5" throws std::invalid_argument rather than std::out_of_range.
  const std::string digits = digits_of(text, "SIZE", false, negative);
  // 2^44-1, the largest MiB count whose shift by 20 still fits in 64 bits.
  constexpr uint64_t kLimit = std::numeric_limits<uint64_t>::max() >> 20;
  uint64_t mb = 0;
  for (char c : digits) {
    const auto digit = static_cast<uint64_t>(c - '0');
    // This keeps mb*10+digit <= kLimit without overflowing while it is checked. For example, "1"
    // gives mb 1 and 1048576 bytes.
    if (mb > (kLimit - digit) / 10) out_of_range(text, "SIZE");
    mb = mb * 10 + digit;
  }
  return mb << 20;
}

}  // namespace qv_opennebula_common
