// Tests of the log-file destination: size limit, rotated names, clean-up of
// old copies, and lines that must not be lost.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "common/qv_log_destination.h"
#include "common/qv_logger.h"
#include "support/files.h"

namespace {

namespace fs = boost::filesystem;
using qv_test::names_in;
using qv_test::read_file;
using qv_test::TempDir;
using qv_test::write_file;
using QvDestination::FileLogger;

void set_mtime(const std::string& path, std::time_t when) {
  const utimbuf times{when, when};
  ASSERT_EQ(0, ::utime(path.c_str(), &times));
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string stamp_free(const std::string& text) {
  // "[YYYY-MM-DD HH:MM:SS] " is 22 characters.
  return text.size() >= 22 ? text.substr(22) : text;
}

class FileLoggerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    FileLogger::set_max_size(1);
    FileLogger::set_max_rotate(10);
  }
  TempDir dir_;
};

TEST_F(FileLoggerTest, MissingDirectoryReturnsOneAndCreatesNothing) {
  auto logger = QvDestination::File(dir_ / "no/such/dir/a.log");
  EXPECT_EQ(1, logger->write_log("line\n"));
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_F(FileLoggerTest, LinesCarryTheTimeStamp) {
  auto logger = QvDestination::File(dir_ / "a.log");
  EXPECT_EQ(0, logger->write_log("one\n"));
  EXPECT_EQ(0, logger->write_log("two\n"));
  const std::string text = read_file(dir_ / "a.log");
  const boost::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] one\n)"
                          R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] two\n)");
  EXPECT_TRUE(boost::regex_match(text, line)) << text;
}

// The log is written only into a regular file of the run's user's with one
// name, never through a link; what it makes is 0600 whatever the umask, and
// a wider one found is narrowed.  Another user's file at its name in the
// run's user's folder goes, with a Warning naming it and its owner (it used
// to silence the log without a word).  Otherwise the line is lost (1), what
// stood there is left as it was, and the loss is said once, on standard
// error only.
TEST_F(FileLoggerTest, OnlyTheRunsUserReachesTheLog) {
  std::string log;
  const std::string victim = dir_ / "victim";
  struct Case {
    const char* name;
    std::function<void()> lay;
    int result;
    mode_t mode;       // of the log file afterwards
    bool kept;         // what the log held stays in it
    std::string said;  // on standard error; empty: nothing
  };
  const std::string lost = "\" can't be written: ";
  const Case kCases[] = {
      {"a new file under umask 000", [] {}, 0, 0600, true, ""},
      {"a file found 0666",
       [&] {
         write_file(log, "old\n");
         ::chmod(log.c_str(), 0666);
       },
       0, 0600, true, ""},
      {"a link to another file", [&] { fs::create_symlink(victim, log); }, 1,
       0777, true,
       lost + "a symbolic link to \"" + victim +
           "\" of user 0 stands at its name, which the log is never written "
           "through; its records are not kept there"},
      // Its size can't be read: it is moved aside as too large, and the line
      // starts a new file.
      {"a FIFO", [&] { ::mkfifo(log.c_str(), 0600); }, 0, 0600, true, ""},
      {"a second hard link", [&] { fs::create_hard_link(victim, log); }, 1,
       0644, true,
       lost + "a file with 2 hard links of user 0 stands at its name"},
      {"another user's file",
       [&] {
         write_file(log, "old\n");
         ::chmod(log.c_str(), 0666);
         ASSERT_EQ(0, ::chown(log.c_str(), 65534, 65534));
       },
       0, 0600, false,
       "\": a file of user 65534 stood at its name; it was removed and the "
       "log file is made anew"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A loss is said once in a process for each log: a name of its own.
    log = dir_ / ("a" + std::to_string(++n) + ".log");
    write_file(victim, "victim\n");
    ::chmod(victim.c_str(), 0644);
    c.lay();
    const std::string before =
        c.kept && fs::is_regular_file(log) ? read_file(log) : "";
    const mode_t umask_before = ::umask(0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = QvDestination::File(log)->write_log("line\n");
    QvDestination::File(log)->write_log("line\n");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ::umask(umask_before);
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.mode, mode_of(log));
    EXPECT_EQ("victim\n", read_file(victim));
    EXPECT_EQ(0644u, mode_of(victim));
    const std::string after = fs::is_regular_file(log) ? read_file(log) : "";
    EXPECT_EQ(before, after.substr(0, before.size()));
    EXPECT_EQ(c.result == 0 ? "line\n" : "",
              stamp_free(after.substr(before.size())).substr(0, 5));
    EXPECT_EQ("", out);
    if (c.said.empty()) {
      EXPECT_EQ("", err);
    } else {
      const std::string named = "Warning: log file \"" + log;
      EXPECT_EQ(named, err.substr(0, named.size()));
      EXPECT_NE(std::string::npos, err.find(c.said)) << err;
      EXPECT_EQ(1u, std::count(err.begin(), err.end(), '\n')) << err;
    }
  }
}

// The log's folder, when it is the run's user's, and the rotated copies are
// narrowed at the first line; other files of the folder are not touched.
TEST_F(FileLoggerTest, FolderAndRotatedCopiesAreNarrowed) {
  const std::string log = dir_ / "a.log";
  const std::string copy = dir_ / "a.log.2020-1-1H0-0-0";
  const std::string foreign = dir_ / "b.log";
  for (const std::string& file : {copy, foreign}) {
    write_file(file, "x\n");
    ::chmod(file.c_str(), 0666);
  }
  ::chmod(dir_.path().c_str(), 0777);
  EXPECT_EQ(0, QvDestination::File(log)->write_log("line\n"));
  EXPECT_EQ(0755u, mode_of(dir_.path()));
  EXPECT_EQ(0600u, mode_of(copy));
  EXPECT_EQ(0666u, mode_of(foreign));
  EXPECT_EQ(0600u, mode_of(log));
}

// A log folder shared by design was narrowed like the program's own: a
// sticky /tmp lost its sticky bit and its write bits for others, and a
// folder an admin's link leads to (a group's 0775 /var/log, say) its
// group's write bit.  Both are left as they are; the log is written there.
TEST_F(FileLoggerTest, SharedLogFoldersAreLeftAsTheyAre) {
  struct Case {
    const char* title;
    mode_t mode;
    bool through_link;
  };
  const Case kCases[] = {
      {"a sticky folder open to all", 01777, false},
      {"a folder a link leads to", 0775, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    const std::string shared = dir_ / "shared";
    const std::string named = dir_ / "named";
    fs::remove_all(shared);
    fs::remove(named);
    fs::create_directory(shared);
    ::chmod(shared.c_str(), c.mode);
    if (c.through_link) fs::create_directory_symlink(shared, named);
    const std::string folder = c.through_link ? named : shared;
    EXPECT_EQ(0, QvDestination::File(folder + "/a.log")->write_log("line\n"));
    EXPECT_EQ(c.mode, mode_of(shared));
    EXPECT_EQ("line\n", stamp_free(read_file(shared + "/a.log")));
  }
}

TEST_F(FileLoggerTest, RotatesOnlyAboveTheLimit) {
  const std::string log = dir_ / "a.log";
  write_file(log, "");
  fs::resize_file(log, 1048576);  // exactly the limit: kept
  auto logger = QvDestination::File(log);
  ASSERT_EQ(0, logger->write_log("first\n"));
  EXPECT_EQ(std::set<std::string>{"a.log"}, names_in(dir_.path()));

  // Now one line over the limit: the file is moved aside before the line.
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(0, logger->write_log("second\n"));
  const std::time_t after = std::time(nullptr);
  EXPECT_EQ("second\n", stamp_free(read_file(log)));

  auto names = names_in(dir_.path());
  ASSERT_EQ(2u, names.size());
  names.erase("a.log");
  const std::string rotated = *names.begin();
  std::set<std::string> allowed;
  for (std::time_t t = before; t <= after; ++t) {
    std::tm local{};
    localtime_r(&t, &local);
    allowed.insert(
        "a.log." + std::to_string(local.tm_year + 1900) + "-" +
        std::to_string(local.tm_mon + 1) + "-" + std::to_string(local.tm_mday) +
        "H" + std::to_string(local.tm_hour) + "-" +
        std::to_string(local.tm_min) + "-" + std::to_string(local.tm_sec));
  }
  EXPECT_EQ(1u, allowed.count(rotated)) << rotated;
  EXPECT_EQ(1048576u + 22 + 6, fs::file_size(dir_ / rotated));
}

TEST_F(FileLoggerTest, KeepsTheNewestCopiesAndLeavesForeignFiles) {
  const std::string log = dir_ / "a.log";
  FileLogger::set_max_size(0);
  FileLogger::set_max_rotate(3);
  // Five older copies, oldest first, and files that only look alike.
  const char* kCopies[] = {"a.log.2020-1-1H0-0-0", "a.log.2020-1-1H0-0-1",
                           "a.log.2020-1-1H0-0-2.1", "a.log.2020-1-1H0-0-3",
                           "a.log.2020-1-1H0-0-4"};
  const char* kForeign[] = {"b.log.2020-1-1H0-0-0", "a.log.old",
                            "a.log.2020-1-1H0-0-0.bak", "xa.log.2020-1-1H0-0-0",
                            "aXlog.2020-1-1H0-0-0"};
  std::time_t when = 1577836800;
  for (const char* name : kCopies) {
    write_file(dir_ / name, "old\n");
    set_mtime(dir_ / name, when++);
  }
  for (const char* name : kForeign) {
    write_file(dir_ / name, "foreign\n");
    set_mtime(dir_ / name, 1000);  // older than every copy
  }
  fs::create_directory(dir_ / "a.log.2019-1-1H0-0-0");  // not a file
  write_file(log, "full\n");

  auto logger = QvDestination::File(log);
  ASSERT_EQ(0, logger->write_log("next\n"));

  std::set<std::string> expected = {"a.log", "a.log.2020-1-1H0-0-3",
                                    "a.log.2020-1-1H0-0-4",
                                    "a.log.2019-1-1H0-0-0"};
  for (const char* name : kForeign) expected.insert(name);
  auto names = names_in(dir_.path());
  for (const auto& name : expected) {
    EXPECT_EQ(1u, names.count(name)) << name;
    names.erase(name);
  }
  ASSERT_EQ(1u, names.size());  // the copy just made
  EXPECT_EQ("full\n", read_file(dir_ / *names.begin()));
}

TEST_F(FileLoggerTest, NamesAreMatchedLiterally) {
  // Each log name holds characters special to a regular expression; the
  // foreign file would match if the name were used as a pattern.
  struct Case {
    const char* log;
    const char* foreign;
  };
  const Case kCases[] = {
      {"a.log", "aXlog.2020-1-1H0-0-0"},
      {"q+v.log", "qqv.log.2020-1-1H0-0-0"},
      {"[ab].log", "a.log.2020-1-1H0-0-0"},
      {"x(.log", "x(.log.2020-1-1H0-0-0.old"},
      {"back\\slash.log", "backslash.log.2020-1-1H0-0-0"},
      {"star*.log", "sta.log.2020-1-1H0-0-0"},
  };
  FileLogger::set_max_size(0);
  FileLogger::set_max_rotate(0);  // every own copy goes, the new one included
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.log);
    TempDir dir;
    write_file(dir / c.log, "full\n");
    write_file(dir / (std::string(c.log) + ".2020-1-1H0-0-0"), "own\n");
    write_file(dir / c.foreign, "foreign\n");
    auto logger = QvDestination::File(dir / c.log);
    EXPECT_EQ(0, logger->write_log("next\n"));
    EXPECT_EQ((std::set<std::string>{c.log, c.foreign}), names_in(dir.path()));
  }
}

TEST_F(FileLoggerTest, FailedRotationKeepsTheLine) {
  // A name so long that the rotated name exceeds the file-name limit: the
  // move fails every time.
  const std::string log = dir_ / std::string(250, 'l');
  write_file(log, "full\n");
  FileLogger::set_max_size(0);
  auto logger = QvDestination::File(log);
  EXPECT_NE(0, logger->write_log("one\n"));
  EXPECT_NE(0, logger->write_log("two\n"));
  const std::string text = read_file(log);
  EXPECT_EQ(0u, text.find("full\n["));
  EXPECT_NE(std::string::npos, text.find("] one\n["));
  EXPECT_NE(std::string::npos, text.find("] two\n"));
  EXPECT_EQ(1u, names_in(dir_.path()).size());
}

// Runs only inside the child that FrozenClockRotation starts under faketime:
// four lines with a limit of 0 all rotate within one second.
TEST_F(FileLoggerTest, FrozenClockChild) {
  if (!std::getenv("QV_FROZEN_CLOCK_CHILD")) GTEST_SKIP() << "child only";
  FileLogger::set_max_size(0);
  const std::string log = dir_ / "a.log";
  auto logger = QvDestination::File(log);
  for (const char* line : {"1\n", "2\n", "3\n", "4\n"})
    ASSERT_EQ(0, logger->write_log(line));
  const std::string base = "a.log.2024-3-7H9-5-0";
  EXPECT_EQ((std::set<std::string>{"a.log", base, base + ".1", base + ".2"}),
            names_in(dir_.path()));
  EXPECT_EQ("[2024-03-07 09:05:00] 1\n", read_file(dir_ / base));
  EXPECT_EQ("[2024-03-07 09:05:00] 2\n", read_file(dir_ / (base + ".1")));
  EXPECT_EQ("[2024-03-07 09:05:00] 3\n", read_file(dir_ / (base + ".2")));
  EXPECT_EQ("[2024-03-07 09:05:00] 4\n", read_file(log));

  // The counted copies take part in the clean-up like the others.
  FileLogger::set_max_rotate(2);
  ASSERT_EQ(0, logger->write_log("5\n"));
  EXPECT_EQ(3u, names_in(dir_.path()).size());
}

TEST(FileLoggerClock, FrozenClockRotation) {
  if (::system("command -v faketime >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "faketime is not installed";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string command =
      "QV_FROZEN_CLOCK_CHILD=1 "
      "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order="
      "0\" "
      "faketime -f '2024-03-07 09:05:00' '" +
      self + "' --gtest_filter=FileLoggerTest.FrozenClockChild";
  const int status = ::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
