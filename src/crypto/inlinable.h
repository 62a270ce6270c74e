// QV_CRYPTO_INLINABLE: keeps a named routine of the crypto library as a
// symbol of its own while its callers in the same file may still inline it.
#pragma once

// The library is built position-independent, where a function with default
// visibility may be replaced at load time and so is never inlined; hidden
// visibility takes that away (nothing outside the program links against it).
#define QV_CRYPTO_INLINABLE __attribute__((visibility("hidden")))
