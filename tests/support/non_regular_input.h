// What a hostile or careless hand may put where the program expects an input
// file, and a bounded run of the code that reads it: a read that waits for a
// writer or never ends fails the test instead of holding it.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

namespace qv_test {

// An input must be refused within this time, whatever stands at its path.
// What it guards against never ends (a FIFO's open waits for a writer, a
// read of /dev/zero runs until memory is gone), so the bound is set far above
// what a refusal takes in the sanitizer build on a busy two-core machine.
constexpr auto kInputRefusalLimit = std::chrono::seconds(20);

// A FIFO nobody writes (opening it for reading waits for a writer), a link
// to /dev/zero (a read that never ends) and a directory.
inline const std::vector<std::string>& non_regular_kinds() {
  static const std::vector<std::string> kinds = {"FIFO", "/dev/zero",
                                                 "directory"};
  return kinds;
}

// Puts a thing of `kind` at `path`, replacing what was there.
inline void make_non_regular(const std::string& kind, const std::string& path) {
  boost::filesystem::remove_all(path);
  bool made = false;
  if (kind == "FIFO") made = ::mkfifo(path.c_str(), 0644) == 0;
  if (kind == "/dev/zero") made = ::symlink("/dev/zero", path.c_str()) == 0;
  if (kind == "directory") made = ::mkdir(path.c_str(), 0755) == 0;
  if (!made) throw std::runtime_error("cannot make a " + kind + " at " + path);
}

// Runs `body` in a forked child and returns its result as the child's exit
// code; -1 when the child did not end within `limit` (it is then killed) or
// did not exit normally.  The child's output goes where the test's goes.
inline int result_within(std::chrono::milliseconds limit,
                         const std::function<int()>& body) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int code = body();
    std::cout.flush();
    std::cerr.flush();
    ::_exit(code);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    ::usleep(5000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qv_test
