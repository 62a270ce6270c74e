// Text from outside the program (what a command, a script or a parser
// printed) made safe to stand inside a log record.
#pragma once

#include <cstddef>
#include <string>

namespace quarvel {

// What every line of a record after its first starts with when the line
// comes from outside text: the parent process reads the lines of standard
// output that carry no time stamp, and none of the lines it reads starts
// with this.  Not white space, so the squeezing of coloured records keeps
// it.  An empty line gets the marker without its blank.
inline constexpr char kOutsideLineMarker[] = "> ";

// `text` as it may stand in a log record, so no line of it can pass for a
// line of the program's own:
// - each line feed that is not the text's last character is followed by
//   kOutsideLineMarker (">" alone before an empty line); a line feed that
//   ends the text stays as it is, so a text that keeps its own line end
//   still ends its record;
// - tab stays; every other control character (carriage return, NUL, escape,
//   DEL, the C1 controls written in UTF-8) and every byte that is not part
//   of well-formed UTF-8 is written escaped: "\r" for a carriage return,
//   "\x" and two lower-case hex digits for each other byte.
// Text without line breaks inside and without such characters (what tools
// print on an ordinary run) comes back unchanged.
std::string outside_text(const std::string& text);

// The most of a command's output that one log record quotes.  A command may
// print without end; a record that quoted all of it would flood standard
// error and pass the log file's size limit in one write.  What went before
// is read and judged all the same, only not quoted.
inline constexpr std::size_t kQuotedOutputLimit = 4096;

// The end of a command's output as a record quotes it: outside_text of the
// whole when it is at most kQuotedOutputLimit bytes; of a longer one, a
// first line "... (N bytes before the last M left out)" and then its last M
// bytes at most, from the first line start among them when one is there.
// `before` is how much of the output came before `text` and is gone
// already (what a reader that keeps only the end dropped).
std::string outside_tail(const std::string& text, std::size_t before = 0);

// `text`, a value that goes into a log record (a name, a path, a message of
// the system's or a text that went through outside_text), as the record
// holds it, so no value starts a line the program did not mean:
// - each line of it that a line feed starts, and with `at_line_start` its
//   first line too, begins with kOutsideLineMarker unless it is empty or
//   begins with '>' already (the later lines of outside text), so
//   outside_text's result comes back unchanged;
// - its control characters and bytes that are not UTF-8 are escaped as
//   outside_text escapes them.
// A value without line feeds and such characters comes back unchanged.
std::string record_value(const std::string& text, bool at_line_start);

}  // namespace quarvel
