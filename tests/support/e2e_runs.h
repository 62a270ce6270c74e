// Helpers of the end-to-end tests that back up real file systems: the
// fixture they start from, the stand-in archiver's record of runs, a tree's
// manifest, and runs of the program that overlap with the test.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_paths.h"
#include "support/archiver_args.h"
#include "support/btrfs_fixture.h"
#include "support/e2e_support.h"

namespace qv_test {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Every entry below `dir`: name, type, mode, owner, group and link target,
// then each file's size and content digest.
inline std::string manifest(const std::string& dir) {
  const std::string d = BtrfsFixture::q(dir);
  return BtrfsFixture::sh(
      "cd " + d +
      " && find . -printf '%P|%y|%m|%U|%G|%l\\n' | LC_ALL=C sort"
      " && find . -type f -printf '%P|%s\\n' | LC_ALL=C sort"
      " && find . -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum");
}

// The arguments of each archiver run the stand-in recorded, one list per run.
inline std::vector<std::vector<std::string>> recorded_runs() {
  std::vector<std::vector<std::string>> runs;
  for (const std::string& line : lines_of(read_file(kRuns))) {
    if (line == "qvfd run") runs.emplace_back();
    if (!runs.empty()) runs.back().push_back(line);
  }
  return runs;
}

// The secret file of task 7, the task of the archiver-run tests, spelled as
// the program names it.
constexpr char kTaskSecret[] = QV_INSTALL_ROOT "/var/tasks//task_secret_7";

// A clean install root in the sandbox with the logger configuration, no
// stored archives and no recorded runs, and the secret of task 7.
class ArchiverRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_sandbox()) << "run through scripts/sandbox.sh";
    reset_install_root();
    install_logger_config();
    BtrfsFixture::sh("rm -rf " QV_INSTALL_ROOT "/var/qvfd-store " +
                     std::string(kRuns) +
                     " && mkdir -p " QV_INSTALL_ROOT "/var/tasks");
    write_private_file(kTaskSecret, "task secret\n");
  }
};

// A child qv_btrfs whose output goes to files; for runs that must overlap.
struct Running {
  pid_t pid = -1;
  std::string out_path;
};

inline Running start_module(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env) {
  Running r;
  char tmpl[] = "/tmp/qv-e2e-bg.XXXXXX";
  const int fd = ::mkstemp(tmpl);
  r.out_path = tmpl;
  r.pid = ::fork();
  if (r.pid == 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    for (const auto& kv : env) ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
    std::vector<char*> argv;
    std::string program = program_path();
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fd);
  return r;
}

// Waits (bounded) until the stand-in has recorded `count` runs.
inline bool wait_for_runs(std::size_t count) {
  for (int i = 0; i < 600; ++i) {
    if (recorded_runs().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace qv_test
