// The check whether a restored file came out sparse: its answer for sparse,
// whole and unreadable files, and the free space of the restore folder that
// its report quotes.
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/capture_output.h"
#include "support/files.h"
#include "support/log_text.h"
#include "support/test_module.h"

namespace {

constexpr char kSignature[] =
    "int QvModuleUniversal::check_file_to_restore_for_sparse(const string&) "
    "const";

class SparseCheck : public ::testing::Test {
 protected:
  SparseCheck() { module_.options_.tmp_operation_directory = dir_.path(); }

  // The check's result, with its records in log_.
  int check(const std::string& file) {
    qv_test::CaptureOutput capture;
    const int result = module_.check_file_to_restore_for_sparse(file);
    log_ = capture.out.text() + capture.err.text();
    return result;
  }

  std::string sparse_report(const std::string& file,
                            const std::string& directory) const {
    return std::string(kSignature) + ": file \"" + file +
           "\" is a sparse file, i.e. it doesn't contain all the data "
           "required for restore. Probably it is not enough free space in a "
           "\"" +
           directory + "\" folder. Free space is: ";
  }

  qv_test::TempDir dir_;
  qv_test::TestModule module_;
  std::string log_;
};

TEST_F(SparseCheck, AnswersSevenOnlyForASparseFile) {
  const std::string hole = dir_ / "hole.img";
  qv_test::write_file(hole, "");
  ASSERT_EQ(0, ::truncate(hole.c_str(), 4 << 20));
  qv_test::write_file(dir_ / "whole.img", std::string(8192, 'x'));
  qv_test::write_file(dir_ / "empty.img", "");

  struct Case {
    std::string file;
    int result;
    std::string record;  // "" for none
  };
  const Case kCases[] = {
      {hole, 7, "Error: " + sparse_report(hole, dir_.path())},
      {dir_ / "whole.img", 0, ""},
      {dir_ / "empty.img", 0, ""},
      {dir_ / "missing.img", 0,
       "Warning: " + std::string(kSignature) +
           ": unable to check sparse status of \"" + dir_ / "missing.img" +
           "\" file, error: No such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(c.result, check(c.file));
    if (c.record.empty())
      EXPECT_EQ("", log_);
    else
      EXPECT_TRUE(qv_test::contains(log_, c.record)) << log_;
  }
}

// The share printed is free bytes over capacity, in per cent with six
// decimals, of the folder's file system.
TEST_F(SparseCheck, QuotesTheFreeShareOfTheRestoreFolder) {
  const std::string hole = dir_ / "hole.img";
  qv_test::write_file(hole, "");
  ASSERT_EQ(0, ::truncate(hole.c_str(), 1 << 20));
  ASSERT_EQ(7, check(hole));

  std::smatch share;
  ASSERT_TRUE(std::regex_search(
      log_, share, std::regex("Free space is: ([0-9]+\\.[0-9]{6})%")))
      << log_;
  struct statvfs fs {};
  ASSERT_EQ(0, ::statvfs(dir_.path().c_str(), &fs));
  const double expected = 100.0 * static_cast<double>(fs.f_bfree) /
                          static_cast<double>(fs.f_blocks);
  EXPECT_NEAR(expected, std::strtod(share[1].str().c_str(), nullptr), 0.5);
}

// A folder whose space cannot be queried: a Warning, its name quoted with
// '&' as the escape character, and "Unknown" as the share.
TEST_F(SparseCheck, UnknownShareWhenTheFolderCannotBeQueried) {
  const std::string hole = dir_ / "hole.img";
  qv_test::write_file(hole, "");
  ASSERT_EQ(0, ::truncate(hole.c_str(), 1 << 20));
  const std::string missing = dir_ / "no \"such\" folder";
  module_.options_.tmp_operation_directory = missing;
  const std::string quoted = dir_ / "no &\"such&\" folder";

  EXPECT_EQ(7, check(hole));
  EXPECT_TRUE(
      qv_test::contains(log_, "Warning: " + std::string(kSignature) +
                                  ": unable to get space info of \"" + quoted +
                                  "\", error: No such file or directory"))
      << log_;
  EXPECT_TRUE(qv_test::contains(
      log_, "Error: " + sparse_report(hole, quoted) + "Unknown"))
      << log_;
}

}  // namespace
