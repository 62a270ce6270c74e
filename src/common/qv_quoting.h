// Quoting of values: for messages (a delimiter and an escape character) and
// for shell command lines (one helper every command builder goes through).
#pragma once

#include <string>

namespace quarvel {

// What std::quoted(text, delimiter, escape) writes: the delimiter, the text
// with the escape character put before each delimiter and escape character,
// and the delimiter again.
std::string make_quoted_std(const std::string& text, char delimiter,
                            char escape);
std::string as_quoted(const std::string& text, char delimiter = '"',
                      char escape = '\\');
// as_quoted(text, '\'', '\\').
std::string as_quoted_single(const std::string& text);

// A value as one word of a POSIX shell command line.  A value made only of
// letters, digits and / . _ , : @ % + = - is returned unchanged, so command
// lines built from ordinary values stay exactly as they always were; anything
// else (and the empty value) is put in apostrophes, each apostrophe inside
// written as '\''.  The result can neither split into several words nor run
// anything.
std::string shell_quoted(const std::string& value);

// The text for the inside of a value that a command line already puts in
// apostrophes: each apostrophe is written as '\'' so it cannot end the
// quoted word early.
std::string escape_for_single_quotes(const std::string& value);

}  // namespace quarvel

namespace quarvel_common {
// as_quoted_single(text); the configuration-file messages use it.
std::string single_quoted(const std::string& text);
}  // namespace quarvel_common
