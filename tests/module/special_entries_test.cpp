// The backup of extra list entries in "--add" mode (append_some_special):
// the list file it writes, the two command lines it runs against the stand-in
// archiving tool, and the failures before and after the tool runs.
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/qv_paths.h"
#include "support/archiver_args.h"
#include "support/capture_output.h"
#include "support/e2e_runs.h"
#include "support/e2e_support.h"
#include "support/log_text.h"
#include "support/test_module.h"

namespace fs = boost::filesystem;
using qv_test::read_file;
using qv_test::TestModule;
using qv_test::write_file;

namespace {

// Every path sits under the install root, which is why SetUp insists on the sandbox before
// anything is written there.
const std::string kDir = QV_INSTALL_ROOT "/var/w";
const std::string kList = kDir + "/special.list";
// The doubled slash is deliberate: the command line is expected to quote this spelling, while the
// tool's record of the file it opened has one slash.
const std::string kSecret = QV_INSTALL_ROOT "/var/tasks//task_secret_17";
const std::string kMeta = kDir + "/extra.snap_dir/extra.meta";
constexpr char kSignature[] = "bool QvModuleUniversal::append_some_special()";

// The working folder and the arguments of one recorded run.
std::string field(const std::vector<std::string>& run, const char* prefix) {
  // rfind(prefix, 0) == 0 is a starts-with test, so the first line opening with the prefix wins;
  // an absent prefix yields "".
  for (const std::string& line : run)
    if (line.rfind(prefix, 0) == 0)
      return line.substr(std::string(prefix).size());
  return "";
}
// Keeps the order of the recorded "arg " lines, so the comparison below checks argument order as
// well as content.
std::vector<std::string> args_of(const std::vector<std::string>& run) {
  std::vector<std::string> args;
  for (const std::string& line : run)
    if (line.rfind("arg ", 0) == 0) args.push_back(line.substr(4));
  return args;
}

// Splitting on whitespace drops doubled blanks, so "-2  -b" in an expected command compares equal
// to the tool's separate arguments.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> result;
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

class SpecialEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qv_test::in_sandbox()) << "run through scripts/sandbox.sh";
    // Each run appends to the runs record; clearing it lets a case count only its own tool runs.
    fs::remove(qv_test::kRuns);
    // An earlier case of the same process may have written the list file.
    fs::remove(kList);
    fs::create_directories(kDir);
    write_file(kSecret, "secret\n");
    write_file(kDir + "/key", "key\n");
    module_.options_.tmp_operation_directory = kDir;
    module_.options_.archive_name = "extra";
    module_.options_.task_id = "17";
    module_.options_.media_server = "ms1";
    module_.options_.resource_list_file = kList;
    // Given b before a, yet the list file is expected in key order: "/data/a" first.
    module_.special_entries = {{"/data/b", "b"}, {"/data/a", "a"}};
  }

  // Runs append_some_special with its records captured into log_.
  bool run() {
    qv_test::CaptureOutput capture;
    const bool result = module_.append_some_special();
    log_ = capture.out.text() + capture.err.text();
    return result;
  }

  TestModule module_;
  std::string log_;
};

// Both forms of the command, with and without the optional switches; the
// stand-in checks the line and then refuses "--add", so every run fails with
// the tool's own words in the result record.
TEST_F(SpecialEntries, RunsEachCommandFormAndReportsTheToolsRefusal) {
  struct Case {
    const char* name;
    bool autonomous;
    bool extras;
    std::string command;
  };
  const std::string head = "cd '" + kDir + "' && /opt/quarvel/bin/qvfd -a sha2";
  const Case kCases[] = {
      {"client's media server", false, false,
       head + " -2  -b 16384 -U extra --add " + kList + " -M ms1 -T 17 -s " +
           kSecret + " -m " + kMeta + " -z None"},
      {"autonomous", true, false,
       head + " -2  -b 16384 -u " + kDir + "/extra.qvfd --add " + kList +
           " -z None"},
      {"every optional switch", false, true,
       head + " -5  -b 4096 -U extra --add " + kList + " -M ms1 -T 17 -s " +
           kSecret + " -m " + kMeta + " -g " + kDir +
           "/extra.signature --passin /opt/quarvel/keys/master-key --sign "
           "/opt/quarvel/keys/secret-key.pem -p 4 -C kuznyechik -k " +
           kDir + "/key -z best --memory-threshold 300"},
  };
  // The extras case is last, because the fields it sets are never reset for later cases.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(qv_test::kRuns);
    module_.options_.autonomous = c.autonomous;
    if (c.extras) {
      // With these values the expected command carries -5 and -b 4096 instead of -2 and -b 16384.
      module_.hash_length = 512;
      module_.block_size = 4096;
      module_.options_.make_signature = true;
      module_.options_.parallelism = 4;
      module_.options_.crypto_algorithm = "kuznyechik";
      module_.options_.key_file = kDir + "/key";
      module_.options_.compress = 4;
      module_.options_.memory_threshold = 300;
    }

    // The tool refuses "--add", so the run fails even though the list file and the command line
    // were correct.
    EXPECT_FALSE(run());
    EXPECT_EQ("QVFD file list:\n   /data/a : a\n   /data/b : b\n",
              read_file(kList));
    EXPECT_TRUE(qv_test::contains(log_, std::string("Info: ") + kSignature +
                                            ": Execute command:" + c.command +
                                            "\n"))
        << log_;
    // Error records fold runs of blanks into one.
    std::string folded = c.command;
    // Erases one blank from the first double blank and searches again, so a run of three blanks
    // shrinks to one after two passes.
    for (std::size_t at; (at = folded.find("  ")) != std::string::npos;)
      folded.erase(at, 1);
    EXPECT_TRUE(
        qv_test::contains(log_, "Error: base_backup command: " + folded))
        << log_;
    EXPECT_TRUE(qv_test::contains(
        log_,
        "Error: base_backup command result: qvfd: error: adding entries to "
        "an archive is not supported by this stand-in"))
        << log_;

    const auto runs = qv_test::recorded_runs();
    // Exactly one tool run: the refusal is not retried.
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ(kDir, field(runs[0], "cwd "));
    // The tool reads the task secret the run checked: the stand-in records
    // the file that descriptor leads to.
    std::vector<std::string> all = words(c.command);
    for (std::string& word : all)
      if (word == kSecret) word = QV_INSTALL_ROOT "/var/tasks/task_secret_17";
    EXPECT_EQ(std::vector<std::string>(all.begin() + 4, all.end()),
              args_of(runs[0]));
  }
}

// Both key checks fire only because crypto_algorithm is set; an empty and a missing key file each
// stop the run before any command is built.
TEST_F(SpecialEntries, KeyFileFaultsStopBeforeTheToolRuns) {
  struct Case {
    std::string key;
    std::string error;
  };
  const Case kCases[] = {
      {"", "Error: you must define key file"},
      {kDir + "/no-such.key",
       "Error: there is no key file: " + kDir + "/no-such.key"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    module_.options_.crypto_algorithm = "kuznyechik";
    module_.options_.key_file = c.key;
    EXPECT_FALSE(run());
    EXPECT_TRUE(qv_test::contains(log_, c.error)) << log_;
    // No "Execute command:" record and no runs file together prove the tool was never started.
    EXPECT_FALSE(qv_test::contains(log_, "Execute command:")) << log_;
    EXPECT_FALSE(fs::exists(qv_test::kRuns));
  }
}

TEST_F(SpecialEntries, NothingToAddOrNoListFile) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> entries;
    std::string list_file;
    bool result;
  };
  // With no entries the call succeeds without writing a list; a list name that is empty, or inside
  // a missing folder, makes it fail.
  const Case kCases[] = {
      {"no entries", {}, kList, true},
      {"no list file named", {{"/data/a", "a"}}, "", false},
      {"list file cannot be made",
       {{"/data/a", "a"}},
       kDir + "/no/list",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    module_.special_entries = c.entries;
    module_.options_.resource_list_file = c.list_file;
    EXPECT_EQ(c.result, run()) << log_;
    // SetUp removed kList, and none of these cases writes it, so it must still be absent, whatever
    // the result.
    EXPECT_FALSE(fs::exists(kList));
    EXPECT_FALSE(fs::exists(qv_test::kRuns));
  }
}

}  // namespace
