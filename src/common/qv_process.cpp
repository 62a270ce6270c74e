// Outside commands through a pipe, signals, process-tree termination, node
// name.
#include "common/qv_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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

#include "common/qv_fd.h"
#include "common/qv_interrupt.h"
#include "common/qv_logger.h"

namespace qv_utils_common {

std::vector<std::string> process_stat_fields(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return {};
  // The command name in parentheses may hold blanks and parentheses.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

unsigned long long process_start_time(long pid) {
  const std::vector<std::string> fields = process_stat_fields(pid);
  // Fields 3 (state) to 22 (start time).
  if (fields.size() < 20 || fields[0] == "Z") return 0;
  try {
    return std::stoull(fields[19]);
  } catch (const std::exception&) {
    return 0;
  }
}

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
// How long a shell that stopped unasked is given to end after SIGTERM and
// SIGCONT before SIGKILL.
constexpr auto kStopEndLimit = std::chrono::seconds(5);
// How often the processes below a watched command are looked at for stops,
// and how many of them at most.
constexpr auto kLookBelowEvery = std::chrono::milliseconds(100);
constexpr std::size_t kMostBelow = 4096;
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

// A command line longer than this is cut in messages.
constexpr std::size_t kMessageLineLimit = 1024;

std::chrono::milliseconds report_still_running_every = std::chrono::minutes(1);

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// The parent of `pid` from /proc, or 0 when it can't be read.
int parent_of(int pid) {
  const std::vector<std::string> fields = process_stat_fields(pid);
  if (fields.size() < 2) return 0;
  try {
    return std::stoi(fields[1]);
  } catch (const std::exception&) {
    return 0;
  }
}

// The processes below `pid`, children before grandchildren, from the
// children lists of /proc (every thread's); at most kMostBelow of them, so a
// command that forks without end is still looked at in bounded time.
std::vector<int> processes_below(int pid) {
  std::vector<int> found;
  std::vector<int> level = {pid};
  while (!level.empty() && found.size() < kMostBelow) {
    std::vector<int> next;
    for (const int parent : level) {
      const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
      std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(tasks.c_str()),
                                              ::closedir);
      if (!dir) continue;
      while (const dirent* task = ::readdir(dir.get())) {
        if (task->d_name[0] == '.') continue;
        std::ifstream children(tasks + "/" + task->d_name + "/children");
        for (int child = 0; children >> child && found.size() < kMostBelow;) {
          found.push_back(child);
          next.push_back(child);
        }
      }
    }
    level.swap(next);
  }
  return found;
}

// The signal that stopped a process, from its /proc/<pid>/stat fields (see
// process_stat_fields): the last field, the exit code, holds it while the
// process is stopped.  0 when it is not there.
int stop_signal_of(const std::vector<std::string>& fields) {
  if (fields.size() < 50) return 0;
  const int value = std::atoi(fields.back().c_str());
  return value > 0 && value < 65 ? value : 0;
}

}  // namespace

int pidfd_signal(int pidfd, int signal) {
  return static_cast<int>(
      ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

std::string command_name_of(int pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(comm, name)) return "?";
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return name;
}

ShellRun::~ShellRun() {
  close_output();
  if (pidfd_ >= 0) ::close(pidfd_);
  if (pid_ > 0 && !reaped_)
    while (::waitpid(pid_, &status_, 0) == -1 && errno == EINTR) {
    }
}

bool ShellRun::start(const std::string& line, int input) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // The child reports a failed exec on this pipe; its end of it closes on a
  // successful exec.
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = error;
    return false;
  }
  // Everything the child uses is made before the fork: after it, only
  // async-signal-safe calls.
  char shell[] = "sh";
  char option[] = "-c";
  char* argv[] = {shell, option, const_cast<char*>(line.c_str()), nullptr};
  const pid_t parent = ::getpid();
  // A bare clone with fork's meaning: the C library's fork would bring its
  // name-service hooks into the static program, and the child needs none of
  // what they keep consistent.
  const pid_t child = static_cast<pid_t>(
      ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
  if (child == 0) {
    int error = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) error = errno;
    // The parent may have died before the death signal was armed.
    if (error == 0 && ::getppid() != parent) ::_exit(127);
    int writer = fds[1];
    // An input at 0 to 2 would keep its close-on-exec flag through dup2, or
    // be overwritten by the output.
    if (error == 0 && input >= 0 && input <= STDERR_FILENO) {
      input = ::fcntl(input, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      if (input < 0) error = errno;
    }
    if (error == 0 && input >= 0 && ::dup2(input, STDIN_FILENO) < 0)
      error = errno;
    // A write end at 1 or 2 would keep its close-on-exec flag through dup2.
    if (error == 0 && writer <= STDERR_FILENO) {
      writer = ::fcntl(writer, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      if (writer < 0) error = errno;
    }
    if (error == 0 && (::dup2(writer, STDOUT_FILENO) < 0 ||
                       ::dup2(writer, STDERR_FILENO) < 0))
      error = errno;
    if (error == 0) {
      ::execve("/bin/sh", argv, environ);
      error = errno;
    }
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  const int fork_error = errno;
  ::close(fds[1]);
  ::close(report[1]);
  if (child < 0) {
    ::close(fds[0]);
    ::close(report[0]);
    errno = fork_error;
    return false;
  }
  int error = 0;
  ssize_t got;
  while ((got = ::read(report[0], &error, sizeof error)) < 0 &&
         errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    ::close(fds[0]);
    int ignored = 0;
    while (::waitpid(child, &ignored, 0) == -1 && errno == EINTR) {
    }
    errno = error;
    return false;
  }
  pid_ = child;
  output_ = fds[0];
  // The child is not reaped before this object reaps it, so its number
  // can't have changed hands yet.
  pidfd_ = pidfd_open(pid_);
  return true;
}

void ShellRun::close_output() {
  if (output_ >= 0) ::close(output_);
  output_ = -1;
}

void ShellRun::notice_stops(std::function<bool()> asked_for) {
  stop_asked_for_ = std::move(asked_for);
}

bool ShellRun::ended() {
  if (reaped_) return true;
  if (pid_ <= 0) return true;
  const int options = WNOHANG | (stop_asked_for_ ? WUNTRACED : 0);
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, options);
    if (got == 0) return stop_asked_for_ && stopped_below();
    if (got == -1 && errno == EINTR) continue;
    if (got == pid_ && WIFSTOPPED(status)) {
      // A pause of the program's stops the shell too: it is continued
      // when the pause ends.
      if (stop_asked_for_()) return false;
      unasked_stop_ = Stop{pid_, command_name_of(pid_), WSTOPSIG(status)};
      int ignored = 0;
      end_tree(ignored);
      status_ = status;
      return true;
    }
    status_ = status;
    reaped_ = true;
    collected_ = got == pid_;
    error_ = collected_ ? 0 : errno;
    return true;
  }
}

bool ShellRun::stopped_below() {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_look_below_) return false;
  next_look_below_ = now + kLookBelowEvery;
  if (stop_asked_for_()) {
    seen_stopped_.clear();
    return false;
  }
  std::vector<std::pair<int, unsigned long long>> stopped;
  for (const int pid : processes_below(pid_)) {
    const std::vector<std::string> fields = process_stat_fields(pid);
    if (fields.size() < 20 || fields[0] != "T") continue;
    const std::pair<int, unsigned long long> process(
        pid, std::strtoull(fields[19].c_str(), nullptr, 10));
    if (std::find(seen_stopped_.begin(), seen_stopped_.end(), process) ==
        seen_stopped_.end()) {
      stopped.push_back(process);
      continue;
    }
    // Stopped at two looks in a row, and no pause in between.
    unasked_stop_ = Stop{pid, command_name_of(pid), stop_signal_of(fields)};
    int status = 0;
    end_tree(status);
    status_ = status;
    return true;
  }
  seen_stopped_.swap(stopped);
  return false;
}

void ShellRun::end_tree(int& shell_status) {
  // Each process is held by its descriptor before it is signalled, so a
  // number that changed hands is never reached.
  std::vector<quarvel::Fd> below;
  const auto hold_below = [&] {
    for (const int pid : processes_below(pid_)) {
      quarvel::Fd fd(open_pidfd_below(pid, pid_));
      if (fd.ok()) below.push_back(std::move(fd));
    }
  };
  const auto signal_all = [&](int sig) {
    if (pidfd_ >= 0)
      pidfd_signal(pidfd_, sig);
    else
      ::kill(pid_, sig);  // not reaped yet: the number is still its own
    for (const quarvel::Fd& fd : below) pidfd_signal(fd.get(), sig);
  };
  const auto all_ended = [&] {
    for (const quarvel::Fd& fd : below) {
      pollfd entry = {fd.get(), POLLIN, 0};
      if (::poll(&entry, 1, 0) != 1) return false;
    }
    return true;
  };
  hold_below();
  // SIGTERM lets each process end cleanly once SIGCONT wakes it.
  signal_all(SIGTERM);
  signal_all(SIGCONT);
  const auto limit = std::chrono::steady_clock::now() + kStopEndLimit;
  bool shell_ended = false;
  for (;;) {
    if (!shell_ended) {
      const pid_t got = ::waitpid(pid_, &shell_status, WNOHANG);
      shell_ended = got == pid_ || (got == -1 && errno != EINTR);
    }
    if (shell_ended && all_ended()) break;
    if (std::chrono::steady_clock::now() >= limit) {
      // What was started meanwhile is ended too, while the shell still
      // holds it below itself.
      if (!shell_ended) hold_below();
      signal_all(SIGKILL);
      if (!shell_ended)
        while (::waitpid(pid_, &shell_status, 0) == -1 && errno == EINTR) {
        }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kExitLookMs));
  }
  reaped_ = true;
  collected_ = true;
  error_ = 0;
}

void ShellRun::wait_for_end() {
  while (!ended()) {
    // A stop shows on no descriptor: while stops are noticed, look again
    // every little while.
    if (pidfd_ >= 0)
      wait_readable_for(pidfd_, stop_asked_for_ ? kExitLookMs : -1);
    else
      wait_readable_for(-1, kEndLookMs);
  }
}

bool ShellRun::collect(
    const std::function<void(const char*, std::size_t)>& sink,
    std::chrono::milliseconds still_running_every,
    const std::function<void(std::chrono::milliseconds)>& still_running) {
  using Clock = std::chrono::steady_clock;
  char buffer[4096];
  const Clock::time_point started = Clock::now();
  Clock::time_point next_report = started + still_running_every;
  const bool reporting =
      still_running_every.count() > 0 && still_running != nullptr;
  Clock::time_point drain_end{};
  Clock::time_point silence_end{};
  // Bytes read since the holders of the pipe were last looked for.
  bool read_since_look = true;
  left_holders_.clear();
  for (;;) {
    int timeout = kExitLookMs;
    if (ended()) {
      if (drain_end == Clock::time_point{}) {
        drain_end = Clock::now() + kDrainLimit;
        silence_end = Clock::now() + kDrainSilence;
      }
      timeout = std::min(milliseconds_until(drain_end),
                         milliseconds_until(silence_end));
      if (timeout == 0) {
        // The bound is only for a process that still holds the write end:
        // without one, what the pipe holds is the command's own finite
        // output, and it is read to its end however long that takes.
        // Silent with nobody seen holding it means a holder this process
        // can't see.
        left_holders_ = output_holders();
        if (!left_holders_.empty() || !read_since_look) return false;
        read_since_look = false;
        drain_end = Clock::now() + kDrainLimit;
        silence_end = Clock::now() + kDrainSilence;
        continue;
      }
    } else if (reporting && Clock::now() >= next_report) {
      still_running(std::chrono::duration_cast<std::chrono::milliseconds>(
          Clock::now() - started));
      next_report += still_running_every;
    }
    const int ready = wait_readable_for(output_, timeout);
    if (ready < 0) return false;  // poll itself failed
    if (ready == 0) continue;
    const ssize_t got = ::read(output_, buffer, sizeof buffer);
    if (got > 0) {
      sink(buffer, static_cast<std::size_t>(got));
      read_since_look = true;
      if (drain_end != Clock::time_point{})
        silence_end = Clock::now() + kDrainSilence;
      continue;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return got == 0;  // end of file, or an error of the pipe
  }
}

std::vector<std::pair<int, std::string>> ShellRun::output_holders() const {
  std::vector<std::pair<int, std::string>> holders;
  struct stat pipe_stat {};
  if (output_ < 0 || ::fstat(output_, &pipe_stat) != 0) return holders;
  const std::string wanted = "pipe:[" + std::to_string(pipe_stat.st_ino) + "]";
  const std::string self = std::to_string(::getpid());
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return holders;
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid == self ||
        pid.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const std::string fd_dir = "/proc/" + pid + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(fd_dir.c_str()),
                                            ::closedir);
    if (!fds) continue;
    while (const dirent* fd = ::readdir(fds.get())) {
      char target[64];
      const std::string link = fd_dir + "/" + fd->d_name;
      const ssize_t length =
          ::readlink(link.c_str(), target, sizeof target - 1);
      if (length <= 0) continue;
      if (wanted.compare(0, std::string::npos, target,
                         static_cast<std::size_t>(length)) != 0)
        continue;
      const int number = std::atoi(pid.c_str());
      holders.emplace_back(number, command_name_of(number));
      break;
    }
  }
  return holders;
}

namespace {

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

// A process to end: by its number alone, or through its process descriptor
// (pidfd >= 0), which never reaches another process that got the number.
struct Target {
  int pid;
  int pidfd;
  int send(int signal) const {
    return pidfd >= 0 ? pidfd_signal(pidfd, signal) : kill(pid, signal);
  }
  // True once the process has ended, within the grace period.
  bool ends_in_grace() const {
    if (pidfd < 0) return wait_until_ended(pid);
    // The descriptor turns readable when the process ends.
    const auto deadline = std::chrono::steady_clock::now() + kTerminateGrace;
    for (;;) {
      pollfd entry = {pidfd, POLLIN, 0};
      const int left = milliseconds_until(deadline);
      const int ready = ::poll(&entry, 1, left);
      if (ready > 0) return true;
      if (ready == 0 || left == 0 || errno != EINTR) return false;
    }
  }
};

// SIGTERM, a grace period, then SIGKILL, for a process known to have existed.
// An ESRCH at any step means the process has ended: that is the goal.
bool terminate_process(const Target& target) {
  const int pid = target.pid;
  if (target.send(SIGTERM) != 0) {
    if (errno == ESRCH) {
      std::cerr << "Process with pid:" << pid << " exited" << std::endl;
      return true;
    }
    std::cerr << " Error send signal:" << strsignal(SIGTERM)
              << " to process with pid:" << pid << std::endl;
    return false;
  }
  if (target.ends_in_grace()) {
    std::cerr << "Process with pid:" << pid << " exited" << std::endl;
    return true;
  }
  if (target.send(SIGKILL) != 0) {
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
  if (terminate_process(Target{pid, -1}))
    std::cout << "PID was terminated: " << pid << std::endl;
  else
    std::cout << "Error terminate PID: " << pid << std::endl;
}

}  // namespace

void OutputTail::append(const char* data, std::size_t size) {
  while (size > 0) {
    // Taken in pieces no larger than the bound, so that what is held never
    // passes twice the bound.
    const std::size_t take = std::min(size, keep_);
    kept_.append(data, take);
    data += take;
    size -= take;
    if (kept_.size() <= 2 * keep_) continue;
    const std::size_t out = kept_.size() - keep_;
    if (spill_) spill_(kept_.substr(0, out));
    kept_.erase(0, out);
    dropped_ += out;
  }
}

std::string command_for_message(const std::string& line) {
  if (line.size() <= kMessageLineLimit) return line;
  return line.substr(0, kMessageLineLimit) + "... (" +
         std::to_string(line.size()) + " bytes)";
}

void warn_left_over(const std::string& line,
                    const std::vector<std::pair<int, std::string>>& holders) {
  if (holders.empty()) {
    QvLogStream(QvLogLvl::Warning)
        << "a process left by the command still holds its output; what it "
           "writes later is not collected: "
        << command_for_message(line) << std::endl;
    return;
  }
  for (const auto& holder : holders)
    QvLogStream(QvLogLvl::Warning)
        << "the process " << holder.first << " (" << holder.second
        << ") left by the command still holds its output; what it writes "
           "later is not collected: "
        << command_for_message(line) << std::endl;
}

std::string stop_signal_name(int signal) {
  switch (signal) {
    case SIGSTOP:
      return "SIGSTOP";
    case SIGTSTP:
      return "SIGTSTP";
    case SIGTTIN:
      return "SIGTTIN";
    case SIGTTOU:
      return "SIGTTOU";
    case 0:
      return "a stop signal";
    default:
      return "signal " + std::to_string(signal);
  }
}

void report_unasked_stop(const std::string& line, int pid,
                         const ShellRun::Stop& stop) {
  QvLogStream record(QvLogLvl::Error);
  if (stop.pid != pid)
    record << "the process " << stop.pid << " (" << stop.name
           << ") started by the command";
  else
    record << "the command";
  record << " stopped by " << stop_signal_name(stop.signal)
         << " without the module asking for it; the command and what it "
            "started were ended: "
         << command_for_message(line) << std::endl;
}

std::chrono::milliseconds still_running_interval() {
  return report_still_running_every;
}

void set_still_running_interval(std::chrono::milliseconds every) {
  report_still_running_every = every;
}

namespace {

using Sink = std::function<void(const char*, std::size_t)>;

// Runs `command` with `input` as its standard input (none when < 0) and
// hands what it prints to `sink`; with `bounded`, only the first
// kCommandOutputLimit bytes, and a longer output fails the run.
int run_command(const std::string& command, int input, const Sink& sink,
                bool bounded) {
  try {
    const std::string line = command + " 2>&1";
    ShellRun shell;
    shell.notice_stops([] { return pause_under_way(); });
    if (!shell.start(line, input)) {
      const int error = errno;
      std::cerr << "Couldn't start OS command: " << command_for_message(line)
                << ": " << strerror(error) << std::endl;
      errno = error;
      return kCommandNotStarted;
    }
    // The pipe is read with poll and read rather than stdio, so that a
    // signal recorded while the command runs is acted on at once instead of
    // when the command ends.
    std::size_t kept = 0;
    bool too_long = false;
    const bool whole = shell.collect(
        [&](const char* data, std::size_t size) {
          // The rest is still read, so the command is not held by a full
          // pipe, and then judged by its status.
          if (!bounded) {
            sink(data, size);
            return;
          }
          const std::size_t room = kCommandOutputLimit - kept;
          if (size > room) too_long = true;
          const std::size_t take = std::min(size, room);
          if (take > 0) sink(data, take);
          kept += take;
        },
        report_still_running_every,
        [&line](std::chrono::milliseconds elapsed) {
          QvLogStream(QvLogLvl::Warning)
              << "still running after "
              << std::chrono::duration_cast<std::chrono::seconds>(elapsed)
                     .count()
              << " s: " << command_for_message(line) << std::endl;
        });
    if (!whole) warn_left_over(line, shell.left_holders());
    shell.close_output();
    shell.wait_for_end();
    if (shell.unasked_stop().pid > 0) {
      report_unasked_stop(line, shell.pid(), shell.unasked_stop());
      return kCommandStopped;
    }
    if (too_long) {
      std::cerr << kExecuteError << "the output is longer than "
                << kCommandOutputLimit << " bytes; only that much was kept: "
                << command_for_message(line) << std::endl;
      return kCommandOutputTooLong;
    }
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

int run_command(const std::string& command, int input, std::string& output) {
  return run_command(
      command, input,
      [&output](const char* data, std::size_t size) {
        output.append(data, size);
      },
      true);
}

}  // namespace

int execute_command(std::string command, std::string& output) {
  return run_command(command, -1, output);
}

int stream_command(const std::string& command,
                   const std::function<void(const char*, std::size_t)>& sink) {
  return run_command(command, -1, sink, false);
}

int execute_command(std::string command, const std::string& input,
                    std::string& output) {
  const quarvel::Fd file(::memfd_create("qv-input", MFD_CLOEXEC));
  std::size_t written = 0;
  while (file.ok() && written < input.size()) {
    const ssize_t put =
        ::write(file.get(), input.data() + written, input.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    written += static_cast<std::size_t>(put);
  }
  if (!file.ok() || written != input.size() ||
      ::lseek(file.get(), 0, SEEK_SET) != 0) {
    std::cerr << kExecuteError << "cannot hold the input of: " << command
              << ": " << strerror(errno) << std::endl;
    return -1;
  }
  return run_command(command, file.get(), output);
}

namespace {
// The line the parent process reads for a signal passed on; `sent` is the
// result.
bool report_signal(bool sent, int signal, int pid) {
  if (sent)
    std::cout << "sent signal " << signal << " to the process: " << pid
              << std::endl;
  else
    std::cout << "No permissions to send signal " << signal
              << " the process: " << pid << std::endl;
  return sent;
}
}  // namespace

bool send_signal(int pid, int signal) {
  if (pid == 0) return true;
  if (pid < 0) return false;
  if (kill(pid, 0) != 0) return false;
  return report_signal(kill(pid, signal) == 0, signal, pid);
}

bool send_signal_through(int pidfd, int pid, int signal) {
  if (pidfd < 0) return false;
  if (pidfd_signal(pidfd, 0) != 0) return false;
  return report_signal(pidfd_signal(pidfd, signal) == 0, signal, pid);
}

int open_pidfd_below(int pid, int ancestor) {
  if (pid <= 0 || ancestor <= 0) return -1;
  const int fd = pidfd_open(pid);
  if (fd < 0) return -1;
  // A chain of parents read while the descriptor is open and the process
  // still alive names the process the descriptor holds.
  bool below = false;
  int current = pid;
  for (int depth = 0; depth < 64 && current > 1; ++depth) {
    if (current == ancestor) {
      below = true;
      break;
    }
    current = parent_of(current);
  }
  if (!below || pidfd_signal(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool synchronous_terminate_through(int pidfd, int pid) {
  if (pidfd < 0) return false;
  return terminate_process(Target{pid, pidfd});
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
  return terminate_process(Target{pid, -1});
}

bool make_sure_stopped(int pid) {
  if (pid <= 0) return false;
  if (wait_until_stopped(pid, kStopGrace)) return true;
  if (presence_of(pid) == Presence::kEnded) return false;
  if (!send_signal(pid, SIGSTOP)) return false;
  return wait_until_stopped(pid, kStopConfirm);
}

bool make_sure_stopped_through(int pidfd, int pid) {
  if (pidfd < 0 || pid <= 0) return false;
  if (wait_until_stopped(pid, kStopGrace) && pidfd_signal(pidfd, 0) == 0)
    return true;
  if (pidfd_signal(pidfd, 0) != 0 || is_zombie(pid)) return false;
  if (!send_signal_through(pidfd, pid, SIGSTOP)) return false;
  return wait_until_stopped(pid, kStopConfirm) && pidfd_signal(pidfd, 0) == 0;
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
