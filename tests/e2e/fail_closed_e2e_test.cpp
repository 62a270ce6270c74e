// The built program with inputs it can't trust or can't read, on a real
// BTRFS subvolume through the stand-in: a restriction list that can't be
// read refuses the backup, a storage record the parser refuses ends the run
// without showing its secrets, a task secret or key file another user can
// read is named and one another user can change is refused, and each
// refusal names its true cause.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_quoting.h"
#include "support/backup_run_fixture.h"
#include "support/btrfs_fixture.h"
#include "support/e2e_runs.h"
#include "support/e2e_support.h"
#include "support/storage_file.h"

namespace {

using qv_test::BtrfsFixture;
using qv_test::contains;
using qv_test::Result;

const char kRestrictions[] =
    QV_INSTALL_ROOT "/etc/quarvel_restriction.list.btrfs";
const char kSecret[] = QV_INSTALL_ROOT "/var/tasks//task_secret_7";

std::string sh(const std::string& cmd) { return BtrfsFixture::sh(cmd); }
std::string q(const std::string& v) { return quarvel::shell_quoted(v); }

// "0644".
std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

class FailClosedE2e : public qv_test::BackupRunTest {
 protected:
  FailClosedE2e() : BackupRunTest("fail closed") {}
  void SetUp() override {
    BackupRunTest::SetUp();
    if (HasFatalFailure()) return;
    qv_test::install_logger_config();
    list_ = fs_.dir() + "/resources.json";
    qv_test::write_file(list_, "[{\"path\": \"" + data_ + "\"}]");
  }
  // Everything a user could read of the run: its streams and its log.
  static std::string seen(const Result& r) {
    return r.out + r.err + qv_test::read_file(qv_test::log_file());
  }
  std::string list_;
};

// A list that existed but could not be read counted as empty, and a
// dangling link at its path as no list at all: the restricted resource was
// backed up, exit 0.  Only no entry at the path means no restriction.
TEST_F(FailClosedE2e, RestrictionListThatCantBeReadRefusesTheBackup) {
  const std::string gone = QV_INSTALL_ROOT "/etc/gone";
  struct Case {
    const char* title;
    std::function<void()> lay;  // what stands at the list's path
    const char* operation;      // -b, -B or -A
    int code;
    std::string cause;  // follows "unable to open " + the list + ": "
  };
  const auto nothing = [] {};
  const auto dangling = [&] {
    ASSERT_EQ(0, ::symlink(gone.c_str(), kRestrictions));
  };
  const auto folder = [] { ASSERT_EQ(0, ::mkdir(kRestrictions, 0755)); };
  const auto fifo = [] { ASSERT_EQ(0, ::mkfifo(kRestrictions, 0644)); };
  const std::string dangling_cause =
      "a symbolic link (owner uid 0), which an input is never read through";
  const std::vector<Case> kCases = {
      {"no list, -b", nothing, "-b", 0, ""},
      {"no list, -B", nothing, "-B", 0, ""},
      {"a dangling link, -b", dangling, "-b", 11, dangling_cause},
      {"a dangling link, -B", dangling, "-B", 11, dangling_cause},
      {"a dangling link, -A", dangling, "-A", 11, dangling_cause},
      {"a folder, -b", folder, "-b", 11, "a directory"},
      {"a FIFO, -B", fifo, "-B", 11, "a FIFO"},
  };
  int round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    sh("rm -rf " + q(kRestrictions));
    c.lay();
    const std::string name = "restricted" + std::to_string(round++);
    const std::string what = std::string(c.operation) == "-B" ? list_ : data_;
    const std::size_t runs = qv_test::recorded_runs().size();
    const Result r =
        qv_test::run_module({"-1", "-j", c.operation, what, "-d", work_, "-n",
                             name, "-m", "media", "-T", "7"});
    EXPECT_EQ(c.code, r.exit_code) << r.out << r.err;
    if (c.code == 0) {
      EXPECT_EQ(runs + 1, qv_test::recorded_runs().size());
      continue;
    }
    EXPECT_TRUE(
        contains(r.err, "read_local_restrictions() const: unable to open " +
                            std::string(kRestrictions) + ": " + c.cause +
                            "; no backup is made while the list can't be "
                            "read"))
        << r.err;
    EXPECT_EQ(runs, qv_test::recorded_runs().size()) << "the archiver ran";
    EXPECT_FALSE(contains(r.out, "MAIN ARCHIVE FILENAME:")) << r.out;
  }
  sh("rm -rf " + q(kRestrictions));
}

// A storage record the parser refused was logged whole (S3 keys included)
// and dropped, and the backup went to the media server with 0.  Now the
// backup and the restore end at start-up, and nothing a user can read holds
// a secret value of the record.
TEST_F(FailClosedE2e, StorageRecordTheParserRefusesEndsTheRunAndShowsNoSecret) {
  const std::string s3 =
      "\"s3\":{\"access_key\":\"AKIA0EXAMPLE1\",\"secret_key\":"
      "\"wJalrEXAMPLEKEY2\",\"session_token\":\"FQoEXAMPLETOKEN3\"}";
  const std::string good = "{\"id\":1,\"method\":{}}\n";
  struct Case {
    const char* title;
    std::string second;  // the record on line 2
  };
  const Case kCases[] = {
      {"string id", "{\"id\":\"2\",\"method\":{" + s3 + "}}"},
      {"fractional id", "{\"id\":2.5,\"method\":{" + s3 + "}}"},
      {"no method", "{\"id\":2," + s3 + ",\"password\":\"PaSsEXAMPLE4\"}"},
      {"JSON syntax error", "{\"id\":2,\"method\":{" + s3 + "}"},
  };
  const std::vector<std::vector<std::string>> kRuns = {
      backup_args("cds"),
      {"-r", "cds", "-d", fs_.dir() + "/restored", "-m", "media", "-T", "7"}};
  for (const Case& c : kCases) {
    for (const std::vector<std::string>& args : kRuns) {
      SCOPED_TRACE(std::string(c.title) + ", " + args[0]);
      qv_test::write_storage_file("7", "secret", good + c.second + "\n");
      sh("rm -f " QV_INSTALL_ROOT "/log/*");
      const Result r = qv_test::run_module(args);
      EXPECT_EQ(14, r.exit_code) << r.out << r.err;
      EXPECT_TRUE(contains(r.err,
                           "load_client_defined_storages(): a storage record "
                           "can't be read (line 2 of " QV_INSTALL_ROOT
                           "/var/tasks/7.client_defined_storages)"))
          << r.err;
      for (const char* secret : {"AKIA0EXAMPLE1", "wJalrEXAMPLEKEY2",
                                 "FQoEXAMPLETOKEN3", "PaSsEXAMPLE4"})
        EXPECT_FALSE(contains(seen(r), secret)) << seen(r);
      EXPECT_TRUE(qv_test::recorded_runs().empty());
    }
  }
}

// A task secret or key file others could read was taken without a word,
// and one others could change was used: the secret of every backup of the
// task, or the key of its archive, in another user's hands.
TEST_F(FailClosedE2e,
       SecretFilesOthersCanReadAreNamedAndOnesTheyCanChangeRefused) {
  const std::string key = fs_.dir() + "/archive.key";
  qv_test::write_private_file(key, "archive key\n");
  struct Case {
    const char* title;
    std::string file;
    uid_t owner;
    mode_t mode;
    std::vector<std::string> args;
    int code;
    std::string level;  // "Warning" or "Error"; empty: nothing said
  };
  const std::vector<std::string> crypt = {"-C", "kuznyechik", "-k", key};
  std::vector<std::string> with_key = backup_args("k");
  with_key.insert(with_key.end(), crypt.begin(), crypt.end());
  std::vector<std::string> restore_with_key = {
      "-r", "k", "-d", fs_.dir() + "/restored", "-m", "media", "-T", "7"};
  restore_with_key.insert(restore_with_key.end(), crypt.begin(), crypt.end());
  const std::vector<std::string> list = {"-1", "-B", list_,   "-d", work_, "-n",
                                         "l",  "-m", "media", "-T", "7"};
  const std::vector<Case> kCases = {
      {"private task secret", kSecret, 0, 0600, backup_args("a"), 0, ""},
      {"task secret others read", kSecret, 0, 0644, backup_args("b"), 0,
       "Warning"},
      {"task secret its group reads", kSecret, 0, 0640, backup_args("c"), 0,
       "Warning"},
      {"task secret its group writes", kSecret, 0, 0620, backup_args("d"), 14,
       "Error"},
      {"task secret others write", kSecret, 0, 0602, backup_args("e"), 14,
       "Error"},
      {"task secret of another user", kSecret, 65534, 0600, backup_args("f"),
       14, "Error"},
      {"task secret others write, -B", kSecret, 0, 0666, list, 14, "Error"},
      {"key file others read", key, 0, 0644, with_key, 0, "Warning"},
      {"key file others write", key, 0, 0666, with_key, 6, "Error"},
      {"key file others write, restore", key, 0, 0666, restore_with_key, 7,
       "Error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    sh("rm -rf " + q(work_) + "/* " + q(fs_.dir() + "/restored"));
    ASSERT_EQ(0, ::chown(c.file.c_str(), c.owner, 0));
    ASSERT_EQ(0, ::chmod(c.file.c_str(), c.mode));
    const Result r = qv_test::run_module(c.args);
    EXPECT_EQ(c.code, r.exit_code) << r.out << r.err;
    const std::string what =
        c.file == key ? "the key file " : "the task secret file ";
    const std::string named = what + quarvel::as_quoted(c.file) +
                              " (owner uid " + std::to_string(c.owner) +
                              ", mode " + octal(c.mode) + ") can be ";
    if (c.level.empty()) {
      EXPECT_FALSE(contains(r.out + r.err, what)) << r.out << r.err;
    } else if (c.level == "Warning") {
      EXPECT_TRUE(contains(r.out, "Warning: ")) << r.out;
      EXPECT_TRUE(contains(r.out, named + "read by other users")) << r.out;
    } else {
      EXPECT_TRUE(contains(r.err, named + "changed by another user; it is "
                                          "not used"))
          << r.err;
    }
    ASSERT_EQ(0, ::chown(c.file.c_str(), 0, 0));
    ASSERT_EQ(0, ::chmod(c.file.c_str(), 0600));
  }
}

// Refusals whose message hid the cause: a FIFO as the task secret said so
// only in a Debug record; an over-long restriction list was first said to
// leave lines out and then refused; "-A R -B 5" blamed the json file "R".
TEST_F(FailClosedE2e, RefusalsNameTheirTrueCause) {
  std::string inside;  // too many lines inside the resource for one argument
  for (int i = 0; i < 4000; ++i)
    inside += data_ + "/excluded-" + std::to_string(i) + "\n";
  std::vector<std::string> restricted = backup_args("long");
  restricted.push_back("-j");
  struct Case {
    const char* title;
    std::function<void()> lay;
    std::vector<std::string> args;
    int code;
    std::string said;
    std::string never;  // empty: nothing to look for
  };
  const std::vector<Case> kCases = {
      {"a FIFO as the task secret",
       [] { sh(std::string("rm -f ") + kSecret + " && mkfifo " + kSecret); },
       backup_args("fifo"), 14,
       std::string(": can't open task secret file: ") + kSecret + ": a FIFO",
       ""},
      {"a folder as the task secret",
       [] { sh(std::string("rm -f ") + kSecret + " && mkdir " + kSecret); },
       backup_args("folder"), 14,
       std::string(": can't open task secret file: ") + kSecret +
           ": a directory",
       ""},
      {"-A R -B 5",
       [] {},
       {"-A", data_, "-B", "5", "-d", work_, "-n", "r", "-m", "media", "-T",
        "7"},
       14,
       "-A and -B can't be given together",
       "can't parse json file"},
      {"-j with an over-long list",
       [&] { qv_test::write_file(kRestrictions, inside); }, restricted, 6,
       "bytes, more than the 131072 bytes the system takes for one argument",
       "restriction lines lie outside"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    c.lay();
    const Result r = qv_test::run_module(c.args);
    EXPECT_EQ(c.code, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, c.said)) << r.err;
    if (!c.never.empty()) {
      EXPECT_FALSE(contains(r.out + r.err, c.never)) << r.out << r.err;
    }
    sh(std::string("rm -rf ") + kSecret + " " + kRestrictions);
    qv_test::write_private_file(kSecret, "secret\n");
  }
}

}  // namespace
