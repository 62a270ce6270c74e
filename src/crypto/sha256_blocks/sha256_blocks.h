// The SHA-256 block routines: each folds whole 64-byte blocks, read
// big-endian and at any alignment, into the eight state words H0 to H7.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cppcrypto {

// The 64 round constants K0 to K63.
alignas(16) extern const uint32_t SHA256_K[64];

// SSE2 and SSSE3.  num_blks blocks; 0 returns at once.
void sha256_sse4(void* data, uint32_t* state, uint64_t num_blks);

// AVX2 and BMI2; the caller has checked both and the operating system's AVX
// state.  Two blocks at a time in the halves of 256-bit registers, an odd
// last block by itself; 0 returns at once.
void sha256_rorx(void* data, uint32_t* state, uint64_t num_blks);

// General-purpose registers, with SSE2 for the final addition into the
// state, which must be 16-byte aligned.  len is in bytes, a multiple of 64
// and at least 64: one block is processed before the end is tested.
void X86_SHA256_HashBlocks(uint32_t* state, const uint32_t* data, size_t len);

}  // namespace cppcrypto
