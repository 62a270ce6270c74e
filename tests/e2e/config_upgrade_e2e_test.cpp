// Operation 2, "-u old:new:update": the merged file written over the new
// configuration, its records and exit codes, and failures that keep the file.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_file_replace.h"
#include "common/qv_paths.h"
#include "support/e2e_support.h"

namespace {

using qv_test::names_in;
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

// Reads `file` as another editor does, under its exclusive lock, and keeps
// the lock in `held`.
void read_holding_the_lock(const std::string& file,
                           quarvel::FileReading& held) {
  std::string why;
  quarvel::ReadOptions exclusive;
  exclusive.lock = quarvel::ReadLock::exclusive;
  ASSERT_TRUE(quarvel::read_whole_file(file, held, why, exclusive)) << why;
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
    // Merged again over its own result: the same file (each run used to add
    // the headings and the value lines to the descriptions, 9, 14, 19 lines).
    for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(0, run_module({"-u", c.list}).exit_code);
      EXPECT_EQ(c.merged, read_file(kNew));
    }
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
  quarvel::FileReading held;
  ASSERT_NO_FATAL_FAILURE(read_holding_the_lock(kNew, held));
  std::string why;
  qv_test::Result r;
  std::thread upgrade([&] { r = run_module({"-u", ":" + kNew + ":"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  quarvel::ReplaceOptions how;
  how.expected = &held;
  // The other editor's save.
  ASSERT_TRUE(quarvel::replace_file(kNew, "# settings\nkey theirs\n", how, why))
      << why;
  held = quarvel::FileReading();
  upgrade.join();
  EXPECT_EQ(0, r.exit_code) << r.err;
  // The merge of what the other editor saved.
  const std::string merged = read_file(kNew);
  EXPECT_NE(std::string::npos, merged.find("theirs")) << merged;
  EXPECT_EQ(std::string::npos, merged.find("old")) << merged;
}

// When the lock could not be had, the merge read the file again without it
// and saved over whatever was there, reporting success.
TEST_F(ConfigUpgradeTest, ALockNotHadEndsTheMergeWithNothingWritten) {
  write_file(kNew, "# settings\nkey old\n");
  quarvel::FileReading held;
  ASSERT_NO_FATAL_FAILURE(read_holding_the_lock(kNew, held));
  const auto before = names_in(kDir);
  const qv_test::Result r = run_module({"-u", ":" + kNew + ":"});
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ("# settings\nkey old\n", read_file(kNew));
  EXPECT_EQ(before, names_in(kDir));
  const std::string err = without_timestamps(r.err);
  EXPECT_NE(std::string::npos,
            err.find(error("New configuration file " + kNew +
                           " can't be merged: Can't lock '" + kNew +
                           "': another process held it for 20 s; nothing is "
                           "written")))
      << err;
  EXPECT_EQ(std::string::npos, r.out.find("The module is installed"));
}

// An ordinary user who could read the new file (0644) held its lock: both
// runs waited 20 s, then one saved over the other's merge and both ended 0.
TEST_F(ConfigUpgradeTest, AnotherUsersLocksNeitherHoldNorLoseAMerge) {
  ASSERT_EQ(0, ::chmod(kDir.c_str(), 0755));
  write_file(kNew, "# settings\nfirst 0\nsecond 0\n");
  ASSERT_EQ(0, ::chmod(kNew.c_str(), 0644));
  const std::string update_one = kDir + "/one.cfg";
  const std::string update_two = kDir + "/two.cfg";
  write_file(update_one, "first from-run-one\n");
  write_file(update_two, "second from-run-two\n");
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int file = ::open(kNew.c_str(), O_RDONLY);
    const int dir = ::open(kDir.c_str(), O_RDONLY | O_DIRECTORY);
    struct flock range {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    const int second = ::open(kNew.c_str(), O_RDONLY);
    if (file < 0 || dir < 0 || second < 0 ||
        ::flock(file, LOCK_EX | LOCK_NB) != 0 ||
        ::flock(dir, LOCK_EX | LOCK_NB) != 0 ||
        ::fcntl(second, F_SETLK, &range) != 0) {
      ::_exit(3);
    }
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(1, ::read(ready[0], &byte, 1));
  ::close(ready[0]);
  qv_test::Result one;
  qv_test::Result two;
  std::thread first([&] {
    one = run_module({"-u", ":" + kNew + ":" + update_one});
  });
  std::thread second([&] {
    two = run_module({"-u", ":" + kNew + ":" + update_two});
  });
  first.join();
  second.join();
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // Both merges saved, one after the other, and the file is the whole merge
  // of the one that saved last (a merge over an earlier merge's file gives
  // what a merge over the new file gives).
  EXPECT_EQ(0, one.exit_code) << one.err;
  EXPECT_EQ(0, two.exit_code) << two.err;
  const std::string described =
      "# Description variables\n# settings\n#first 0\n#second 0\n#\n"
      "# Variables value\n";
  const std::string merged = read_file(kNew);
  EXPECT_TRUE(merged == described + "first from-run-one\nsecond \n" ||
              merged == described + "first \nsecond from-run-two\n")
      << merged;
}

// The old and the update file used to be read through any link, so a user
// could have a root-only file's values written into the new file (0644); a
// link at the new file's name had root rewrite the file it points at.
TEST_F(ConfigUpgradeTest, ConfigFilesAreNotReadThroughAnotherUsersLink) {
  enum class Role { old_file, update_file, new_file };
  struct Case {
    const char* name;
    uid_t link_owner;
    Role role;
    bool folder_link;  // the link stands for the folder, not the file
    bool followed;
  };
  const Case kCases[] = {
      {"old file: another user's link", 65534, Role::old_file, false, false},
      {"update file: another user's link", 65534, Role::update_file, false,
       false},
      {"old file through another user's folder link", 65534, Role::old_file,
       true, false},
      {"old file: root's own link", 0, Role::old_file, false, true},
      {"new file: another user's link", 65534, Role::new_file, false, false},
  };
  const std::string secret_dir = kDir + "/root-only";
  std::filesystem::create_directories(secret_dir);
  ASSERT_EQ(0, ::chmod(secret_dir.c_str(), 0700));
  const std::string secret = secret_dir + "/values.cfg";
  write_file(secret, "key root-only-value\n");
  ASSERT_EQ(0, ::chmod(secret.c_str(), 0600));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string user = kDir + "/user";
    std::filesystem::remove_all(user);
    std::filesystem::create_directories(user);
    ASSERT_EQ(0, ::chown(user.c_str(), 65534, 65534));
    const std::string link = user + (c.folder_link ? "/folder" : "/values.cfg");
    ASSERT_EQ(0, ::symlink((c.folder_link ? secret_dir : secret).c_str(),
                           link.c_str()));
    ASSERT_EQ(0, ::lchown(link.c_str(), c.link_owner, c.link_owner));
    if (c.link_owner == 0) {
      ASSERT_EQ(0, ::chown(user.c_str(), 0, 0));
    }
    const std::string read_path = c.folder_link ? link + "/values.cfg" : link;
    write_file(kNew, "key default\n");
    ASSERT_EQ(0, ::chmod(kNew.c_str(), 0644));
    const std::string list =
        c.role == Role::update_file ? ":" + kNew + ":" + read_path
        : c.role == Role::new_file  ? ":" + read_path + ":"
                                    : read_path + ":" + kNew + ":";
    const qv_test::Result r = run_module({"-u", list});
    if (c.followed) {
      EXPECT_EQ(0, r.exit_code) << r.err;
      EXPECT_NE(std::string::npos, read_file(kNew).find("root-only-value"));
    } else {
      EXPECT_EQ(1, r.exit_code);
      EXPECT_EQ("key default\n", read_file(kNew));
      EXPECT_EQ("key root-only-value\n", read_file(secret));
      const std::string err = without_timestamps(r.err);
      const std::string refusal =
          "can't be merged: Can't read '" + read_path + "': ";
      EXPECT_NE(std::string::npos, err.find(refusal)) << err;
      EXPECT_NE(std::string::npos,
                err.find("a symbolic link another user could have placed"))
          << err;
    }
  }
}

// A configuration file in a folder of root's that others may write (or
// below one) was read and merged as root's: anyone who may write the folder
// could rename it away and put their own values, or the merge's write, at
// its name.  Refused now, nothing written; root's file in a sticky folder
// is still merged.
TEST_F(ConfigUpgradeTest, ConfigFilesInFoldersOthersMayWriteAreRefused) {
  struct Case {
    const char* name;
    const char* mode;     // of root's folder holding (a folder of) the file
    bool below;           // the file lies in a folder of root's inside it
    const char* refusal;  // empty: merged
  };
  const Case kCases[] = {
      {"open to all", "0777", false,
       "its folder can be written by other users (owner uid 0, mode 0777); "
       "it is not used"},
      {"a group folder", "2775", false,
       "its folder can be written by other users (owner uid 0, mode 2775)"},
      {"below a folder open to all", "0777", true,
       "its folder path leads through '@', which can be written by other "
       "users (owner uid 0, mode 0777)"},
      {"sticky, root's own file", "1777", false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string shared = kDir + "/shared";
    std::filesystem::remove_all(shared);
    std::filesystem::create_directories(shared + "/sub");
    ASSERT_EQ(0, ::chmod(shared.c_str(), std::stoul(c.mode, nullptr, 8)));
    const std::string old =
        (c.below ? shared + "/sub" : shared) + "/values.cfg";
    write_file(old, "key root-value\n");
    write_file(kNew, "key default\n");
    const qv_test::Result r = run_module({"-u", old + ":" + kNew + ":"});
    if (*c.refusal == '\0') {
      EXPECT_EQ(0, r.exit_code) << r.err;
      EXPECT_NE(std::string::npos, read_file(kNew).find("root-value"));
      continue;
    }
    std::string refusal = c.refusal;
    const std::string::size_type at = refusal.find('@');
    if (at != std::string::npos) refusal.replace(at, 1, shared);
    EXPECT_EQ(1, r.exit_code);
    EXPECT_EQ("key default\n", read_file(kNew));
    EXPECT_NE(std::string::npos,
              r.err.find("Can't read '" + old + "': " + refusal))
        << r.err;
  }
}

// Three inputs of exactly the bound's 1 MiB, some 100,000 variables each,
// merge into the file a line-by-line merge of them gives: the merge keeps
// every line of that size in order and in place.  (NEW files of 5 MB, which
// the earlier bound let in, took minutes and hundreds of MB.)
TEST_F(ConfigUpgradeTest, InputsAtTheBoundMergeLineForLine) {
  constexpr std::size_t kBound = std::size_t{1} << 20;
  // Lines "<prefix><i> <value>" up to exactly kBound bytes; the last line is
  // padded with a comment line of the missing length.
  const auto at_bound = [&](const std::string& prefix, int every,
                            const std::string& value, int& count) {
    std::string text;
    count = 0;
    for (int i = 0;; i += every) {
      const std::string line = prefix + std::to_string(i) + " " + value + "\n";
      if (text.size() + line.size() + 3 > kBound) break;
      text += line;
      ++count;
    }
    return text + "#" + std::string(kBound - text.size() - 2, 'x') + "\n";
  };
  int new_count = 0;
  int old_count = 0;
  int update_count = 0;
  // NEW: v0, v1, ...; OLD sets every second of them, UPDATE every third.
  const std::string new_text = at_bound("v", 1, "d", new_count);
  write_file(kNew, new_text);
  write_file(kOld, at_bound("v", 2, "o", old_count));
  write_file(kUpdate, at_bound("v", 3, "u", update_count));
  ASSERT_EQ(kBound, read_file(kNew).size());
  ASSERT_EQ(kBound, read_file(kOld).size());
  ASSERT_EQ(kBound, read_file(kUpdate).size());

  std::string merged = "# Description variables\n";
  std::string values;
  int warned = 0;
  for (int i = 0; i < new_count; ++i) {
    const std::string name = "v" + std::to_string(i);
    merged += "#" + name + " d\n";
    if (i % 3 == 0 && i / 3 < update_count) {
      values += name + " u\n";
    } else if (i % 2 == 0 && i / 2 < old_count) {
      values += name + " o\n";
    } else {
      values += name + " \n";
      ++warned;
    }
  }
  merged += "#" + new_text.substr(new_text.rfind('#') + 1);
  merged += "#\n# Variables value\n" + values;

  const qv_test::Result r =
      run_module({"-u", kOld + ":" + kNew + ":" + kUpdate});
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_TRUE(merged == read_file(kNew));
  int warnings = 0;
  for (auto at = r.out.find("is mandatory and has no value");
       at != std::string::npos;
       at = r.out.find("is mandatory and has no value", at + 1))
    ++warnings;
  EXPECT_EQ(warned, warnings);
}

// Only nothing at the path is a missing old or update file (a link that
// names nothing is named as such, not as a missing file).  A folder, a
// FIFO, a device or a file whose read fails used to count as missing: the
// old file's settings were dropped from the new one ("server_name" left
// empty), or the update's forced values silently not applied, and the run
// ended 0.  Inputs of any size were read whole: a 6 GiB sparse file took a
// minute and the memory, then ended 13.  Each now ends the merge at once
// with an Error naming the file and the cause, the new file untouched.
TEST_F(ConfigUpgradeTest, AnInputThatCantBeReadEndsTheMergeWithNothingWritten) {
  enum class Role { old_file, new_file, update_file };
  struct Case {
    const char* name;
    Role role;
    std::string setup;  // makes the input at kOld or kUpdate (or kNew)
    std::string cause;
  };
  const std::string bad = kDir + "/bad.cfg";
  const Case kCases[] = {
      {"old: a folder", Role::old_file, "mkdir " + bad, "not a regular file"},
      {"old: a FIFO", Role::old_file, "mkfifo " + bad, "not a regular file"},
      {"old: /dev/zero", Role::old_file, "ln -s /dev/zero " + bad,
       "not a regular file"},
      {"old: a read that fails (EIO)", Role::old_file,
       "ln -s /proc/self/mem " + bad, "Input/output error"},
      {"old: a link that names nothing", Role::old_file,
       "ln -s " + kDir + "/nowhere " + bad,
       "a symbolic link to \"" + kDir + "/nowhere\", which names nothing"},
      {"old: a 6 GiB sparse file", Role::old_file, "truncate -s 6G " + bad,
       "larger than 1048576 bytes"},
      {"update: a folder", Role::update_file, "mkdir " + bad,
       "not a regular file"},
      {"update: a FIFO", Role::update_file, "mkfifo " + bad,
       "not a regular file"},
      {"update: a read that fails (EIO)", Role::update_file,
       "ln -s /proc/self/mem " + bad, "Input/output error"},
      {"update: over the bound by a byte", Role::update_file,
       "truncate -s 1048577 " + bad, "larger than 1048576 bytes"},
      {"new: a 6 GiB sparse file", Role::new_file, "truncate -s 6G " + bad,
       "larger than 1048576 bytes"},
  };
  const char* const kRoles[] = {"Old", "New", "Update"};
  const std::string original = "# settings\nserver_name default\n";
  // What a merge of three ordinary files takes on this machine, now: a
  // refusal's bound is scaled from it, so a busy machine has its own margin
  // (a merge that read a 6 GiB input took a minute on an idle one).
  write_file(kOld, "server_name my-real-server\n");
  write_file(kNew, original);
  write_file(kUpdate, "server_name forced\n");
  const auto base_start = std::chrono::steady_clock::now();
  const qv_test::Result base =
      qv_test::run_module({"-u", kOld + ":" + kNew + ":" + kUpdate});
  const auto baseline = std::chrono::steady_clock::now() - base_start;
  ASSERT_EQ(0, base.exit_code) << base.out << base.err;
  const auto bound = std::chrono::seconds(5) + 20 * baseline;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(bad);
    write_file(kOld, "server_name my-real-server\n");
    write_file(kNew, original);
    write_file(kUpdate, "server_name forced\n");
    ASSERT_EQ(0, std::system(c.setup.c_str()));
    const std::string list =
        c.role == Role::old_file      ? bad + ":" + kNew + ":" + kUpdate
        : c.role == Role::update_file ? kOld + ":" + kNew + ":" + bad
                                      : kOld + ":" + bad + ":" + kUpdate;
    const std::string untouched = c.role == Role::new_file ? bad : kNew;
    struct stat before {};
    ASSERT_EQ(0, ::lstat(untouched.c_str(), &before));
    const auto names = names_in(kDir);

    const auto start = std::chrono::steady_clock::now();
    const qv_test::Result r = qv_test::run_module({"-u", list});
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(1, r.exit_code) << r.out << r.err;
    if (c.role != Role::new_file) {
      EXPECT_EQ(original, read_file(kNew));
    }
    struct stat after {};
    ASSERT_EQ(0, ::lstat(untouched.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_size, after.st_size);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(names, names_in(kDir));
    const std::string err = without_timestamps(r.err);
    EXPECT_NE(std::string::npos,
              err.find(error(std::string(kRoles[static_cast<int>(c.role)]) +
                             " configuration file " + bad +
                             " can't be merged: Can't read '" + bad +
                             "': " + c.cause + "; nothing is written")))
        << err;
    EXPECT_EQ(std::string::npos, r.out.find("doesn't exists")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("The module is installed"));
    // Refused before anything is read: no wait, whatever the size.
    EXPECT_LT(took, bound) << "a merge of ordinary files took "
                           << std::chrono::duration<double>(baseline).count()
                           << " s";
  }
  std::filesystem::remove_all(bad);
}

}  // namespace
