// Internal to the crypto library, its tests and benchmarks: which SHA-256
// block routine new objects use, and a way to force one.  Not installed with
// the public headers.
#pragma once

namespace cppcrypto {
namespace detail {

enum class sha256_routine {
  automatic,          // the choice by the processor's features
  portable,           // sha256::transform
  general_registers,  // X86_SHA256_HashBlocks
  sse4,               // sha256_sse4
  avx2,               // sha256_rorx for two or more blocks, else sha256_sse4
};

const char* sha256_routine_name(sha256_routine r);

// The routine that the processor's features choose.
sha256_routine sha256_chosen_routine();

// Whether this processor (and operating system) can run r.
bool sha256_routine_available(sha256_routine r);

// Makes every sha256 constructed from now on use r; automatic restores the
// choice by features.  The caller makes sure r is available.
void sha256_force_routine(sha256_routine r);

}  // namespace detail
}  // namespace cppcrypto
