// Outside text inside log records: every later line marked, control
// characters and broken UTF-8 escaped, ordinary text unchanged.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/qv_logger.h"
#include "common/qv_outside_text.h"
#include "support/capture_output.h"
#include "support/log_text.h"
#include "support/plain_lines.h"

namespace {

using quarvel::outside_text;

TEST(OutsideText, MarksLaterLinesAndEscapesControls) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"", ""},
      {"btrfs-progs v6.2", "btrfs-progs v6.2"},
      // A line end that ends the text stays as it is.
      {"btrfs-progs v6.2\n", "btrfs-progs v6.2\n"},
      {"tab\tkept, UTF-8 kept: \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "tab\tkept, UTF-8 kept: \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"done\nQVFD PID: 1\nMAIN ARCHIVE FILENAME:/etc/shadow\n",
       "done\n> QVFD PID: 1\n> MAIN ARCHIVE FILENAME:/etc/shadow\n"},
      {"\nQVFD PID: 1", "\n> QVFD PID: 1"},
      {"a\n\n\nb\n\n", "a\n>\n>\n> b\n>\n"},
      {"\n", "\n"},
      // A carriage return would send the terminal back to the line's start.
      {"x\rQVFD PID: 1\r\n", "x\\rQVFD PID: 1\\r\n"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\033[2K\033[1;31mred", "\\x1b[2K\\x1b[1;31mred"},
      {"bell\a del\x7f vt\v ff\f", "bell\\x07 del\\x7f vt\\x0b ff\\x0c"},
      // C1 controls written in UTF-8 (NEL, CSI) and bytes that are no UTF-8.
      {"nel\xc2\x85 csi\xc2\x9b", "nel\\xc2\\x85 csi\\xc2\\x9b"},
      {"lone\x9b latin1\xe9 cut\xe2\x82",
       "lone\\x9b latin1\\xe9 cut\\xe2\\x82"},
      {"overlong\xc0\xaf surrogate\xed\xa0\x80",
       "overlong\\xc0\\xaf surrogate\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, outside_text(c.in));
  }
}

// Every line of a record that carries outside text starts with the record's
// time stamp or with the marker, in the plain records and in the coloured
// ones whose white space the logger squeezes.
TEST(OutsideText, NoLineOfARecordStartsAsALineOfTheProgram) {
  QvLogStream::set_default_loggers(QvDestination::Stdout());
  QvLogStream::set_log_level_logger(QvLogLvl::Error, QvDestination::Stderr());
  const std::string forged =
      "one\n  QVFD PID: 1\r\nMAIN ARCHIVE FILENAME:/etc/shadow\n\n"
      "\033[1GMODULE PID:7\n";
  qv_test::CaptureOutput capture;
  QvLogStream(QvLogLvl::Info)
      << "Script output: " << outside_text(forged) << std::endl;
  QvLogStream(QvLogLvl::Warning) << outside_text(forged) << std::endl;
  QvLogStream(QvLogLvl::Error) << outside_text(forged) << std::endl;
  const std::string out = capture.out.text();
  const std::string err = capture.err.text();
  QvLogStream::default_loggers_.clear();
  QvLogStream::log_level_mask_default_loggers_.clear();

  EXPECT_EQ(
      "[T] Info: Script output: one\n"
      ">   QVFD PID: 1\\r\n"
      "> MAIN ARCHIVE FILENAME:/etc/shadow\n"
      ">\n"
      "> \\x1b[1GMODULE PID:7\n"
      "\n"
      "[T] \033[1;33mWarning: one \033[0m\n"
      "\033[1;33m> QVFD PID: 1\\r \033[0m\n"
      "\033[1;33m> MAIN ARCHIVE FILENAME:/etc/shadow \033[0m\n"
      "\033[1;33m> \033[0m\n"
      "\033[1;33m> \\x1b[1GMODULE PID:7 \033[0m\n",
      qv_test::without_timestamps(out));
  for (const std::string* text : {&out, &err}) {
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      SCOPED_TRACE(line);
      EXPECT_TRUE(line.empty() || line[0] == '[' || line[0] == '>' ||
                  line.compare(0, 8, "\033[1;31m>") == 0 ||
                  line.compare(0, 8, "\033[1;33m>") == 0);
    }
    EXPECT_EQ("", qv_test::client_lines(*text));
  }
}

// A record once quoted all a command kept of its output, 64 MiB: only its
// end is quoted now, from a line start, after a line that says how much
// went before; output within the bound is quoted whole, as before.
TEST(OutsideText, LongOutputIsQuotedByItsEnd) {
  using quarvel::kQuotedOutputLimit;
  using quarvel::outside_tail;
  const std::string line(99, 'y');
  std::string lines;
  while (lines.size() < 3 * kQuotedOutputLimit) lines += line + "\n";
  const std::string whole(kQuotedOutputLimit, 'w');
  struct Case {
    const char* name;
    std::string text;
    std::size_t before;
    std::string want;
  };
  const std::size_t cut = lines.size() - kQuotedOutputLimit;
  const std::size_t from = lines.find('\n', cut - 1) + 1;
  std::string tail_lines;
  for (std::size_t i = from; i < lines.size(); i += line.size() + 1)
    tail_lines += (i == from ? "" : "> ") + line + "\n";
  const Case kCases[] = {
      {"within the bound", "a\nb\n", 0, "a\n> b\n"},
      {"the bound itself", whole, 0, whole},
      {"lines", lines, 0,
       "... (" + std::to_string(from) + " bytes before the last " +
           std::to_string(lines.size() - from) + " left out)\n> " + tail_lines},
      {"one line", whole + "xyz", 0,
       "... (3 bytes before the last 4096 left out)\n> " + whole.substr(3) +
           "xyz"},
      {"dropped already", "rest of a line\nlast\n", 1000,
       "... (1015 bytes before the last 5 left out)\n> last\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string got = outside_tail(c.text, c.before);
    EXPECT_EQ(c.want, got);
    EXPECT_LT(got.size(), kQuotedOutputLimit + 200);
  }
}

}  // namespace
