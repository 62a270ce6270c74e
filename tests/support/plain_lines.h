// Small helpers of the backup tests: the lines of captured standard output
// that are not log records (scratch directories and file helpers come from
// support/files.h).
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>

#include "support/files.h"

namespace qv_test {

// The lines written straight to standard output: every line that does not
// start like a log record ("[" + time stamp).
inline std::string plain_lines(const std::string& out) {
  std::istringstream in(out);
  std::string line;
  std::string result;
  while (std::getline(in, line))
    if (line.empty() || line[0] != '[') result += line + "\n";
  return result;
}

}  // namespace qv_test
