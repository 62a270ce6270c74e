// The common part of the archiver's backup command line, piece by piece, and
// the small helpers beside it.  No archiver runs here (the full command is
// checked against the stand-in in the sandboxed tests).
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_output.h"
#include "support/plain_lines.h"
#include "support/test_module.h"

namespace {

// The fixed start of each expected command, up to the list file; the text after "-a sha2" is
// compared exactly, including both blanks after "-2".
constexpr char kHead[] =
    "cd / && /opt/quarvel/bin/qvfd -a sha2 -2  -b 16384 -c ";
// The -x list always carries the two key paths; restriction paths, when enabled, are appended to
// it after commas.
constexpr char kKeys[] =
    " -x /opt/quarvel/keys/master-key,/opt/quarvel/keys/secret-key.pem";

using qv_test::TestModule;

// Each test builds its TestModule from options_, so any change a case needs to the fixture's
// options must happen before the module is constructed.
class BackupCommand : public ::testing::Test {
 protected:
  BackupCommand() {
    // A list file that exists and is a regular file is what makes the command name it after "-c";
    // the refusal cases below replace it with a missing path or with a directory.
    qv_test::write_file(list_, "QVFD file list:\n   /data : data\n");
    options_.resource = "/data";
    options_.resource_list_file = list_;
    // Only the location is set here; the file itself exists only in tests that write it.
    options_.restriction_list_location = dir_ / "restriction.list";
  }
  std::string list() const { return list_; }

  // dir_ must stay declared before list_, because list_ is initialised from dir_ and members are
  // initialised in declaration order.
  qv_test::TempDir dir_;
  std::string list_ = dir_ / "qvfd.list";
  QvModuleOptions options_;
};

TEST_F(BackupCommand, CommonPartForOptionCombinations) {
  struct Case {
    const char* name;
    // A plain function pointer: the lambdas capture nothing, so each converts to one.
    void (*set)(TestModule&);
    std::string tail;  // what follows the list file
  };
  // Default compression appears as " -z None" at the very end; cases that move or remove it spell
  // out their whole tail.
  const std::string z = " -z None";
  const Case kCases[] = {
      {"defaults", [](TestModule&) {}, kKeys + z},
      {"hash length 512", [](TestModule& m) { m.hash_length = 512; }, "*5"},
      {"parallelism 0", [](TestModule& m) { m.options_.parallelism = 0; },
       " -p 0" + (kKeys + z)},
      {"parallelism 4", [](TestModule& m) { m.options_.parallelism = 4; },
       " -p 4" + (kKeys + z)},
      {"pass-through flags in their fixed order",
       [](TestModule& m) {
         // The flags are inserted out of order and one unknown name is included: only known flags
         // are passed, in the runner's own order (worker_parallelism before
         // enable_flexible_dedup), and "not_a_flag" is dropped.
         m.qvfd_flags["enable_flexible_dedup"] = "t";
         m.qvfd_flags["not_a_flag"] = "x";
         m.qvfd_flags["worker_parallelism"] = "4";
       },
       " -e worker_parallelism:4,enable_flexible_dedup:t" + (kKeys + z)},
      {"restrictions without their file",
       [](TestModule& m) { m.options_.local_restrictions = true; },
       kKeys + ("," + z)},
      {"numeric owner", [](TestModule& m) { m.numeric_owner = true; },
       kKeys + (" --numeric-owner" + z)},
      {"incremental with the unpacked meta",
       [](TestModule& m) {
         // Type 2 and type 3 both pass the unpacked meta file with -S; type 2 with
         // incremental_without_reference set passes no -S at all.
         m.options_.backup_type = 2;
         m.options_.unpacked_meta_file = "/w/ref.snap_dir/ref.meta";
       },
       kKeys + (" -S /w/ref.snap_dir/ref.meta" + z)},
      {"incremental without reference",
       [](TestModule& m) {
         m.options_.backup_type = 2;
         m.incremental_without_reference = true;
       },
       kKeys + z},
      {"differential",
       [](TestModule& m) {
         m.options_.backup_type = 3;
         m.options_.unpacked_meta_file = "/w/f.meta";
       },
       kKeys + (" -S /w/f.meta" + z)},
      {"no compression", [](TestModule& m) { m.options_.compress = 0; }, kKeys},
      {"fast", [](TestModule& m) { m.options_.compress = 2; },
       kKeys + std::string(" -z fast")},
      {"optimal", [](TestModule& m) { m.options_.compress = 3; },
       kKeys + std::string(" -z optimal")},
      {"best", [](TestModule& m) { m.options_.compress = 4; },
       kKeys + std::string(" -z best")},
      {"memory threshold",
       [](TestModule& m) { m.options_.memory_threshold = 512; },
       kKeys + (z + " --memory-threshold 512")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestModule module(options_);
    c.set(module);
    // Starting from "old" shows that make_backup_cmd_common replaces the text in cmd rather than
    // appending to it.
    std::string cmd = "old";
    qv_test::CaptureOutput capture;
    ASSERT_TRUE(module.make_backup_cmd_common(cmd));
    // "*5" marks the one case whose change lies in the head (the "-2" becomes "-5" for a 512 hash
    // length), so the comparison uses its own head instead of kHead.
    if (c.tail == "*5")
      EXPECT_EQ("cd / && /opt/quarvel/bin/qvfd -a sha2 -5  -b 16384 -c " +
                    list() + kKeys + z,
                cmd);
    else
      EXPECT_EQ(kHead + list() + c.tail, cmd);
  }
}

TEST_F(BackupCommand, RestrictionLinesContinueTheExclusionList) {
  // Four lines give four entries: the CR LF ending is stripped to "/data/a", the empty line
  // becomes an empty entry (",,"), and paths containing a blank or a quote are single-quoted, a
  // quote inside written as '\''.
  qv_test::write_file(dir_ / "restriction.list",
                      "/data/a\r\n\n/data/with blank\n/data/it's\n");
  TestModule module(options_);
  module.options_.local_restrictions = true;
  std::string cmd;
  ASSERT_TRUE(module.make_backup_cmd_common(cmd));
  EXPECT_EQ(kHead + list() + kKeys +
                ",/data/a,,'/data/with blank','/data/it'\\''s' -z None",
            cmd);
}

TEST_F(BackupCommand, SourceIsTheListFileTheResourceOrTheWorkingDirectory) {
  // With no list file, the source falls back to the resource itself.
  options_.resource_list_file.clear();
  {
    // A directory resource is written as "." in the command.
    options_.resource = dir_.path();
    TestModule module(options_);
    std::string cmd;
    ASSERT_TRUE(module.make_backup_cmd_common(cmd));
    EXPECT_EQ(kHead + std::string(". ") + kKeys + " -z None", cmd);
  }
  {
    // A resource that is not a directory appears as its path, single-quoted here because of the
    // blank.
    options_.resource = "/dev/sdz 1";
    TestModule module(options_);
    std::string cmd;
    ASSERT_TRUE(module.make_backup_cmd_common(cmd));
    EXPECT_EQ(kHead + std::string("'/dev/sdz 1'") + kKeys + " -z None", cmd);
  }
}

TEST_F(BackupCommand, RefusesWhatCannotMakeABackup) {
  struct Case {
    const char* name;
    // The temporary directory is passed in, since the cases need paths under it and cannot
    // capture.
    void (*set)(TestModule&, const std::string& dir);
    const char* error;
  };
  const Case kCases[] = {
      {"list file missing",
       [](TestModule& m, const std::string& d) {
         m.options_.resource_list_file = d + "/none";
       },
       ": resource list file doesn't exist: "},
      {"list file a directory",
       [](TestModule& m, const std::string& d) {
         m.options_.resource_list_file = d;
       },
       ": resource list file is not a regular file: "},
      {"incremental without unpacked meta",
       [](TestModule& m, const std::string&) { m.options_.backup_type = 2; },
       ": you must define reference snapshot name (-s option)"},
      {"differential without unpacked meta",
       [](TestModule& m, const std::string&) { m.options_.backup_type = 3; },
       ": you must define reference snapshot name (-s option)"},
      {"unknown type",
       [](TestModule& m, const std::string&) { m.options_.backup_type = 4; },
       ": wrong backup type: 4"},
      // A comma split a path of the -x list in two, and the archiver left
      // out a folder nobody excluded ("<resource>/dir" of "<resource>/dir,/t").
      {"work folder with a comma inside the resource",
       [](TestModule& m, const std::string& d) {
         m.options_.resource = d;
         // The work folder lies inside the resource and its path contains a comma, so placing it
         // in the comma-separated -x list would split it in two; the expected error matches only
         // the start of the path, because the rest depends on the temporary directory.
         m.options_.tmp_operation_directory = d + "/dir,/t";
         m.options_.archive_name = "n";
       },
       ": the path \"/tmp/"},
      {"restriction with a comma",
       [](TestModule& m, const std::string& d) {
         qv_test::write_file(d + "/restriction.list", "/data/x\n/data/a,b\n");
         m.options_.local_restrictions = true;
       },
       ": the path \"/data/a,b\" holds a comma, which the archiver's "
       "exclusion list cannot carry; the backup is refused"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestModule module(options_);
    c.set(module, dir_.path());
    std::string cmd;
    qv_test::CaptureOutput capture;
    EXPECT_FALSE(module.make_backup_cmd_common(cmd));
    const std::string log = capture.out.text() + capture.err.text();
    // The expected text includes the method signature exactly as the log prints it, so a change to
    // the method's name or parameter type changes every expected message.
    EXPECT_NE(std::string::npos,
              log.find(std::string("Error: bool QvModuleUniversal::"
                                   "make_backup_cmd_common(std::__cxx11::"
                                   "string&)") +
                       c.error))
        << log;
  }
}

TEST(BackupCommandHelpers, CompressionWordsAndTaskSecretPath) {
  EXPECT_EQ("None", QvModuleUniversal::compress_mode_str(1));
  EXPECT_EQ("fast", QvModuleUniversal::compress_mode_str(2));
  EXPECT_EQ("optimal", QvModuleUniversal::compress_mode_str(3));
  EXPECT_EQ("best", QvModuleUniversal::compress_mode_str(4));
  // An unknown mode number returns a message text rather than failing.
  EXPECT_EQ("Wrong or deprecated compression type: 7",
            QvModuleUniversal::compress_mode_str(7));

  QvModuleOptions options;
  options.task_id = "17";
  TestModule module(options);
  EXPECT_EQ("/opt/quarvel/var/tasks//task_secret_17", module.get_task_secret());
  module.options_.task_id.clear();
  qv_test::CaptureOutput capture;
  // An empty task id still yields a path, ending with an empty suffix, and logs an error.
  EXPECT_EQ("/opt/quarvel/var/tasks//task_secret_", module.get_task_secret());
  EXPECT_NE(std::string::npos,
            capture.out.text().find("Error: Task ID is empty"));
}

// ssh would read a host or user beginning with "-" as an option (a proxy
// command, say): such a remote backup is refused before ssh is started.
TEST(BackupCommandHelpers, RemoteHostOrUserLookingLikeAnOptionIsRefused) {
  // Each case puts an option-like value in exactly one of host and user, so each field is checked
  // on its own.
  const std::pair<const char*, const char*> kCases[] = {
      {"-oProxyCommand=touch /tmp/qv-remote-option-test", "root"},
      {"elsewhere", "-oProxyCommand=touch /tmp/qv-remote-option-test"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.first + std::string(" ") + c.second);
    QvModuleOptions options;
    options.remote_backup_host = c.first;
    options.remote_backup_user = c.second;
    TestModule module(options);
    qv_test::CaptureOutput capture;
    EXPECT_FALSE(module.make_backup());
    EXPECT_FALSE(module.backup_succeeded);
    const std::string out = capture.out.text() + capture.err.text();
    // The refusal is logged by make_backup_remotely, which make_backup reaches when a remote host
    // is set.
    EXPECT_NE(std::string::npos,
              out.find("Error: bool QvModuleUniversal::make_backup_remotely(): "
                       "invalid remote host"))
        << out;
    // The marker file's absence shows that the proxy command was never run.
    EXPECT_FALSE(boost::filesystem::exists("/tmp/qv-remote-option-test"));
  }
}

}  // namespace
