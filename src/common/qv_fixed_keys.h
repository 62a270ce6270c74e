// The program's fixed key and counter-block text, shared by the lock-file
// names, the machine-bound string cipher and the client-defined storage file.
#pragma once

#include <cstddef>

namespace quarvel {

namespace hash {

// The fixed HMAC key: 93 decimal digits used as 93 ASCII bytes (the
// terminating NUL is not part of the key).
inline constexpr char kHashKey[] =
    "057910883435717581934722346651142419213561716486935327049636824970995471"
    "799445632368487156440";

}  // namespace hash

// The text the counter mode takes its initialisation vector from.  Only its
// first kCipherIvLength bytes take effect: the initial counter block is those
// bytes followed by zero bytes.
inline constexpr char kCipherIv[] = "gKupn37%^&5stvy";
inline constexpr std::size_t kCipherIvLength = 2;

}  // namespace quarvel
