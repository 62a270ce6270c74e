// Small stateless helpers: string validators, Base64, size and digest
// formatting, and file and disk-space queries.
#pragma once

#include <cstdint>
#include <string>

namespace qv_utils_common {

// ---- validators (each true when the whole text has the form) ---------------

// Decimal digits only, no sign, no blank, no leading zero (except "0"), and
// within unsigned long.
bool is_uint(const std::string& s);
// As is_uint, and within unsigned int; then `value` receives the number.
// Otherwise `value` is left untouched and the result is false.
bool string_to_uint(const std::string& s, unsigned int& value);
// Begins with a time of day "HH:MM:SS"; text after a valid time is ignored.
bool is_time(const std::string& s);
// Dot-separated labels of 1 to 63 letters, digits and inner hyphens.
bool is_hostname(const std::string& s);
bool is_email(const std::string& s);
// An address with a dotted host name and an optional "https://" in front.
bool is_https_url_strict(const std::string& s);
// "https://" followed by a dotted IPv4 address or a full eight-group IPv6
// address; no port, no path.
bool is_https_ip_strict(const std::string& s);
// An IPv4 or IPv6 address in any form Boost.Asio accepts.
bool is_ip_address(const std::string& s);
// 32 hexadecimal digits, with all four hyphens of the 8-4-4-4-12 grouping or
// none, optionally in braces, and a version digit from 1 to 5.
bool is_valid_uuid(const std::string& s);
// True when `password` has at least 12 characters with an upper-case letter,
// a punctuation character and a digit, and `reject` is false.  Otherwise
// false, and `message` receives the rule text.
bool check_password_complexity(const std::string& password,
                               std::string& message, bool reject);

// ---- encoders --------------------------------------------------------------

// Base64 with the standard alphabet, no line breaks, padded with '='.
std::string base64_encode(const std::string& data);
// The bytes a Base64 text stands for.  One or two trailing '=' are padding
// and stand for no byte; an unpadded last group of 2 or 3 characters gives 1
// or 2 bytes.  A character outside the alphabet, an '=' before the end, or a
// last group of a single character makes the result empty.
std::string base64_decode(const std::string& text);
// `size` bytes in the largest unit that keeps the number at least 1 ("B",
// "kB", ... "YB"; "Unknown" beyond), with `precision` decimals, the decimals
// left out when they are all zero: 1536 -> "1.50 kB", 2048 -> "2 kB".
std::string size_to_human(float size, unsigned int precision);
// Writes the first bits / 8 bytes of `digest` to std::cout as lower-case hex
// pairs each followed by a blank, then a line end, and flushes.  std::cout's
// number format is left as it was found.
void print_digest(const unsigned char* digest, unsigned int bits);
// `length` bytes as lower-case hexadecimal, two digits per byte.
std::string digest_as_string(const unsigned char* data, unsigned int length);

// ---- file and disk queries -------------------------------------------------

// The size of a regular file, or of a block device in bytes; 0 with a
// message on std::cerr (or through perror) for anything else or on error.
std::uint64_t get_file_size(const std::string& path);
// The length of a symbolic link's target text; 0 with a message on std::cerr
// when `path` is not a symbolic link.
std::uint64_t get_symlink_size(const std::string& path);
// False (with `error` = the reason) when `path` cannot be examined; else
// true, and `sparse` tells whether fewer bytes are allocated than its size.
bool is_sparse_file(const std::string& path, bool& sparse, std::string& error);
// True when the file system holding `path` has at least `needed` bytes
// available to unprivileged users.  Failures go through perror; false.
bool check_free_space(const std::string& path,
                      const unsigned long long& needed);
// As above, with the size of `file` as the need.
bool check_free_space(const std::string& path, const std::string& file);

}  // namespace qv_utils_common
