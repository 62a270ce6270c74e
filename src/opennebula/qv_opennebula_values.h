// Numbers read from the platform's documents and command lines run on a
// hypervisor host through ssh.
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

// "ssh root@" + host + " " + remote_command, the login quoted for the local
// shell.  The words of remote_command must already be quoted for the remote
// shell and then for the local one (remote_word).
std::string ssh_root_command(const std::string& host,
                             const std::string& remote_command);

// A value as one word for the shell on the far side of ssh, quoted once for
// that shell and once more for the local one; ordinary values stay unchanged.
std::string remote_word(const std::string& value);

}  // namespace qv_opennebula_common
