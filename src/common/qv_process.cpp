// Outside commands through a pipe, signals, process-tree termination, node
// name.
#include "common/qv_process.h"

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Closes the pipe if reading is left by an exception.
class PipeCloser {
 public:
  explicit PipeCloser(FILE* pipe) : pipe_(pipe) {}
  PipeCloser(const PipeCloser&) = delete;
  PipeCloser& operator=(const PipeCloser&) = delete;
  ~PipeCloser() {
    if (pipe_ != nullptr) pclose(pipe_);
  }
  int close() {
    FILE* pipe = pipe_;
    pipe_ = nullptr;
    return pclose(pipe);
  }

 private:
  FILE* pipe_;
};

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
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) {
      std::cerr << "Couldn't start OS command: " << line << std::endl;
      return 1;
    }
    PipeCloser closer(pipe);
    // The pipe is read with poll and read rather than stdio, so that a
    // signal recorded while the command runs is acted on at once instead of
    // when the command ends.
    const int fd = fileno(pipe);
    char buffer[4096];
    while (wait_readable(fd)) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        output.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;  // end of file, or an error of the pipe
    }
    const int status = closer.close();
    if (status == -1) {
      std::cerr << kExecuteError << "cannot collect the status of: " << line
                << ": " << strerror(errno) << std::endl;
      return -1;
    }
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
