// Lists at scale on real BTRFS: a -B list of thousands of resources and a
// restriction list of thousands of lines back up under the usual soft limit
// of 1,024 open files, and a limit too small for a list is named with the
// numbers instead of failing on a lock file.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_paths.h"
#include "common/qv_process.h"
#include "support/btrfs_fixture.h"
#include "support/e2e_runs.h"
#include "support/e2e_support.h"
#include "support/forked_child.h"

namespace {

using qv_test::BtrfsFixture;
using qv_test::contains;
using qv_test::recorded_runs;
using qv_test::Result;

constexpr char kPrlimit[] = "/usr/bin/prlimit";
const char kRestrictions[] =
    QV_INSTALL_ROOT "/etc/quarvel_restriction.list.btrfs";

class ListScaleTest : public qv_test::ArchiverRunTest {
 protected:
  void SetUp() override {
    ArchiverRunTest::SetUp();
    if (HasFatalFailure()) return;
    fs_ = std::make_unique<BtrfsFixture>("list scale");
    data_ = fs_->mount(fs_->dir() + "/top") + "/data";
    work_ = fs_->dir() + "/work";
  }
  void TearDown() override { fs_.reset(); }

  // `count` folders on the file system and the -B list naming them all.
  std::string make_list(int count) {
    BtrfsFixture::sh("mkdir -p " + BtrfsFixture::q(data_) + " && cd " +
                     BtrfsFixture::q(data_) + " && seq -f 'r%05g' 1 " +
                     std::to_string(count) + " | xargs mkdir");
    BtrfsFixture::sh("echo hello > " + BtrfsFixture::q(data_ + "/r00001/f"));
    const std::string list = fs_->dir() + "/list.json";
    std::ofstream out(list);
    out << "[";
    for (int i = 1; i <= count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "r%05d", i);
      out << (i > 1 ? "," : "") << "{\"path\": \"" << data_ << "/" << name
          << "\"}";
    }
    out << "]\n";
    return list;
  }

  // The program run as the client runs it, under the open-file limits
  // `limits` ("SOFT:HARD", an empty HARD keeps the hard limit).
  Result backup_list(const std::string& list, const std::string& limits,
                     const std::vector<std::string>& more,
                     const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> args = {"--nofile=" + limits,
                                     qv_test::program_path(),
                                     "-1",
                                     "-B",
                                     list,
                                     "-d",
                                     work_,
                                     "-n",
                                     "scale",
                                     "-m",
                                     "media",
                                     "-T",
                                     "7"};
    args.insert(args.end(), more.begin(), more.end());
    return qv_test::run_program(kPrlimit, args, env);
  }

  std::unique_ptr<BtrfsFixture> fs_;
  std::string data_, work_;
};

// Each resource used to hold two descriptors for the whole run: at 1,024
// open files a list of 510 failed on a lock file "creation fails!", and a
// restriction list over 128 KiB made the archiver's command line too long to
// start.  The archiver checks its command line and every source and ends
// without packing (packing 10,000 entries is the stand-in's own cost; the
// whole run is timed by bench/list_scale.sh).
TEST_F(ListScaleTest, TenThousandResourcesAndRestrictionsUnderTheUsualLimit) {
  struct rlimit limit {};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &limit));
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 10100)
    GTEST_SKIP() << "the hard limit of open files is below 10,100";
  const std::string list = make_list(10000);
  {
    std::ofstream out(kRestrictions);
    for (int i = 0; i < 10000; ++i)
      out << "/srv/elsewhere/restricted-folder-" << i << "\n";
  }
  const Result r =
      backup_list(list, "1024:", {"-j"}, {{"QVFD_CHECK_ONLY", "1"}});
  EXPECT_EQ(0, r.exit_code) << r.err.substr(0, 3000);
  EXPECT_TRUE(contains(r.out, "MAIN ARCHIVE FILENAME:" + work_ + "/scale.snap"))
      << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
  EXPECT_TRUE(contains(r.out, "10000 of 10000 restriction lines lie outside"));
  ASSERT_EQ(1u, recorded_runs().size());
  // Every lock file went with the run; the shared file of the identity
  // locks stays.
  EXPECT_EQ("Quarvel_MOD_identities\n",
            BtrfsFixture::sh("ls -A " QV_INSTALL_ROOT "/var/quarvel-modules"));
}

// A hard limit too small for the list: one Error with the numbers, exit 2,
// nothing locked and no archiver started.
TEST_F(ListScaleTest, LimitTooSmallForTheListIsNamed) {
  const std::string list = make_list(300);
  const Result r = backup_list(list, "200:200", {});
  EXPECT_EQ(2, r.exit_code) << r.err;
  EXPECT_TRUE(contains(r.err,
                       "too many open files: backing up 300 resources "
                       "needs "))
      << r.err;
  EXPECT_TRUE(contains(r.err, "the limit of open files is 200")) << r.err;
  EXPECT_FALSE(contains(r.err, "creation fails")) << r.err;
  EXPECT_TRUE(recorded_runs().empty());
  EXPECT_EQ("",
            BtrfsFixture::sh("ls -A " QV_INSTALL_ROOT "/var/quarvel-modules"));

  // A lone resource needs no descriptor beyond what the run needs anyway
  // (the sanitizer build's runtime needs a few of its own).
  const Result lone = qv_test::run_program(
      kPrlimit, {QV_SANITIZED_BUILD ? "--nofile=32:32" : "--nofile=24:24",
                 qv_test::program_path(), "-1", "-b", data_ + "/r00001", "-d",
                 work_, "-n", "lone", "-m", "media", "-T", "7"});
  EXPECT_EQ(0, lone.exit_code) << lone.err;
}

// A backup's file listing is only passed on, so it may have any length:
// one longer than the 64 MiB a parsed answer may have failed a good backup
// (exit 6 after the record was stored and its file lines printed), and was
// written whole as one Error (318,380 lines on standard error, a 72 MB log
// against its 1 MB limit, a peak of 431 MB).  350,000 files of 200-byte
// names (a 71 MB listing): exit 0, every file between the listing's start
// and end lines, the run's peak within the README's 64 MiB, the log small.
class LongListingTest : public qv_test::ArchiverRunTest {};

TEST_F(LongListingTest, AListingOfAnyLengthIsPassedOnWhole) {
  BtrfsFixture fs("long listing", "2G");
  const std::string sv = fs.mount(fs.dir() + "/top") + "/sv";
  fs.subvolume(sv);
  const std::string work = fs.dir() + "/work";
  constexpr int kFiles = 350000;
  {
    const int folder = ::open(sv.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    for (int i = 0; i < kFiles; ++i) {
      char number[16];
      std::snprintf(number, sizeof number, "%07d", i);
      const std::string name = std::string(number) + std::string(193, 'n');
      const int fd = ::openat(folder, name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << name;
      ::close(fd);
    }
    ::close(folder);
  }
  // The stand-in's own packing (tar) needs far more than the bound: only
  // the program's own peak is judged.
  const Result r =
      qv_test::run_program(qv_test::program_path(),
                           {"-1", "-b", sv, "-d", work, "-n", "long", "-m",
                            "media", "-T", "7", "-e", "file_list:t"},
                           {}, "", true);
  EXPECT_EQ(0, r.exit_code) << r.err.substr(0, 4000);
  const std::string start = "\nFILE LISTING START:\n";
  const std::string end = "\nFILE LISTING END\n";
  const std::size_t from = r.out.find(start);
  const std::size_t to = r.out.rfind(end);
  ASSERT_NE(std::string::npos, from) << r.out.substr(0, 4000);
  ASSERT_NE(std::string::npos, to);
  ASSERT_LT(from, to);
  const std::string listing =
      r.out.substr(from + start.size(), to + 1 - from - start.size());
  EXPECT_GT(listing.size(), qv_utils_common::kCommandOutputLimit + (4u << 20));
  std::size_t files = 0;
  std::size_t at = 0;
  for (std::size_t line_end;
       (line_end = listing.find('\n', at)) != std::string::npos;
       at = line_end + 1) {
    const std::string line = listing.substr(at, line_end - at);
    if (line.size() == 3 + 200 && line.compare(0, 3, "sv/") == 0 &&
        line.find_first_not_of('n', 10) == std::string::npos)
      ++files;
  }
  EXPECT_EQ(static_cast<std::size_t>(kFiles), files);
  EXPECT_GE(r.peak_kib, 0);
  EXPECT_LE(r.peak_kib, qv_test::kReaderPeakBoundKib);
  // The listing goes to standard output only; the log keeps its 1 MB.
  EXPECT_LT(r.err.size(), 64u << 10) << r.err.substr(0, 4000);
  EXPECT_LT(qv_test::read_file(qv_test::log_file()).size(), 1u << 20);
}

}  // namespace
