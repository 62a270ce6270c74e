// Reading the JSON texts that lsblk and the dattobd status file print.
#include "module/module_os_snapshot_json.h"

#include <cstdint>
#include <limits>
#include <string>

#include <boost/json.hpp>

#include "common/qv_logger.h"
#include "common/qv_outside_text.h"

namespace quarvel::module {

// The object is filled only on success; on every false return `object` keeps what it held before.
// The error_code overload of boost::json::parse reports a syntax error in `ec` instead of
// throwing.
bool parse_json_object(const std::string& text, const char* signature,
                       boost::json::object& object) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec) {
    QvLogStream(QvLogLvl::Error)
        << signature << ": json parsing failed: " << ec.message() << std::endl;
    return false;
  }
  if (!value.is_object()) {
    QvLogStream(QvLogLvl::Error)
        << signature << ": json value is not an object" << std::endl;
    return false;
  }
  // An empty object counts as a failure, so the text "{}" gives false just as a syntax error does.
  if (value.as_object().empty()) {
    QvLogStream(QvLogLvl::Error)
        << signature << ": json object value is empty" << std::endl;
    return false;
  }
  object = std::move(value.as_object());
  return true;
}

void log_failed_command(const std::string& prefix, const std::string& command,
                        const std::string& output) {
  QvLogStream(QvLogLvl::Error)
      << prefix << ": command: " << quarvel::outside_text(command) << std::endl;
  QvLogStream(QvLogLvl::Error) << quarvel::outside_tail(output) << std::endl;
}

// Only spaces and tabs are skipped before the number, and anything after its last digit is
// ignored. For example, "  12abc" gives 12, while "" and " x" give false and leave `value`
// unchanged.
bool parse_decimal(const std::string& text, std::uintmax_t& value) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  const std::size_t first_digit = i;
  std::uintmax_t result = 0;
  constexpr std::uintmax_t kMax = std::numeric_limits<std::uintmax_t>::max();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uintmax_t>(text[i] - '0');
    // result * 10 + digit fits exactly when result <= (kMax - digit) / 10. With a 64-bit uintmax_t
    // and result 1844674407370955161, digit 5 passes and gives kMax, but digit 6 fails because
    // (kMax - 6) / 10 is 1844674407370955160.
    if (result > (kMax - digit) / 10) return false;
    result = result * 10 + digit;
  }
  if (i == first_digit) return false;
  value = result;
  return true;
}

}  // namespace quarvel::module
