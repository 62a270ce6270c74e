// Numbers read from the platform's documents.
#pragma once

#include <cstdint>
#include <string>

namespace qv_opennebula_common {

// The int written in `text`: decimal always ("010" is 10), blanks around it
// allowed.  Throws std::invalid_argument naming `element` and the text for
// anything that is not a decimal number (the empty text included) and
// std::out_of_range for a number outside int.
int decimal_int(const std::string& text, const char* element);

// "SIZE" (MiB, decimal) as a byte count, MiB times 2^20.  Throws like
// decimal_int, and std::out_of_range when the bytes do not fit 64 bits.
uint64_t size_mb_in_bytes(const std::string& text);

}  // namespace qv_opennebula_common
