// The module's version number and its printed forms.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

namespace quarvel {

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  std::string to_string() const;
  std::wstring to_wstring() const;
  // True when this version may follow `from`: the same version, the next
  // patch, or the first release of the next minor or major number.
  bool is_accessible_from(const Version& from) const;
};

template <typename Stream>
Stream& operator<<(Stream& out, const Version& v) {
  out << v.major << "." << v.minor << "." << v.patch;
  return out;
}

template <typename Char>
std::basic_string<Char> std_string_from(const Version& v) {
  std::basic_ostringstream<Char> out;
  out << v;
  return out.str();
}

inline constexpr Version version_unknown{0, 0, 0};
inline constexpr Version version_current{2, 1, 0};
extern const std::string version_current_string;
extern const std::wstring version_current_wstring;

}  // namespace quarvel

// Constants every source file of the runtime library may use.  Nothing in the
// program reads them yet; they are defined once (qv_version.cpp) so each has
// one address.
namespace quarvel_common {
namespace null_ip_addrs {
// The unspecified address of each family, "any host".
extern const std::string NULL_IPV4_ADDR;  // "0.0.0.0"
extern const std::string NULL_IPV6_ADDR;  // "::"
}  // namespace null_ip_addrs
}  // namespace quarvel_common

// The client id of the system itself, as opposed to a backup client's.
extern const int kSystemClientId;  // 1
