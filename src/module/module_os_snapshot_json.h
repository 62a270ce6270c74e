// Reading what lsblk and the dattobd status file print (one JSON object at
// the top, numbers as JSON numbers or as strings) and reporting failed
// commands of the snapshot code.
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/object.hpp>

namespace quarvel::module {

// Parses `text` into `object`.  A syntax error, a value that is not an
// object and an empty object give one Error record, `signature` + ": json
// parsing failed: " + the reason, ": json value is not an object" or
// ": json object value is empty", and false.  Never throws.
bool parse_json_object(const std::string& text, const char* signature,
                       boost::json::object& object);

// The two Error records of a failed command: `prefix` + ": command: " +
// `command`, then what the command printed, both as outside text.
void log_failed_command(const std::string& prefix, const std::string& command,
                        const std::string& output);

// A decimal number after optional leading blanks, up to the first character
// that is no digit.  False when there is no digit or the number does not
// fit.
bool parse_decimal(const std::string& text, std::uintmax_t& value);

}  // namespace quarvel::module
