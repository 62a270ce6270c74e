// Runs a piece of a test in a forked child process whose standard output and
// standard error go to a pipe the test reads, so that code which ends its
// process (exit codes, signals) can be checked from outside.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>

namespace qv_test {

// Only to keep a broken case from hanging the test run: nothing is measured.
constexpr auto kHangGuard = std::chrono::seconds(120);

class ForkedChild {
 public:
  // Forks and runs `body` in the child, which then ends with exit code 0.
  explicit ForkedChild(const std::function<void()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // A process group of its own whose parent (this test) is in the same
      // session: the group is then never orphaned, and the kernel delivers
      // SIGTSTP to it however the test suite itself was started (CI runs it
      // without a controlling terminal, where the suite's own group may be
      // orphaned and stop signals would be discarded).
      ::setpgid(0, 0);
      ::close(fds[0]);
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[1]);
      body();
      std::cout.flush();
      std::cerr.flush();
      ::_exit(0);
    }
    ::close(fds[1]);
    out_fd_ = fds[0];
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;
  ~ForkedChild() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_fd_);
  }

  pid_t pid() const { return pid_; }

  // Reads the child's output until it holds `text` (at `from` or later);
  // false when the child's output ends first.
  bool read_until(const std::string& text, std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (output_.find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd entry = {out_fd_, POLLIN, 0};
      if (::poll(&entry, 1, 1000) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(out_fd_, buffer, sizeof buffer);
      if (got <= 0) return false;
      output_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  // Waits for the child to end (killing it after the hang guard) and returns
  // its wait status; all its output is then in output().
  int wait() {
    read_until(std::string(1, '\0'));  // to the end of the output
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    int status = 0;
    for (;;) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) ::kill(pid_, SIGKILL);
      ::usleep(10000);
    }
    reaped_ = true;
    return status;
  }

  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  std::string output_;
};

// The state letter of a process from /proc/<pid>/stat ('T' stopped, 'Z'
// zombie, ...), or '\0' when there is no such process.
inline char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return '\0';
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return '\0';
  return text[close + 2];
}

// True while `pid` is a process that has not ended.
inline bool is_alive(pid_t pid) {
  const char state = process_state(pid);
  return state != '\0' && state != 'Z' && state != 'X';
}

// Signals take effect asynchronously: waits (within the hang guard) until
// `pid` is in `state`, and answers whether it got there.
inline bool reaches_state(pid_t pid, char state) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (process_state(pid) != state) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(10000);
  }
  return true;
}

// Waits (within the hang guard) until `pid` has ended; false if it has not.
inline bool ends(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (is_alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(10000);
  }
  return true;
}

// The memory a run that reads output of any size stays under: its own peak
// resident size and that of every process it waited for.  The sanitizer's
// runtime holds up to 256 MiB of freed memory back and adds its shadow
// memory: its bound still tells apart a run that kept everything (1.5 GB
// for 512 MiB of output).
#if QV_SANITIZED_BUILD
constexpr long kReaderPeakBoundKib = 512 * 1024;
#else
constexpr long kReaderPeakBoundKib = 64 * 1024;
#endif

// In a forked child, at its end: writes "peak KiB " + the peak resident size
// of the child and of every process it waited for, on a line of its own.
inline void print_peak_kib() {
  rusage self{};
  rusage children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  std::cout << "\npeak KiB " << std::max(self.ru_maxrss, children.ru_maxrss)
            << std::endl;
}

// The size print_peak_kib wrote into `output`; -1 when there is none.
inline long printed_peak_kib(const std::string& output) {
  const auto at = output.rfind("\npeak KiB ");
  return at == std::string::npos ? -1 : std::stol(output.substr(at + 10));
}

}  // namespace qv_test
