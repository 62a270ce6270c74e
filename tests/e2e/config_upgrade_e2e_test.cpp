// Operation 2, "-u old:new:update": the merged file written over the new
// configuration, its records and exit codes, and failures that keep the file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_paths.h"
#include "support/e2e_support.h"

namespace {

using qv_test::read_file;
using qv_test::run_module;
using qv_test::without_timestamps;
using qv_test::write_file;

const std::string kDir = QV_INSTALL_ROOT "/upgrade";
const std::string kOld = kDir + "/old.cfg";
const std::string kNew = kDir + "/new.cfg";
const std::string kUpdate = kDir + "/update.cfg";

std::string info(const std::string& text) { return "[T] Info: " + text + "\n"; }
std::string warning(const std::string& text) {
  return "[T] \033[1;33mWarning: " + text + " \033[0m\n";
}
std::string error(const std::string& text) {
  return "[T] \033[1;31mError: " + text + " \033[0m\n";
}
std::string mandatory(const std::string& name) {
  return warning("Variable '" + name +
                 "' is mandatory and has no value. Module cannot be used");
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

class ConfigUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qv_test::in_sandbox()) << "run through scripts/sandbox.sh";
    qv_test::reset_install_root();
    std::filesystem::remove_all(kDir);
    std::filesystem::create_directories(kDir);
    // A complete logger configuration: no warnings of its own on stderr.
    write_file(quarvel::path::kLoggerConfig,
               "log_level Info\nlog_file_max_size 1\nlog_file_max_rotate 10\n");
  }
};

TEST_F(ConfigUpgradeTest, MergesTheThreeFiles) {
  struct Case {
    const char* name;
    const char* old_text;  // null: no such file
    const char* new_text;
    const char* update_text;
    std::string list;
    std::string merged;
    std::string out;
  };
  const std::string full_list = kOld + ":" + kNew + ":" + kUpdate;
  const std::string bare_list = ":" + kNew + ":";
  const Case kCases[] = {
      {"update wins, old stays, dropped options go",
       "host example\nport 81\nremoved yes\n#old comment\n",
       "# Module settings\nhost localhost\nport 80\nuser\n# tail note\n"
       "port 8080\nlevel 3\n",
       "port 9000\nextra 1\n", full_list,
       "# Description variables\n# Module settings\n#host localhost\n"
       "#port 8080\n#user \n# tail note\n#level 3\n#\n# Variables value\n"
       "host example\nport 9000\nuser \nlevel \n",
       info("UpgradeConfig options.configs_list: " + full_list) +
           mandatory("user") + mandatory("level") +
           info("The module is installed")},
      {"no old and no update file", nullptr, "a 1\n\tb  2 # two\n", nullptr,
       bare_list,
       "# Description variables\n#a 1\n#b 2 # two\n#\n# Variables value\n"
       "a \nb \n",
       info("UpgradeConfig options.configs_list: " + bare_list) +
           warning("Can't open file ''") +
           warning("Old configuration file doesn't exists. Will use only new "
                   "configuration file.") +
           warning("Can't open file ''") +
           warning("Update configuration file doesn't exists") +
           mandatory("a") + mandatory("b") + info("The module is installed")},
      {"old file named but missing", nullptr, "a 1\n", "a 2\n", full_list,
       "# Description variables\n#a 1\n#\n# Variables value\na 2\n",
       info("UpgradeConfig options.configs_list: " + full_list) +
           warning("Can't open file '" + kOld + "'") +
           warning("Old configuration file " + kOld +
                   " doesn't exists. Will use only new configuration file.") +
           info("The module is installed")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(kOld);
    std::filesystem::remove(kUpdate);
    if (c.old_text) write_file(kOld, c.old_text);
    if (c.update_text) write_file(kUpdate, c.update_text);
    write_file(kNew, c.new_text);
    ASSERT_EQ(0, ::chmod(kNew.c_str(), 0640));

    qv_test::Result r = run_module({"-u", c.list});
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ(c.merged, read_file(kNew));
    EXPECT_EQ(c.out, without_timestamps(r.out));
    EXPECT_EQ("", r.err);
    struct stat st {};
    ASSERT_EQ(0, ::stat(kNew.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
  }
}

TEST_F(ConfigUpgradeTest, RefusedListsEndWithOne) {
  struct Case {
    std::string list;
    std::string err;
  };
  const std::string missing = kDir + "/missing.cfg";
  const Case kCases[] = {
      {kOld + ":" + kNew, error("Incorrect configuration file format")},
      {kOld + ":" + kNew + ":" + kUpdate + ":",
       error("Incorrect configuration file format")},
      {":" + missing + ":",
       error("Can't open file '" + missing + "'") +
           error("New configuration file " + missing +
                 " doesn't exists. Merge configuration files impossible.")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.list);
    qv_test::Result r = run_module({"-u", c.list});
    EXPECT_EQ(1, r.exit_code);
    EXPECT_EQ(c.err, without_timestamps(r.err));
    EXPECT_FALSE(qv_test::lexists(missing));
  }
}

// A save that cannot complete must leave the new configuration as it was and
// no temporary file behind.
TEST_F(ConfigUpgradeTest, FailedSaveKeepsTheFile) {
  struct Case {
    const char* name;
    std::string dir;
    std::string setup;  // shell commands run before the upgrade
    std::string reason;
  };
  const std::string tiny = kDir + "/tiny";
  const Case kCases[] = {
      {"read-only file", kDir,
       "mount --bind " + kNew + " " + kNew + " && mount -o remount,ro,bind " +
           kNew + " " + kNew,
       "Can't write '" + kNew + "': Read-only file system"},
      {"full file system", tiny,
       "mkdir -p " + tiny + " && mount -t tmpfs -o size=16k qv-tiny " + tiny +
           " && cp " + kNew + " " + tiny +
           "/new.cfg && "
           "(dd if=/dev/zero of=" +
           tiny + "/fill bs=1k 2>/dev/null || true)",
       "No space left on device"},
  };
  const std::string original = "# settings\nkey value\n";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(kNew, original);
    ASSERT_EQ(0, std::system(c.setup.c_str()));
    const std::string target = c.dir + "/new.cfg";
    const auto before = names_in(c.dir);

    qv_test::Result r = run_module({"-u", ":" + target + ":"});
    EXPECT_EQ(1, r.exit_code);
    EXPECT_EQ(original, read_file(target));
    EXPECT_EQ(before, names_in(c.dir));
    const std::string err = without_timestamps(r.err);
    EXPECT_EQ(0u, err.find(error("Can't save '" + target + "'"))) << err;
    EXPECT_NE(std::string::npos, err.find(c.reason)) << err;
    EXPECT_EQ(std::string::npos, r.out.find("The module is installed"));
    EXPECT_EQ(0, std::system(("umount " + target + " 2>/dev/null; umount " +
                              tiny + " 2>/dev/null; true")
                                 .c_str()));
  }
}

// The merge used to read the new file, and save over it, while another
// editor held it: that editor's change was lost.
TEST_F(ConfigUpgradeTest, WaitsForAnotherEditorsLock) {
  write_file(kNew, "# settings\nkey old\n");
  const int held = ::open(kNew.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(0, ::flock(held, LOCK_EX));
  qv_test::Result r;
  std::thread upgrade([&] { r = run_module({"-u", ":" + kNew + ":"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  write_file(kNew, "# settings\nkey theirs\n");  // the other editor's save
  ::close(held);
  upgrade.join();
  EXPECT_EQ(0, r.exit_code) << r.err;
  // The merge of what the other editor saved.
  const std::string merged = read_file(kNew);
  EXPECT_NE(std::string::npos, merged.find("theirs")) << merged;
  EXPECT_EQ(std::string::npos, merged.find("old")) << merged;
}

}  // namespace
