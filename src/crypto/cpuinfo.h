// The processor's features, read once during static initialisation; they
// choose the SHA-256 block routine and the width of the CTR XOR.
#pragma once

#include <bitset>

namespace cppcrypto {

class cpu_info {
 public:
  static bool sse2() { return impl_.edx1_[26]; }
  static bool sse41() { return impl_.ecx1_[19]; }
  static bool avx() { return impl_.ecx1_[28]; }
  static bool avx2() { return impl_.ebx7_[5]; }
  static bool bmi2() { return impl_.ebx7_[8]; }
  static bool ssse3() { return impl_.ecx1_[9]; }
  static bool aesni() { return impl_.ecx1_[25]; }
  static bool mmx() { return impl_.edx1_[23]; }
  // True when the operating system saves the XMM and YMM register state
  // (OSXSAVE set and XGETBV reporting both), without which no 256-bit
  // instruction may run whatever the feature bits say.
  static bool os_avx_state() { return impl_.os_ymm_; }

 private:
  class cpu_info_impl {
   public:
    cpu_info_impl();

    std::bitset<32> ecx1_;
    std::bitset<32> edx1_;
    std::bitset<32> ebx7_;
    std::bitset<32> ecx7_;
    std::bitset<32> ecx81_;
    std::bitset<32> edx81_;
    bool os_ymm_ = false;
  };

  static const cpu_info_impl impl_;
};

}  // namespace cppcrypto
