// Reading values out of the JSON texts the parent process passes about
// client-defined storages and signatures.
#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace quarvel::module {

// A member's value as text: a JSON string gives its characters unchanged
// (so a location holding a quote or a backslash stays that location); any
// other value gives its JSON text with every double quote removed.
std::string json_text_without_quotes(const boost::json::value& value);

}  // namespace quarvel::module
