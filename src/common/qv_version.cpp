// The version's printed forms and its succession rule; the common constants.
#include "common/qv_version.h"

namespace quarvel {

// Built during static initialisation from version_current, giving "2.1.0".
const std::string version_current_string =
    std_string_from<char>(version_current);
const std::wstring version_current_wstring =
    std_string_from<wchar_t>(version_current);

std::string Version::to_string() const { return std_string_from<char>(*this); }

std::wstring Version::to_wstring() const {
  return std_string_from<wchar_t>(*this);
}

// From 2.1.0, the accepted versions are 2.1.0, 2.1.1, 2.2.0 and 3.0.0; 2.1.2, 2.2.1, 3.1.0 and
// every lower version are refused.
bool Version::is_accessible_from(const Version& from) const {
  if (major == from.major && minor == from.minor)
    return patch == from.patch || patch == from.patch + 1;
  if (major == from.major) return minor == from.minor + 1 && patch == 0;
  return major == from.major + 1 && minor == 0 && patch == 0;
}

}  // namespace quarvel

namespace quarvel_common {
namespace null_ip_addrs {
const std::string NULL_IPV4_ADDR = "0.0.0.0";
const std::string NULL_IPV6_ADDR = "::";
}  // namespace null_ip_addrs
}  // namespace quarvel_common

const int kSystemClientId = 1;
