// Reads the CPUID leaves 0, 1, 7, 0x80000000 and 0x80000001 once, before
// main, and asks the operating system whether the AVX register state is on.
#include "crypto/cpuinfo.h"

#include <cpuid.h>

#include <cstdint>

namespace cppcrypto {
namespace {

// XGETBV register 0: bit 1 the XMM state, bit 2 the YMM state.  Only valid
// when CPUID reports OSXSAVE, which the caller checks first.
uint64_t read_xcr0() {
  uint32_t lo = 0;
  uint32_t hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

}  // namespace

cpu_info::cpu_info_impl::cpu_info_impl() {
  unsigned int eax = 0;
  unsigned int ebx = 0;
  unsigned int ecx = 0;
  unsigned int edx = 0;
  __cpuid_count(0, 0, eax, ebx, ecx, edx);
  const int max_leaf = static_cast<int>(eax);
  if (max_leaf > 0) {
    __cpuid_count(1, 0, eax, ebx, ecx, edx);
    ecx1_ = ecx;
    edx1_ = edx;
    if (max_leaf > 6) {
      __cpuid_count(7, 0, eax, ebx, ecx, edx);
      ebx7_ = ebx;
      ecx7_ = ecx;
    }
  }
  __cpuid_count(0x80000000u, 0, eax, ebx, ecx, edx);
  if (eax > 0x80000000u) {
    __cpuid_count(0x80000001u, 0, eax, ebx, ecx, edx);
    ecx81_ = ecx;
    edx81_ = edx;
  }
  const bool osxsave = ecx1_[27];
  os_ymm_ = osxsave && (read_xcr0() & 0x6) == 0x6;
}

const cpu_info::cpu_info_impl cpu_info::impl_;

}  // namespace cppcrypto
