// Helpers beside the archiver runner: escaping a value for a shell command
// line with backslashes, and splitting a four-piece version text.
#pragma once

#include <string>

// Rewrites `text` for use as one word of a shell command line: a backslash
// goes before each of the 27 characters the shell treats specially (blank,
// \ ' " ^ * ? [ ] { } > < | ; & $ ! ( ) ` ~ # : @ . %).  A backslash cannot
// protect a tab, carriage return or line feed, and an empty word vanishes, so
// such a text is put in apostrophes instead (each apostrophe written '\'').
void shield_string_for_command(std::string& text);

// Splits "a.b.c.d" at its dots: `version` = "a.b", `third` = "c", `fourth` =
// "d"; pieces beyond the fourth are ignored and missing ones are empty.
// Returns 0, or 1 (outputs untouched) when the splitting threw.
int split_full_version(const std::string& full, std::string& version,
                       std::string& third, std::string& fourth);
