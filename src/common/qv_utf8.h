// Reading one character of UTF-8 text: the one decoder for every check of
// what a text holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarvel {

// What stands at one position of a text read as UTF-8.
enum class Utf8 {
  kCharacter,  // a well-formed sequence: one character
  kNotALead,   // a byte that starts no sequence (0x80-0xBF, 0xF8-0xFF)
  kCut,        // a lead byte whose sequence runs past the text's end
  kInvalid,    // a bad continuation byte, an overlong form, a surrogate or
               // a value beyond U+10FFFF
};

// Reads the character that starts at byte `at` (< text.size()) of `text`.
// For kCharacter, `code` is its code point and `length` its bytes (1 for a
// byte below 0x80); otherwise both are left as they were.
Utf8 read_utf8(const std::string& text, std::size_t at, std::uint32_t& code,
               std::size_t& length);

}  // namespace quarvel
