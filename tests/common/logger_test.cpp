// Log levels, the look of a written record, and where records go.
#include <functional>
#include <iomanip>
#include <string>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "common/qv_logger.h"
#include "common/qv_outside_text.h"
#include "support/capture_output.h"
#include "support/log_text.h"
#include "support/plain_lines.h"

namespace {

using qv_test::without_timestamps;

// Installs destinations for one test and puts the process-wide state back.
class LoggerState : public ::testing::Test {
 protected:
  // Clears both destination lists and resets the mask, so destinations installed by one test never
  // receive a later test's records.
  void TearDown() override {
    QvLogStream::default_loggers_.clear();
    QvLogStream::log_level_mask_default_loggers_.clear();
    QvLogStream::global_log_level_ = QvLogLvl::InfoMask;
  }
  // The entry point's layout, with the consoles only.
  static void install_console_destinations() {
    // Records of every level go to standard output, except Error, which has its own entry sending
    // it to standard error.
    QvLogStream::set_default_loggers(QvDestination::Stdout());
    QvLogStream::set_log_level_logger(QvLogLvl::Error, QvDestination::Stderr());
  }
};

TEST(LogLevels, NamesMasksAndLookups) {
  // The table of level names is expected to hold 22 entries.
  EXPECT_EQ(22u, QvLogLvl::log_levels_info_.size());
  // 0x5 has no entry of its own and is reported as "Unknown", while 0x7 has the name InfoMask.
  EXPECT_EQ("Unknown", QvLogLvl::to_string(static_cast<QvLogLvl::Level>(0x5)));
  EXPECT_EQ("InfoMask", QvLogLvl::to_string(static_cast<QvLogLvl::Level>(0x7)));
  EXPECT_EQ("Error", QvLogLvl::to_string(QvLogLvl::Error));
  EXPECT_EQ("SqlReq", QvLogLvl::to_string(QvLogLvl::SqlReq));

  QvLogLvl::Level out = QvLogLvl::Debug;
  EXPECT_FALSE(QvLogLvl::from_string("info", out));
  EXPECT_FALSE(QvLogLvl::from_string("ErrorMask", out));
  EXPECT_EQ(QvLogLvl::Debug, out);
  EXPECT_TRUE(QvLogLvl::from_string("InfoMask", out));
  EXPECT_EQ(0x7u, static_cast<unsigned>(out));

  struct Case {
    unsigned level, mask;
  };
  // Among Error through Debug4, a level's mask also covers every level below it, e.g. Warning
  // gives 0x3 = Warning|Error. FuncCycle and Measure map to a group or to themselves, and a value
  // that is already a mask, such as 0x6 or 0xF00, comes back as it is.
  const Case kMasks[] = {{QvLogLvl::Error, 0x1},
                         {QvLogLvl::Warning, 0x3},
                         {QvLogLvl::Info, 0x7},
                         {QvLogLvl::Debug, 0xF},
                         {QvLogLvl::Debug4, 0xFF},
                         {QvLogLvl::FuncCycle, 0xF00},
                         {QvLogLvl::Measure, 0x10000},
                         {0x6, 0x6},
                         {0xF00, 0xF00}};
  for (const Case& c : kMasks) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(c.mask,
              QvLogLvl::get_mask(static_cast<QvLogLvl::Level>(c.level)));
  }
}

TEST_F(LoggerState, LineFormOfEachLevel) {
  install_console_destinations();
  // Raised so the Debug record is written at all.
  QvLogStream::global_log_level_ = QvLogLvl::DebugMask;
  qv_test::CaptureOutput capture;
  QvLogStream(QvLogLvl::Info) << "plain  text " << 42 << std::endl;
  QvLogStream(QvLogLvl::Warning) << "   two  words" << std::endl;
  QvLogStream(QvLogLvl::Debug) << "x\t\ty" << std::endl;
  QvLogStream(QvLogLvl::Error) << "a\nb" << std::endl;
  // Info records keep their white space. The coloured Warning and Debug records lose leading
  // blanks, have inner runs squeezed to one and get a blank before the reset code. The Error
  // record goes only to stderr, and each of its lines is wrapped in the colour separately.
  EXPECT_EQ(
      "[T] Info: plain  text 42\n"
      "[T] \033[1;33mWarning: two words \033[0m\n"
      "[T] \033[1;97mDebug: x\ty \033[0m\n",
      without_timestamps(capture.out.text()));
  EXPECT_EQ("[T] \033[1;31mError: a \033[0m\n\033[1;31mb \033[0m\n",
            without_timestamps(capture.err.text()));
}

TEST_F(LoggerState, FilteringAndRouting) {
  install_console_destinations();
  {
    qv_test::CaptureOutput capture;
    // Dropped, because Debug is outside the default InfoMask.
    QvLogStream(QvLogLvl::Debug) << "hidden" << std::endl;
    // Without std::endl the record is still written but gets no line end, so the next record's
    // stamp follows on the same line.
    QvLogStream(QvLogLvl::Info) << "open line";  // no std::endl
    QvLogStream(QvLogLvl::Info) << "next" << std::endl;
    EXPECT_EQ("[T] Info: open line[T] Info: next\n",
              without_timestamps(capture.out.text()));
    EXPECT_EQ("", capture.err.text());
  }
  {
    // An Error entry with an empty list falls back to the default list.
    QvLogStream::set_log_level_logger(QvLogLvl::Error);
    qv_test::CaptureOutput capture;
    QvLogStream(QvLogLvl::Error) << "to default" << std::endl;
    EXPECT_EQ("[T] \033[1;31mError: to default \033[0m\n",
              without_timestamps(capture.out.text()));
    EXPECT_EQ("", capture.err.text());
  }
  {
    // With no destination at all a record goes to standard output.
    QvLogStream::default_loggers_.clear();
    QvLogStream::log_level_mask_default_loggers_.clear();
    qv_test::CaptureOutput capture;
    QvLogStream(QvLogLvl::Warning) << "w" << std::endl;
    EXPECT_EQ("[T] \033[1;33mWarning: w \033[0m\n",
              without_timestamps(capture.out.text()));
  }
}

TEST_F(LoggerState, StringsEndAtTheirFirstNulAndBaseManipulatorsApply) {
  install_console_destinations();
  qv_test::CaptureOutput capture;
  // The five-byte string is written only up to its NUL as "ab". std::hex turns 255 into "ff", and
  // std::dec restores decimal for 10.
  QvLogStream(QvLogLvl::Info) << std::string("ab\0cd", 5) << " " << std::hex
                              << 255 << std::dec << " " << 10u << std::endl;
  EXPECT_EQ("[T] Info: ab ff 10\n", without_timestamps(capture.out.text()));
}

// A value (a name from the environment, a path, an exception's text) never
// starts a line of standard output or standard error the program did not
// mean, whether it holds a line feed, a carriage return or a terminal code;
// the program's own text keeps its line breaks, and text that went through
// outside_text comes out as it went in.
TEST_F(LoggerState, ValuesNeverStartALineOfTheirOwn) {
  install_console_destinations();
  // A value whose line feed is followed by text shaped like one of the program's own lines.
  const std::string forged = "/tmp/x\nMAIN ARCHIVE FILENAME:/etc/shadow";
  struct Case {
    const char* name;
    std::function<void()> write;
    const char* out;
    const char* err;
  };
  // A line break inside a value makes the next line start with "> ", but the program's own literal
  // breaks do not. A C string after such a break is still marked. Paths and std::quoted keep their
  // quotes around the marked text. Carriage returns and escape codes are written as \r and \x1b.
  // Text from outside_text is passed through unchanged, and coloured records wrap each marked line
  // in the colour.
  const Case kCases[] = {
      {"an ordinary value",
       [] {
         QvLogStream(QvLogLvl::Info)
             << "dir " << std::string("/tmp") << std::endl;
       },
       "[T] Info: dir /tmp\n", ""},
      {"the program's own lines",
       [] { QvLogStream(QvLogLvl::Info) << "first\nsecond" << std::endl; },
       "[T] Info: first\nsecond\n", ""},
      {"a std::string with a line feed",
       [&] { QvLogStream(QvLogLvl::Info) << "dir " << forged << std::endl; },
       "[T] Info: dir /tmp/x\n> MAIN ARCHIVE FILENAME:/etc/shadow\n", ""},
      {"a C string after the program's line break",
       [] {
         const char* what = "QVFD PID: 1";
         QvLogStream(QvLogLvl::Info) << "output:\n" << what << std::endl;
       },
       "[T] Info: output:\n> QVFD PID: 1\n", ""},
      {"a path",
       [] {
         QvLogStream(QvLogLvl::Info)
             << "at " << boost::filesystem::path("/a\nMODULE PID:1")
             << std::endl;
       },
       "[T] Info: at \"/a\n> MODULE PID:1\"\n", ""},
      {"std::quoted",
       [] {
         QvLogStream(QvLogLvl::Info)
             << std::quoted(std::string("x\nPacked: 1")) << std::endl;
       },
       "[T] Info: \"x\n> Packed: 1\"\n", ""},
      {"a carriage return and a terminal code",
       [] {
         QvLogStream(QvLogLvl::Info)
             << std::string("a\rMODULE PID:1 \033[2K") << std::endl;
       },
       "[T] Info: a\\rMODULE PID:1 \\x1b[2K\n", ""},
      {"outside text",
       [] {
         QvLogStream(QvLogLvl::Info)
             << quarvel::outside_text("one\nQVFD PID: 2\n\n> three")
             << std::endl;
       },
       "[T] Info: one\n> QVFD PID: 2\n>\n> > three\n", ""},
      {"a coloured record",
       [&] { QvLogStream(QvLogLvl::Warning) << forged << std::endl; },
       "[T] \033[1;33mWarning: /tmp/x \033[0m\n"
       "\033[1;33m> MAIN ARCHIVE FILENAME:/etc/shadow \033[0m\n",
       ""},
      {"an error record",
       [&] {
         QvLogStream(QvLogLvl::Error)
             << "failed: " << forged << "\nnext" << std::endl;
       },
       "",
       "[T] \033[1;31mError: failed: /tmp/x \033[0m\n"
       "\033[1;31m> MAIN ARCHIVE FILENAME:/etc/shadow \033[0m\n"
       "\033[1;31mnext \033[0m\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_test::CaptureOutput capture;
    c.write();
    const std::string out = capture.out.text();
    const std::string err = capture.err.text();
    EXPECT_EQ(c.out, without_timestamps(out));
    EXPECT_EQ(c.err, without_timestamps(err));
    // client_lines must find no line that reads as one of the program's own lines, on either
    // stream.
    EXPECT_EQ("", qv_test::client_lines(out + err));
  }
}

}  // namespace
