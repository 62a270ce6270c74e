// The built program started as a child whose output the test reads as it
// comes, and the processes it leaves behind: every process it starts
// inherits a mark in its environment, so one still running after the program
// ended can be found.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_support.h"
#include "support/forked_child.h"

namespace qv_test {

// The environment variable that marks the processes of one run.
inline const char kMarkName[] = "QV_SIGNAL_TEST_MARK";

// The pids of the running processes whose environment holds `mark`.
inline std::set<pid_t> marked_processes(const std::string& mark) {
  std::set<pid_t> found;
  const std::string wanted = std::string(kMarkName) + "=" + mark;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ("/proc/" + name + "/environ", std::ios::binary);
    std::string variable;
    while (std::getline(environ, variable, '\0')) {
      if (variable != wanted) continue;
      const pid_t pid = std::stoi(name);
      if (qv_test::is_alive(pid)) found.insert(pid);
      break;
    }
  }
  ::closedir(proc);
  return found;
}

// Waits (within the hang guard) until no marked process is left; returns
// those still there.
inline std::set<pid_t> left_behind(const std::string& mark) {
  const auto deadline = std::chrono::steady_clock::now() + qv_test::kHangGuard;
  std::set<pid_t> left = marked_processes(mark);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = marked_processes(mark);
  }
  return left;
}

// A mark no other run of this test process uses.
inline std::string unique_mark() {
  static int count = 0;
  return std::to_string(::getpid()) + "-" + std::to_string(++count);
}

// Replaces the calling (child) process by the built program.
[[noreturn]] inline void exec_module(std::vector<std::string> args) {
  std::string program = program_path();
  std::vector<char*> argv = {program.data()};
  for (std::string& w : args) argv.push_back(w.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

// The built program in a child process whose standard output and error the
// test reads as they come, its processes marked with `mark`.
inline std::unique_ptr<qv_test::ForkedChild> start_module(
    const std::vector<std::string>& args,
    std::map<std::string, std::string> env, const std::string& mark) {
  env[kMarkName] = mark;
  return std::make_unique<qv_test::ForkedChild>([args, env] {
    for (const auto& kv : env) ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
    exec_module(args);
  });
}

// The number after `prefix` in `text`, or -1.
inline pid_t number_after(const std::string& text, const std::string& prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return -1;
  return std::stoi(text.substr(at + prefix.size()));
}

}  // namespace qv_test
