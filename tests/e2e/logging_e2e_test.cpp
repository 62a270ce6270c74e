// The program's logging as installed: the log file under /opt/quarvel/log,
// the streams each level reaches, the logger configuration and rotation.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_paths.h"
#include "support/e2e_support.h"

namespace {

using qv_test::names_in;
using qv_test::read_file;
using qv_test::run_module;
using qv_test::without_timestamps;
using qv_test::write_file;

using quarvel::path::kLoggerConfig;
const char* const kLogDir = quarvel::path::kLogDirectory;
const char kAbsentWarning[] =
    "Warning: QvLogStream config file is absent: Can't open file "
    "'/opt/quarvel/etc/qv_logger.config'\n";
const char kSizeComment[] = "#Maximum size of log file in Mb\n";
const char kRotateComment[] =
    "#Number of stored log file rotations, log file itself is not included\n";
const std::string kDefaultConfig =
    std::string(
        "#Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, "
        "Debug4\nlog_level Info\n") +
    kSizeComment + "log_file_max_size 1\n" + kRotateComment +
    "log_file_max_rotate 10\n";

// "-u" with two pieces: one Info record, then one Error record.
const std::vector<std::string> kInfoThenError = {"-u", "a:b"};
const char kInfoLine[] = "[T] Info: UpgradeConfig options.configs_list: a:b\n";
const char kErrorLine[] =
    "[T] \033[1;31mError: Incorrect configuration file format \033[0m\n";

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qv_test::in_sandbox()) << "run through scripts/sandbox.sh";
    qv_test::reset_install_root();
  }
};

TEST_F(LoggingTest, ErrorsGoToStderrOthersToStdoutAllToTheLogFile) {
  qv_test::Result r = run_module(kInfoThenError);
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ(kInfoLine, without_timestamps(r.out));
  EXPECT_EQ(kAbsentWarning + std::string(kErrorLine),
            without_timestamps(r.err));
  EXPECT_EQ(kInfoLine + std::string(kErrorLine),
            without_timestamps(read_file(qv_test::log_file())));
}

TEST_F(LoggingTest, MissingConfigurationIsWrittenWithDefaults) {
  qv_test::Result first = run_module(kInfoThenError);
  EXPECT_EQ(0u, first.err.find(kAbsentWarning));
  EXPECT_EQ(kDefaultConfig, read_file(kLoggerConfig));

  qv_test::Result second = run_module(kInfoThenError);
  EXPECT_EQ(kErrorLine, without_timestamps(second.err));
  EXPECT_EQ(kDefaultConfig, read_file(kLoggerConfig));
}

TEST_F(LoggingTest, ConfigurationDecidesTheLevel) {
  const std::string kTail = "log_file_max_size 1\nlog_file_max_rotate 10\n";
  struct Case {
    const char* name;
    std::string config;
    std::string warnings;  // on stderr before any record
    std::string config_after;
    std::string out;
    std::string err;
  };
  const Case kCases[] = {
      {"Error hides Info", "log_level Error\n" + kTail, "",
       "log_level Error\n" + kTail, "", kErrorLine},
      {"name between blanks", "log_level   Error  \n" + kTail, "",
       "log_level   Error  \n" + kTail, "", kErrorLine},
      {"lower-case name means Info", "log_level error\n" + kTail, "",
       "log_level error\n" + kTail, kInfoLine, kErrorLine},
      {"FuncAll hides even errors", "log_level FuncAll\n" + kTail, "",
       "log_level FuncAll\n" + kTail, "", ""},
      {"missing settings are added, the level is kept",
       "# mine\nlog_level Error\n",
       "Warning: QvLogStream config variable is absent: log_file_max_size\n"
       "Warning: QvLogStream config variable is absent: log_file_max_rotate\n",
       std::string("# mine\nlog_level Error\n") + kSizeComment +
           "log_file_max_size 1\n" + kRotateComment +
           "log_file_max_rotate 10\n",
       "", kErrorLine},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qv_test::reset_install_root();
    write_file(kLoggerConfig, c.config);
    qv_test::Result r = run_module(kInfoThenError);
    EXPECT_EQ(1, r.exit_code);
    EXPECT_EQ(c.out, without_timestamps(r.out));
    EXPECT_EQ(c.warnings + c.err, without_timestamps(r.err));
    EXPECT_EQ(c.config_after, read_file(kLoggerConfig));
    // The log file gets exactly what the streams got.
    EXPECT_EQ(c.out + c.err,
              without_timestamps(read_file(qv_test::log_file())));
  }
}

std::tm local_time(std::time_t when) {
  std::tm t{};
  localtime_r(&when, &t);
  return t;
}

// The suffix a rotation at `when` gives the log file's copy: local time,
// no leading zeros.
std::string rotation_suffix_at(std::time_t when) {
  const std::tm t = local_time(when);
  return "." + std::to_string(t.tm_year + 1900) + "-" +
         std::to_string(t.tm_mon + 1) + "-" + std::to_string(t.tm_mday) + "H" +
         std::to_string(t.tm_hour) + "-" + std::to_string(t.tm_min) + "-" +
         std::to_string(t.tm_sec);
}

// The stamp of a record written at `when`, inside its brackets.
std::string record_stamp_at(std::time_t when) {
  const std::tm t = local_time(when);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
  return text;
}

// The program reads the real clock (it is linked statically, so a clock
// shifted through LD_PRELOAD would not reach it): the run is bracketed by
// the clock before and after, and the copy's name and the records' stamps
// must fall inside that bracket.
TEST_F(LoggingTest, OversizedLogIsRotatedAndOldCopiesRemoved) {
  struct Case {
    const char* program;  // the name the program is started under
    const char* foreign;  // would match if the name were a pattern
  };
  const Case kCases[] = {
      {"qv_btrfs", "qv_btrfsXlog.2020-1-1H0-0-0"},
      {"mod+1", "modd1.log.2020-1-1H0-0-0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.program);
    qv_test::reset_install_root();
    write_file(kLoggerConfig,
               "log_level Info\nlog_file_max_size 1\nlog_file_max_rotate 2\n");
    const std::string program =
        std::string(QV_INSTALL_ROOT "/bin/") + c.program;
    if (program != qv_test::program_path()) {
      ::unlink(program.c_str());
      ASSERT_EQ(0, ::symlink(qv_test::program_path().c_str(), program.c_str()));
    }
    const std::string log = kLogDir + std::string(c.program) + ".log";
    const std::string full(1048577, 'x');  // one byte over the limit
    write_file(log, full);
    std::time_t when = 1577836800;  // 2020-01-01, oldest first
    for (const char* suffix :
         {".2020-1-1H0-0-0", ".2020-1-1H0-0-1", ".2020-1-1H0-0-2"}) {
      write_file(log + suffix, "old\n");
      const utimbuf times{when, when};
      ++when;
      ASSERT_EQ(0, ::utime((log + suffix).c_str(), &times));
    }
    write_file(kLogDir + std::string(c.foreign), "foreign\n");

    const std::time_t before = std::time(nullptr);
    qv_test::Result r = qv_test::run_program(program, {"-u", "a:b"});
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(1, r.exit_code) << r.err;

    const std::string name = std::string(c.program) + ".log";
    // What a copy's name and a record's stamp may read in each second of
    // the run.
    std::set<std::string> suffixes, stamps;
    for (std::time_t t = before; t <= after; ++t) {
      suffixes.insert(rotation_suffix_at(t));
      stamps.insert(record_stamp_at(t));
    }
    std::string rotated;
    for (const std::string& suffix : suffixes)
      if (qv_test::lexists(log + suffix)) rotated = name + suffix;
    ASSERT_FALSE(rotated.empty()) << "no copy named for a second of the run";
    EXPECT_EQ((std::set<std::string>{name, rotated, name + ".2020-1-1H0-0-2",
                                     c.foreign}),
              names_in(kLogDir));
    EXPECT_TRUE(full == read_file(kLogDir + rotated));
    const std::string records = read_file(log);
    EXPECT_EQ(std::string(kInfoLine) + kErrorLine, without_timestamps(records));
    for (const std::string& stamp : qv_test::timestamps_in(records))
      EXPECT_EQ(1u, stamps.count(stamp)) << stamp;
  }
}

}  // namespace

namespace {

// Runs a shell command; its exit status.
int sh(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

// A user's file at the log's name in a sticky log folder silenced the whole
// log without a word.  What the user left there goes, with a Warning naming
// it and its owner; a log that stays unwritable (a user's file in a folder
// of the user's) says so once.  Both on standard error: standard output,
// which the client parses, keeps its lines alone.
TEST_F(LoggingTest, AUsersFileAtTheLogsNameIsNeverWrittenAndItsLossIsSaid) {
  qv_test::install_logger_config();
  const std::string log = qv_test::log_file();
  struct Case {
    const char* name;
    const char* folder;  // chmod and chown of the log folder
    bool written;        // the log holds the run's lines afterwards
    std::string said;    // the one Warning on standard error
  };
  const Case kCases[] = {
      {"sticky folder open to all", "chmod 1777", true,
       "Warning: log file \"" + log +
           "\": a file of user 65534 stood at its name; it was removed and "
           "the log file is made anew\n"},
      {"the user's folder", "chown 65534:65534", false,
       "Warning: log file \"" + log +
           "\" can't be written: a file of user 65534 stands at its name, "
           "which the log is never written through; its records are not kept "
           "there\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, sh(std::string(c.folder) + " " + kLogDir + " && rm -f " + log +
                    " && setpriv --reuid=65534 --regid=65534 "
                    "--clear-groups sh -c 'echo users > " +
                    log + "'"));
    const qv_test::Result r = run_module(kInfoThenError);
    EXPECT_EQ(1, r.exit_code);
    EXPECT_EQ(kInfoLine, without_timestamps(r.out));
    EXPECT_EQ(c.said + kErrorLine, without_timestamps(r.err));
    struct stat st {};
    ASSERT_EQ(0, ::lstat(log.c_str(), &st));
    if (c.written) {
      EXPECT_EQ(0u, st.st_uid);
      EXPECT_EQ(kInfoLine + std::string(kErrorLine),
                without_timestamps(read_file(log)));
    } else {
      EXPECT_EQ(65534u, st.st_uid);
      EXPECT_EQ("users\n", read_file(log));
    }
    ASSERT_EQ(0, sh("rm -f " + log + " && chown 0:0 " + kLogDir +
                    " && chmod 0755 " + kLogDir));
  }
}
