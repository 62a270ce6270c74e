// Helpers beside the archiver runner: the line its shell runs, the meaning
// of the archiving tool's wait status, escaping a value for a shell command
// line with backslashes, and splitting a four-piece version text.
#pragma once

#include <sys/types.h>

#include <string>

// The umask the archiving tool runs under, as it always has: the archive,
// the meta file and what a restore makes without a mode of its own are
// readable by others.  The program's own umask comes back afterwards.
inline constexpr mode_t kArchiverUmask = 022;

// How one run of the archiving tool ended.
enum class QvfdEnd {
  kFailed,
  kSucceeded,
  // Exit code 100: the archive is made but the tool found a defect.
  kSucceededWithDefect,
};

// The line /bin/sh -c is given for the archiver's command line `cmd`: the
// tool started with "exec" (after a leading "cd / && "), so that it is the
// program's own child and dies with the program.
std::string qvfd_shell_line(const std::string& cmd);

// Decodes the wait status of the archiving tool (as pclose(3) returns it; -1
// when none could be had) and writes the Debug and Warning records that say
// how it ended: exit code 0 succeeds, 100 succeeds with a defect, any other
// code, a signal or a stop fails.
QvfdEnd decode_qvfd_status(int status);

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
