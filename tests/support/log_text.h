// Log text made comparable: every time stamp "[YYYY-MM-DD hh:mm:ss]" is
// replaced by "[T]".
#pragma once

#include <cctype>
#include <string>
#include <vector>

namespace qv_test {

inline bool is_timestamp_at(const std::string& text, std::size_t pos) {
  static const char kShape[] = "[dddd-dd-dd dd:dd:dd]";
  if (pos + sizeof(kShape) - 1 > text.size()) return false;
  for (std::size_t i = 0; i + 1 < sizeof(kShape); ++i) {
    const char c = text[pos + i];
    if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c))
                         : c != kShape[i])
      return false;
  }
  return true;
}

// True when the log (or any text) holds `part`.
inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline std::string without_timestamps(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (is_timestamp_at(text, i)) {
      out += "[T]";
      i += 21;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// The stamps' inner texts "YYYY-MM-DD hh:mm:ss", in order.
inline std::vector<std::string> timestamps_in(const std::string& text) {
  std::vector<std::string> stamps;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (is_timestamp_at(text, i)) stamps.push_back(text.substr(i + 1, 19));
  return stamps;
}

}  // namespace qv_test
