// Outside commands through a pipe, signals, process-tree termination, node
// name.
#include "common/qv_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/qv_interrupt.h"

namespace qv_utils_common {
namespace {

constexpr char kExecuteError[] = "qv_utils_common::execute_command: error: ";
constexpr char kKillChildsError[] = "qv_utils_common::kill_childs: error: ";

// How long a process gets to end after SIGTERM before it is sent SIGKILL,
// and how often it is looked at meanwhile.
constexpr auto kTerminateGrace = std::chrono::seconds(1);
constexpr auto kTerminatePoll = std::chrono::milliseconds(10);

// How long a process gets to act on SIGTSTP itself before it is sent
// SIGSTOP, and then to be seen stopped; how often it is looked at meanwhile.
constexpr auto kStopGrace = std::chrono::milliseconds(200);
constexpr auto kStopConfirm = std::chrono::seconds(1);
constexpr auto kStopPoll = std::chrono::milliseconds(5);

// Listing the children of the top process again catches children forked
// while the first ones were being terminated; the bound keeps a process that
// forks without end from holding the caller forever.
constexpr int kListingPasses = 3;

// How long a silent output pipe is watched before the runner looks again
// whether the command has ended.  A process the command leaves running (a
// daemon started with "&") keeps the pipe open after the command's end, so
// the end can't be learnt from the pipe alone.
constexpr int kExitLookMs = 20;
// After the command's end what it wrote is already in the pipe; the pipe is
// read until it has been silent for kDrainSilence, and no longer than
// kDrainLimit in all, whatever a left-over process goes on writing.
constexpr auto kDrainSilence = std::chrono::milliseconds(150);
constexpr auto kDrainLimit = std::chrono::seconds(1);
// Without a process descriptor to wait on, how often the end is looked for
// once the command has closed its output.
constexpr int kEndLookMs = 1;

int milliseconds_until(std::chrono::steady_clock::time_point when) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      when - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) + 1 : 0;
}

// One command run by /bin/sh with its standard output on a pipe: what popen
// gives, plus the shell's process id, so that the command's own end is known
// whether or not the pipe reaches end of file.  The destructor closes the
// descriptors and, when the shell was not reaped yet, waits for it.
class ShellCommand {
 public:
  ShellCommand() = default;
  ShellCommand(const ShellCommand&) = delete;
  ShellCommand& operator=(const ShellCommand&) = delete;
  ~ShellCommand() {
    close_output();
    if (pidfd_ >= 0) ::close(pidfd_);
    if (pid_ > 0 && !reaped_)
      while (::waitpid(pid_, &status_, 0) == -1 && errno == EINTR) {
      }
  }

  // Starts "/bin/sh -c line"; false (errno set) when the pipe or the
  // process cannot be made.
  bool start(const std::string& line) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    int error = posix_spawn_file_actions_init(&actions);
    if (error == 0) {
      error = posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
      if (error == 0) {
        const std::string shell = "sh", option = "-c";
        char* argv[] = {const_cast<char*>(shell.c_str()),
                        const_cast<char*>(option.c_str()),
                        const_cast<char*>(line.c_str()), nullptr};
        error = posix_spawn(&pid_, "/bin/sh", &actions, nullptr, argv, environ);
      }
      posix_spawn_file_actions_destroy(&actions);
    }
    ::close(fds[1]);
    if (error != 0) {
      ::close(fds[0]);
      pid_ = -1;
      errno = error;
      return false;
    }
    output_ = fds[0];
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    return true;
  }

  int output() const { return output_; }
  void close_output() {
    if (output_ >= 0) ::close(output_);
    output_ = -1;
  }

  // True once the shell has ended (its status is then in status(), or
  // could not be collected: collected() false, errno in error()).
  bool ended() {
    if (reaped_) return true;
    for (;;) {
      const pid_t got = ::waitpid(pid_, &status_, WNOHANG);
      if (got == 0) return false;
      if (got == -1 && errno == EINTR) continue;
      reaped_ = true;
      collected_ = got == pid_;
      error_ = collected_ ? 0 : errno;
      return true;
    }
  }

  // Waits for the shell's end, acting on signals meanwhile.
  void wait_for_end() {
    while (!ended()) {
      if (pidfd_ >= 0)
        wait_readable_for(pidfd_, -1);
      else
        wait_readable_for(-1, kEndLookMs);
    }
  }

  int status() const { return status_; }
  bool collected() const { return collected_; }
  int error() const { return error_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  bool collected_ = false;
  int error_ = 0;
  int status_ = 0;
};

// Reads what `command` prints into `output` until its end, then what is
// already in the pipe (see kDrainSilence).
void collect_output(ShellCommand& command, std::string& output) {
  using Clock = std::chrono::steady_clock;
  char buffer[4096];
  Clock::time_point drain_end{};
  Clock::time_point silence_end{};
  for (;;) {
    int timeout = kExitLookMs;
    if (command.ended()) {
      if (drain_end == Clock::time_point{}) {
        drain_end = Clock::now() + kDrainLimit;
        silence_end = Clock::now() + kDrainSilence;
      }
      timeout = std::min(milliseconds_until(drain_end),
                         milliseconds_until(silence_end));
      if (timeout == 0) return;
    }
    const int ready = wait_readable_for(command.output(), timeout);
    if (ready < 0) return;  // poll itself failed
    if (ready == 0) continue;
    const ssize_t got = ::read(command.output(), buffer, sizeof buffer);
    if (got > 0) {
      output.append(buffer, static_cast<std::size_t>(got));
      if (drain_end != Clock::time_point{})
        silence_end = Clock::now() + kDrainSilence;
      continue;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return;  // end of file, or an error of the pipe
  }
}

// The state letter /proc shows for `pid` ('R', 'S', 'T' stopped, 't' stopped
// by a tracer, 'Z' zombie, ...), or '\0' when it shows nothing.
char process_state(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return '\0';
  // The command name in parentheses may hold blanks and parentheses itself;
  // the state is the first field after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return '\0';
  return text[close + 2];
}

// True when /proc shows `pid` as a zombie: it has ended and only waits to be
// reaped by its parent, so no signal can reach it any more.
bool is_zombie(int pid) { return process_state(pid) == 'Z'; }

bool is_stopped(int pid) {
  const char state = process_state(pid);
  return state == 'T' || state == 't';
}

// Waits up to `limit` for `pid` to be stopped; false when it is not by then.
bool wait_until_stopped(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!is_stopped(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kStopPoll);
  }
  return true;
}

enum class Presence { kRunning, kEnded, kUnknown };

Presence presence_of(int pid) {
  if (kill(pid, 0) == 0)
    return is_zombie(pid) ? Presence::kEnded : Presence::kRunning;
  return errno == ESRCH ? Presence::kEnded : Presence::kUnknown;
}

bool wait_until_ended(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + kTerminateGrace;
  while (presence_of(pid) != Presence::kEnded) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kTerminatePoll);
  }
  return true;
}

// SIGTERM, a grace period, then SIGKILL, for a process known to have existed.
// An ESRCH at any step means the process has ended: that is the goal.
bool terminate_process(int pid) {
  if (kill(pid, SIGTERM) != 0) {
    if (errno == ESRCH) {
      std::cerr << "Process with pid:" << pid << " exited" << std::endl;
      return true;
    }
    std::cerr << " Error send signal:" << strsignal(SIGTERM)
              << " to process with pid:" << pid << std::endl;
    return false;
  }
  if (wait_until_ended(pid)) {
    std::cerr << "Process with pid:" << pid << " exited" << std::endl;
    return true;
  }
  if (kill(pid, SIGKILL) != 0) {
    const int error = errno;
    if (error == ESRCH) {
      std::cerr << "Process with pid:" << pid << " exited" << std::endl;
      return true;
    }
    std::cerr << "Error calling kill SIGKILL for process with pid:" << pid
              << ", :" << strerror(error) << std::endl;
    return false;
  }
  return true;
}

// The pids ps lists as children of `pid`.  Throws std::invalid_argument or
// std::out_of_range for a line that is not a process id.
std::vector<int> list_children(int pid) {
  std::string output;
  std::vector<int> children;
  if (execute_command("ps -eo pid -h --ppid=" + std::to_string(pid), output) !=
      0)
    return children;  // ps ends with a non-zero status when it lists nothing
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    const auto last = line.find_last_not_of(" \t\r");
    const std::string number = line.substr(first, last - first + 1);
    std::size_t used = 0;
    const int child = std::stoi(number, &used, 10);
    if (used != number.size() || child <= 0)
      throw std::invalid_argument("not a process id: " + number);
    children.push_back(child);
  }
  return children;
}

// A process that cannot be probed (no permission) is taken as running, so
// that a failure to end it is reported rather than skipped.
bool is_running(int pid) { return presence_of(pid) != Presence::kEnded; }

// Terminates the subtree under `pid` from its leaves up, then `pid`.
void terminate_tree(int pid) {
  try {
    for (int child : list_children(pid))
      if (is_running(child)) terminate_tree(child);
  } catch (const std::exception& e) {
    std::cerr << kKillChildsError << e.what() << std::endl;
  }
  if (terminate_process(pid))
    std::cout << "PID was terminated: " << pid << std::endl;
  else
    std::cout << "Error terminate PID: " << pid << std::endl;
}

}  // namespace

int execute_command(std::string command, std::string& output) {
  try {
    const std::string line = command + " 2>&1";
    ShellCommand shell;
    if (!shell.start(line)) {
      std::cerr << "Couldn't start OS command: " << line << std::endl;
      return 1;
    }
    // The pipe is read with poll and read rather than stdio, so that a
    // signal recorded while the command runs is acted on at once instead of
    // when the command ends.
    collect_output(shell, output);
    shell.close_output();
    shell.wait_for_end();
    if (!shell.collected()) {
      std::cerr << kExecuteError << "cannot collect the status of: " << line
                << ": " << strerror(shell.error()) << std::endl;
      return -1;
    }
    const int status = shell.status();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    std::cerr << kExecuteError << "unknown status 0x" << std::hex << status
              << std::dec << " of: " << line << std::endl;
    return -1;
  } catch (const std::exception& e) {
    std::cerr << kExecuteError << e.what() << std::endl;
    return -1;
  }
}

bool send_signal(int pid, int signal) {
  if (pid == 0) return true;
  if (pid < 0) return false;
  if (kill(pid, 0) != 0) return false;
  if (kill(pid, signal) == 0) {
    std::cout << "sent signal " << signal << " to the process: " << pid
              << std::endl;
    return true;
  }
  std::cout << "No permissions to send signal " << signal
            << " the process: " << pid << std::endl;
  return false;
}

bool synchronous_terminate(const int& pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0) {
    const int error = errno;
    if (error == ESRCH) {
      std::cerr << "Process with pid:" << pid << " does not exist" << std::endl;
    } else {
      std::cerr << "Error calling kill for process with pid:" << pid
                << ", :" << strerror(error) << std::endl;
    }
    return false;
  }
  return terminate_process(pid);
}

bool make_sure_stopped(int pid) {
  if (pid <= 0) return false;
  if (wait_until_stopped(pid, kStopGrace)) return true;
  if (presence_of(pid) == Presence::kEnded) return false;
  if (!send_signal(pid, SIGSTOP)) return false;
  return wait_until_stopped(pid, kStopConfirm);
}

void kill_childs(int pid) {
  if (pid <= 0) return;
  for (int pass = 0; pass < kListingPasses; ++pass) {
    std::vector<int> running;
    try {
      for (int child : list_children(pid))
        if (is_running(child)) running.push_back(child);
    } catch (const std::exception& e) {
      std::cerr << kKillChildsError << e.what() << std::endl;
      return;
    }
    if (running.empty()) return;
    for (int child : running) terminate_tree(child);
  }
}

int find_descendant(int ancestor, const std::string& name) {
  try {
    // Every process's parent and command name, from /proc/<pid>/stat: the
    // name stands in parentheses and may itself hold blanks or ")".
    std::multimap<int, std::pair<int, std::string>> by_parent;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return 0;
    while (const dirent* entry = ::readdir(proc.get())) {
      const std::string pid = entry->d_name;
      if (pid.empty() ||
          pid.find_first_not_of("0123456789") != std::string::npos)
        continue;
      std::ifstream stat("/proc/" + pid + "/stat");
      std::string text;
      if (!std::getline(stat, text)) continue;
      const auto open = text.find('(');
      const auto close = text.rfind(')');
      if (open == std::string::npos || close == std::string::npos ||
          close < open)
        continue;
      std::istringstream rest(text.substr(close + 1));
      std::string state;
      int parent = 0;
      if (!(rest >> state >> parent)) continue;
      by_parent.emplace(
          parent, std::make_pair(std::stoi(pid),
                                 text.substr(open + 1, close - open - 1)));
    }
    proc.reset();
    std::vector<int> level = {ancestor};
    while (!level.empty()) {
      std::vector<int> next;
      for (int parent : level) {
        const auto range = by_parent.equal_range(parent);
        for (auto it = range.first; it != range.second; ++it) {
          if (it->second.second == name) return it->second.first;
          next.push_back(it->second.first);
        }
      }
      level.swap(next);
    }
  } catch (const std::exception&) {
  }
  return 0;
}

std::string get_nodename() {
  struct utsname names {};
  if (uname(&names) != 0) return std::string();
  return names.nodename;
}

}  // namespace qv_utils_common
