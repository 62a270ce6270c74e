// Tests of the logger configuration: defaults for a missing file, completion
// of missing settings, and the settings taking effect.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/qv_log_destination.h"
#include "common/qv_logger.h"
#include "common/qv_logger_config.h"
#include "support/capture_output.h"
#include "support/files.h"
#include "support/log_text.h"
#include "support/non_regular_input.h"

namespace {

using qv_test::CaptureFd;
using qv_test::read_file;
using qv_test::TempDir;
using qv_test::write_file;
using QvDestination::FileLogger;

// The exact text apply_and_write is expected to produce from Info, 1 and 10. Each setting is
// preceded by its comment line, in the order level, size, rotate.
const char kDefaultFile[] =
    "#Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, "
    "Debug4\n"
    "log_level Info\n"
    "#Maximum size of log file in Mb\n"
    "log_file_max_size 1\n"
    "#Number of stored log file rotations, log file itself is not included\n"
    "log_file_max_rotate 10\n";

// Restores the process-wide level mask and FileLogger limits before and after each test. Otherwise
// a loaded file would leak its settings into later tests.
class LoggerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    QvLogStream::global_log_level_ = QvLogLvl::InfoMask;
    FileLogger::set_max_size(1);
    FileLogger::set_max_rotate(10);
  }
  // A fresh directory per test; paths inside it are built with operator/.
  TempDir dir_;
};

TEST_F(LoggerConfigTest, MissingFileIsWrittenWithDefaults) {
  const std::string path = dir_ / "qv_logger.config";
  QvLogStream::global_log_level_ = QvLogLvl::DebugMask;
  CaptureFd err(STDERR_FILENO);
  // A missing file makes load return false and print exactly one warning to stderr.
  EXPECT_FALSE(qv_logger_config::load(path));
  EXPECT_EQ("Warning: QvLogStream config file is absent: Can't open file '" +
                path + "'\n",
            err.text());
  EXPECT_EQ(unsigned{QvLogLvl::DebugMask}, QvLogStream::global_log_level_);

  // Writes the file from the given values and also applies them, which brings the mask back to
  // InfoMask.
  qv_logger_config::apply_and_write(QvLogLvl::Info, 1, 10, path);
  EXPECT_EQ(kDefaultFile, read_file(path));
  EXPECT_EQ(unsigned{QvLogLvl::InfoMask}, QvLogStream::global_log_level_);
}

TEST_F(LoggerConfigTest, SettingsAreReadAndMissingOnesCompleted) {
  struct Case {
    const char* name;
    const char* file;
    const char* warnings;
    // When null, the file must match its input byte for byte after load.
    const char* file_after;  // null: left as it was
    // The mask the level name maps to, e.g. Debug2 to 0x3F, Debug to 0xF, Error to 0x1.
    unsigned mask;
    unsigned long max_size;
    unsigned long max_rotate;
  };
  // Missing settings are appended at the end of the file, one warning each. A comment line is
  // added only with the setting it belongs to, so an existing level comment is not repeated.
  // Unrecognised names such as "info" or "ErrorMask" give no warning, keep the mask at 0x7 and
  // leave the file as it was. Numbers are read up to their first non-digit: "7MiB" gives 7 MiB and
  // "none" gives 0.
  const Case kCases[] = {
      {"complete file with extras is left alone",
       "log_level   Debug2 \n\nlog_file_max_size 5\n#mine\n"
       "log_file_max_rotate 3\nextra x\n",
       "", nullptr, 0x3F, 5 * 1048576ul, 3},
      {"only the level: the two others are added", "log_level Debug\n",
       "Warning: QvLogStream config variable is absent: log_file_max_size\n"
       "Warning: QvLogStream config variable is absent: log_file_max_rotate\n",
       "log_level Debug\n#Maximum size of log file in Mb\nlog_file_max_size 1\n"
       "#Number of stored log file rotations, log file itself is not "
       "included\nlog_file_max_rotate 10\n",
       0xF, 1048576, 10},
      {"level missing behind its own comment",
       "#Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, "
       "Debug4\nlog_file_max_size 2\nlog_file_max_rotate 4\n",
       "Warning: QvLogStream config variable is absent: log_level\n",
       "#Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, "
       "Debug4\nlog_file_max_size 2\nlog_file_max_rotate 4\nlog_level Info\n",
       0x7, 2 * 1048576ul, 4},
      {"empty file", "",
       "Warning: QvLogStream config variable is absent: log_level\n"
       "Warning: QvLogStream config variable is absent: log_file_max_size\n"
       "Warning: QvLogStream config variable is absent: log_file_max_rotate\n",
       kDefaultFile, 0x7, 1048576, 10},
      {"lower-case name is unknown",
       "log_level info\nlog_file_max_size 1\nlog_file_max_rotate 10\n", "",
       nullptr, 0x7, 1048576, 10},
      {"ErrorMask is no name",
       "log_level ErrorMask\nlog_file_max_size 1\nlog_file_max_rotate 10\n", "",
       nullptr, 0x7, 1048576, 10},
      {"a mask name stands for itself",
       "log_level FuncAll\nlog_file_max_size 1\nlog_file_max_rotate 10\n", "",
       nullptr, 0xF00, 1048576, 10},
      {"numbers read as far as their digits go",
       "log_level Error\nlog_file_max_size  7MiB\nlog_file_max_rotate none\n",
       "", nullptr, 0x1, 7 * 1048576ul, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the defaults, because the previous case's load changed the
    // process-wide settings.
    reset();
    const std::string path = dir_ / "qv_logger.config";
    write_file(path, c.file);
    CaptureFd err(STDERR_FILENO);
    // Once the file exists, load returns true even when it had to complete it.
    EXPECT_TRUE(qv_logger_config::load(path));
    EXPECT_EQ(c.warnings, err.text());
    EXPECT_EQ(c.file_after ? c.file_after : c.file, read_file(path));
    EXPECT_EQ(c.mask, QvLogStream::global_log_level_);
    EXPECT_EQ(c.max_size, FileLogger::max_size());
    EXPECT_EQ(c.max_rotate, FileLogger::max_rotate());
  }
}

// A dangling link at the configuration's path used to make every run create
// the link's target, and a link to a user's file to rewrite that file.
TEST_F(LoggerConfigTest, LinkAtThePathIsNeverWrittenThrough) {
  const std::string path = dir_ / "qv_logger.config";
  const std::string target = dir_ / "users file";
  const std::string refused =
      "Warning: QvLogStream config file is not saved: Can't replace '" + path +
      "': a symbolic link is there; nothing is written through it\n";
  // The link points at a file that does not exist yet, so the first block tests a dangling link.
  ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str()));
  {
    SCOPED_TRACE("dangling link");
    CaptureFd err(STDERR_FILENO);
    EXPECT_FALSE(qv_logger_config::load(path));
    qv_logger_config::apply_and_write(QvLogLvl::Info, 1, 10, path);
    EXPECT_EQ("Warning: QvLogStream config file is absent: Can't open file '" +
                  path + "'\n" + refused,
              err.text());
    // Neither the failed load nor apply_and_write may create the link's target.
    EXPECT_FALSE(qv_test::exists(target));
  }
  {
    SCOPED_TRACE("link to a user's file");
    const std::string mine = "log_level Debug\nmine\n";
    write_file(target, mine);
    CaptureFd err(STDERR_FILENO);
    // Read through the link, but the completed settings are not saved.
    EXPECT_TRUE(qv_logger_config::load(path));
    qv_logger_config::apply_and_write(QvLogLvl::Info, 1, 10, path);
    EXPECT_EQ(
        "Warning: QvLogStream config variable is absent: log_file_max_size\n"
        "Warning: QvLogStream config variable is absent: "
        "log_file_max_rotate\n" +
            refused + refused,
        err.text());
    // The user's file keeps its two lines, though it lacked two settings.
    EXPECT_EQ(mine, read_file(target));
  }
}

// A FIFO or a device at the path used to hold the first log record of a run
// (and with it the run) or to be read without end.
TEST_F(LoggerConfigTest, FileThatIsNotRegularIsRefusedAtOnceAndKept) {
  const std::string path = dir_ / "qv_logger.config";
  for (const std::string& kind : qv_test::non_regular_kinds()) {
    SCOPED_TRACE(kind);
    // Replaces whatever the previous iteration left at the path with this kind of node.
    qv_test::make_non_regular(kind, path);
    // The calls run under the kInputRefusalLimit time bound. The lambda returns 0 only when load
    // failed, the absent warning names the path, and the not-saved warning was printed.
    EXPECT_EQ(
        0, qv_test::result_within(qv_test::kInputRefusalLimit, [&] {
          CaptureFd err(STDERR_FILENO);
          const bool loaded = qv_logger_config::load(path);
          qv_logger_config::apply_and_write(QvLogLvl::Info, 1, 10, path);
          const std::string said = err.text();
          return !loaded &&
                         qv_test::contains(said,
                                           "config file is absent: Can't open "
                                           "file '" +
                                               path + "'\n") &&
                         qv_test::contains(said, "config file is not saved: ")
                     ? 0
                     : 1;
        }));
    struct stat st {};
    // lstat looks at the node itself. A result that is still not regular shows nothing replaced it
    // with a file.
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_FALSE(S_ISREG(st.st_mode));
  }
}

TEST_F(LoggerConfigTest, ConfiguredLevelDecidesWhatIsWritten) {
  struct Case {
    const char* level;
    const char* expected;  // the lines of an Error, an Info, a Debug record
  };
  // Each configured level lets through the records of its mask and no others: Debug all three,
  // Info all but Debug, Error only Error.
  const Case kCases[] = {
      {"Debug",
       "\033[1;31mError: e \033[0m\nInfo: i\n\033[1;97mDebug: d \033[0m\n"},
      {"Info", "\033[1;31mError: e \033[0m\nInfo: i\n"},
      {"Error", "\033[1;31mError: e \033[0m\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.level);
    const std::string path = dir_ / "qv_logger.config";
    write_file(path, std::string("log_level ") + c.level +
                         "\nlog_file_max_size 1\nlog_file_max_rotate 10\n");
    ASSERT_TRUE(qv_logger_config::load(path));
    CaptureFd out(STDOUT_FILENO);
    // The Stdout destination is passed explicitly, so the output does not depend on the default
    // destination lists.
    QvLogStream(QvLogLvl::Error, QvDestination::Stdout()) << "e" << std::endl;
    QvLogStream(QvLogLvl::Info, QvDestination::Stdout()) << "i" << std::endl;
    QvLogStream(QvLogLvl::Debug, QvDestination::Stdout()) << "d" << std::endl;
    std::string text = out.text();
    // Drop the time stamps: "[YYYY-MM-DD HH:MM:SS] " before each record.
    std::string plain;
    // Each line loses its first 22 characters: "[", the 19-character date and time, "]" and a
    // blank. The substring keeps the line's own '\n', since its length is end - at - 22 + 1. This
    // relies on every line carrying a stamp and the text ending in '\n'.
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      plain += text.substr(at + 22, end - at - 22 + 1);
      at = end + 1;
    }
    EXPECT_EQ(c.expected, plain);
  }
}

}  // namespace
