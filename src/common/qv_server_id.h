// The machine-bound identifier of this host and the string cipher keyed with
// it: a string enciphered here deciphers only on a host with the same node
// name, machine id and system name.
#pragma once

#include <string>

namespace qv_utils_common::server {

// The first line of /etc/machine-id: the host's machine id, empty when the
// file is empty, missing or unreadable.  Never throws.
std::string machine_id_line();

// 64 lowercase hexadecimal digits: HMAC-SHA256, under the program's fixed
// key, of node name + first line of /etc/machine-id + uname's system name.
// An unreadable machine-id file counts as an empty line.  Never throws.
std::string hardware_id();

// Replaces `text` with the lowercase hexadecimal form of its ciphertext:
// `text` padded with 1 to 16 zero bytes up to the next multiple of 16 (a
// multiple of 16 gains 16), enciphered with Kuznyechik in counter mode keyed
// with the first 32 characters of hardware_id().  The result always has a
// multiple of 32 digits.
void encrypt_string(std::string& text);

// Reverses encrypt_string on the same host.  `text` is read as pairs of
// characters from the start; a pair is one hexadecimal number read from its
// leading hexadecimal digits (a pair that does not start with one gives 0),
// an odd trailing character is ignored.  `text` becomes the deciphered bytes
// up to the first zero byte, so a string that held zero bytes comes back
// cut at the first of them.
void decrypt_string(std::string& text);

}  // namespace qv_utils_common::server
