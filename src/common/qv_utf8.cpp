// Reading one character of UTF-8 text.
#include "common/qv_utf8.h"

namespace quarvel {

Utf8 read_utf8(const std::string& text, std::size_t at, std::uint32_t& code,
               std::size_t& length) {
  // `at` must be below text.size(). Nothing checks it here.
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    code = lead;
    length = 1;
    return Utf8::kCharacter;
  }
  std::size_t size = 0;
  std::uint32_t value = 0;
  std::uint32_t least = 0;
  // The prefix bits give the sequence length, and the rest of the lead byte seeds the value: 0xC3
  // is 110xxxxx, so the size is 2 and the value starts at 3.
  if ((lead & 0xE0) == 0xC0) {
    size = 2;
    value = lead & 0x1F;
    least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    size = 3;
    value = lead & 0x0F;
    least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    size = 4;
    value = lead & 0x07;
    least = 0x10000;
  } else {
    return Utf8::kNotALead;
  }
  // A sequence running past the end of the text is kCut, which tells it apart from bad
  // continuation bytes.
  if (size > text.size() - at) return Utf8::kCut;
  for (std::size_t k = 1; k < size; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return Utf8::kInvalid;
    // Each continuation byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    value = (value << 6) | (next & 0x3F);
  }
  // A value below the least for its length is an overlong form, so C0 80 gives 0, which is under
  // 0x80 and invalid. Surrogates and values beyond U+10FFFF are refused as well.
  if (value < least || value > 0x10FFFF ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return Utf8::kInvalid;
  }
  // `code` and `length` are written only on success. Every failure leaves them as the caller had
  // them.
  code = value;
  length = size;
  return Utf8::kCharacter;
}

}  // namespace quarvel
