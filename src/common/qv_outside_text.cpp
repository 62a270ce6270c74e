// Outside text made safe to stand inside a log record.
#include "common/qv_outside_text.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/qv_utf8.h"

namespace quarvel {
namespace {

void append_escaped(std::string& out, unsigned char byte) {
  static const char kHex[] = "0123456789abcdef";
  if (byte == '\r') {
    out += "\\r";
    return;
  }
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

}  // namespace

std::string outside_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      out += '\n';
      ++i;
      if (i == text.size()) break;
      // The marker keeps its blank only before text: an empty line stays
      // free of trailing white space.
      out += text[i] == '\n' ? std::string(kOutsideLineMarker, 1)
                             : std::string(kOutsideLineMarker);
      continue;
    }
    if (byte == '\t' || (byte >= 0x20 && byte < 0x7F)) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    // A C1 control (U+0080 to U+009F) acts on a terminal as the ones below
    // 0x20 do.
    std::uint32_t code = 0;
    std::size_t length = 0;
    if (byte < 0x80 || read_utf8(text, i, code, length) != Utf8::kCharacter ||
        code <= 0x9F) {
      append_escaped(out, byte);
      ++i;
      continue;
    }
    out.append(text, i, length);
    i += length;
  }
  return out;
}

}  // namespace quarvel
