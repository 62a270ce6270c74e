// Text converted between character encodings for the tests, through the C
// library's iconv.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <string>

namespace qv_test {

// `text` converted from UTF-8 to `encoding`; false when this machine has no
// such conversion or `text` has a character `encoding` can't carry.
inline bool encoded(const std::string& text, const char* encoding,
                    std::string& out) {
  iconv_t convert = ::iconv_open(encoding, "UTF-8");
  if (convert == reinterpret_cast<iconv_t>(-1)) return false;
  std::string in = text;
  out.assign(text.size() * 8 + 16, '\0');
  char* from = &in[0];
  std::size_t from_left = in.size();
  char* to = &out[0];
  std::size_t to_left = out.size();
  const bool ok = ::iconv(convert, &from, &from_left, &to, &to_left) !=
                      static_cast<std::size_t>(-1) &&
                  ::iconv(convert, nullptr, nullptr, &to, &to_left) !=
                      static_cast<std::size_t>(-1);
  ::iconv_close(convert);
  out.resize(out.size() - to_left);
  return ok;
}

}  // namespace qv_test
