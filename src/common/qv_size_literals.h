// Size literals in binary units: 3_KB is 3072 bytes, 1_MB is 1048576.
#pragma once

#include <cstdint>

constexpr std::uint64_t operator"" _KB(unsigned long long x) { return x << 10; }
constexpr std::uint64_t operator"" _MB(unsigned long long x) {
  return x * 1024_KB;
}
