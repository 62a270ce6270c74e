// Small helpers of the backup tests: the lines of captured standard output
// that are not log records, and those that read as lines for the parent
// process (scratch directories and file helpers come from support/files.h).
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>

#include "module/qv_module_constants.h"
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

// The lines of `out` that start like a line the parent process reads (a
// progress, process-id or file-name line), also behind a colour code, each
// ended with a line feed.
inline std::string client_lines(const std::string& out) {
  namespace line = quarvel::module::line;
  static const char* const kPrefixes[] = {
      line::kModulePid,       line::kQvfdPid,
      line::kPacked,          line::kUnpacked,
      line::kTransferred,     line::kClientDefinedStorage,
      line::kMainArchive,     line::kMainSnapshot,
      line::kMainArchiveSign, line::kFileListingStart,
      line::kFileListingEnd,  line::kVerificationResult};
  std::istringstream in(out);
  std::string text;
  std::string result;
  while (std::getline(in, text)) {
    std::size_t start = 0;
    if (text.compare(0, 2, "\033[") == 0) start = text.find('m') + 1;
    for (const char* prefix : kPrefixes) {
      if (text.compare(start, std::char_traits<char>::length(prefix), prefix) ==
          0) {
        result += text + "\n";
        break;
      }
    }
  }
  return result;
}

}  // namespace qv_test
