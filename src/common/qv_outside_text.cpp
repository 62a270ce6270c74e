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

// How the lines after a line feed are marked.
enum class LaterLines {
  kEvery,        // each one; ">" alone before an empty line
  kUnmarkedOnes  // those that are neither empty nor marked already
};

std::string made_safe(const std::string& text, LaterLines lines,
                      bool marked_first) {
  std::string out;
  out.reserve(text.size());
  auto mark_line_at = [&](std::size_t i) {
    if (lines == LaterLines::kEvery) {
      // The marker keeps its blank only before text: an empty line stays
      // free of trailing white space.
      out += text[i] == '\n' ? std::string(kOutsideLineMarker, 1)
                             : std::string(kOutsideLineMarker);
    } else if (text[i] != '\n' && text[i] != '>') {
      out += kOutsideLineMarker;
    }
  };
  if (marked_first && !text.empty()) mark_line_at(0);
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      out += '\n';
      ++i;
      if (i == text.size()) break;
      mark_line_at(i);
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

}  // namespace

std::string outside_text(const std::string& text) {
  return made_safe(text, LaterLines::kEvery, false);
}

std::string outside_tail(const std::string& text, std::size_t before) {
  std::size_t from =
      text.size() > kQuotedOutputLimit ? text.size() - kQuotedOutputLimit : 0;
  if (from == 0 && before == 0) return outside_text(text);
  // A whole line reads better than the end of one; a tail without any line
  // start is cut where it falls.
  const std::size_t line = text.find('\n', from == 0 ? 0 : from - 1);
  if (line != std::string::npos && line + 1 < text.size()) from = line + 1;
  const std::size_t kept = text.size() - from;
  return outside_text("... (" + std::to_string(before + from) +
                      " bytes before the last " + std::to_string(kept) +
                      " left out)\n" + text.substr(from));
}

std::string record_value(const std::string& text, bool at_line_start) {
  return made_safe(text, LaterLines::kUnmarkedOnes, at_line_start);
}

}  // namespace quarvel
