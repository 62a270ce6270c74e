// Running the built qv_btrfs as the backup client does: one process per
// operation, its standard output, standard error and exit code captured
// separately.  Used inside scripts/sandbox.sh, where /opt/quarvel is a tmpfs.
#pragma once

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/qv_paths.h"
#include "support/files.h"
#include "support/log_text.h"

namespace qv_test {

struct Result {
  int exit_code = -1;   // -1 when the process did not exit normally
  int term_signal = 0;  // the signal that ended it, if any
  // With `own_peak`: the process's own peak resident size in KiB, as it
  // stood when it ended (the processes it started not counted); else -1.
  long peak_kib = -1;
  std::string out;
  std::string err;
};

// True when anything, a dangling link too, is at `path`.
inline bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The peak resident size (VmHWM, KiB) of `pid` as /proc shows it; -1 when
// it can't be read.
inline long peak_resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
  return -1;
}

// Waits for the traced child `pid` (stopped at its exec) to end, passing on
// every signal it gets, and reads its peak resident size when it is about
// to end, its memory still there.
inline long wait_measuring_peak(pid_t pid, int& status) {
  long peak = -1;
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
  ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  for (;;) {
    if (::waitpid(pid, &status, 0) < 0) {
      if (errno == EINTR) continue;
      return peak;
    }
    if (!WIFSTOPPED(status)) return peak;
    long pass = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
      peak = peak_resident_kib(pid);
    else
      pass = WSTOPSIG(status);
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(pass));
  }
}

// Runs `program` with `args` (argv[0] is `argv0`, default the program path)
// and extra environment variables; standard input is /dev/null.  With
// `own_peak`, the result holds the program's own peak resident size.
inline Result run_program(const std::string& program,
                          const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {},
                          const std::string& argv0 = "",
                          bool own_peak = false) {
  char out_tmpl[] = "/tmp/qv-e2e-out.XXXXXX";
  char err_tmpl[] = "/tmp/qv-e2e-err.XXXXXX";
  int out_fd = ::mkstemp(out_tmpl);
  int err_fd = ::mkstemp(err_tmpl);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("mkstemp failed");

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);  // never an orphaned group: stop signals get delivered
    int in_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    for (const auto& kv : env) ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
    std::vector<char*> argv;
    std::string first = argv0.empty() ? program : argv0;
    argv.push_back(const_cast<char*>(first.c_str()));
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (own_peak) {
      // The leak checker of the sanitizer build can't run in a traced
      // process; the build's other runs check for leaks.
      const char* asan = ::getenv("ASAN_OPTIONS");
      const std::string options =
          std::string(asan == nullptr ? "" : asan) + ":detect_leaks=0";
      ::setenv("ASAN_OPTIONS", options.c_str(), 1);
      ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Result r;
  if (own_peak && WIFSTOPPED(status))
    r.peak_kib = wait_measuring_peak(pid, status);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  ::close(out_fd);
  ::close(err_fd);
  r.out = read_file(out_tmpl);
  r.err = read_file(err_tmpl);
  ::unlink(out_tmpl);
  ::unlink(err_tmpl);
  return r;
}

// The program under test: build/qv_btrfs.
inline std::string program_path() { return QV_PROGRAM; }

inline Result run_module(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {}) {
  return run_program(program_path(), args, env);
}

// The log file of the program as installed: /opt/quarvel/log/qv_btrfs.log.
inline std::string log_file() { return QV_INSTALL_ROOT "/log/qv_btrfs.log"; }

// True inside scripts/sandbox.sh; tests of the shipped paths refuse to run
// elsewhere so they can never touch the machine's own /opt/quarvel.
inline bool in_sandbox() {
  const char* v = std::getenv("QV_IN_SANDBOX");
  return v && std::string(v) == "1";
}

// Resets what earlier cases left in the sandbox's /opt/quarvel.
inline void reset_install_root() {
  std::system("rm -rf " QV_INSTALL_ROOT "/log/* " QV_INSTALL_ROOT
              "/etc/* " QV_INSTALL_ROOT "/var/tasks/* " QV_INSTALL_ROOT
              "/var/quarvel-modules");
}

// A complete logger configuration, as on an installed host, so the first log
// record of a run adds no "config file is absent" warning to stderr.
inline void install_logger_config() {
  write_file(quarvel::path::kLoggerConfig,
             "log_level Info\nlog_file_max_size 1\nlog_file_max_rotate 10\n");
}

}  // namespace qv_test
