// Tests of the command runner, signals and process-tree termination, on real
// processes started by the tests themselves.
#include "common/qv_process.h"

#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_interrupt.h"

namespace {

// Standard output and error of this process, caught for one test step.
class OutputCapture {
 public:
  OutputCapture() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  ~OutputCapture() {
    if (active_) finish();
  }
  void finish() {
    active_ = false;
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool active_ = true;
  std::string out_;
  std::string err_;
};

// A child process running `argv`; with `out` its standard output is a pipe
// whose reading end is returned there.  With `ignore_term` the program starts
// with SIGTERM ignored.
pid_t spawn(const std::vector<std::string>& argv, FILE** out = nullptr,
            bool ignore_term = false) {
  int fds[2] = {-1, -1};
  if (out != nullptr && pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (out != nullptr) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
    }
    if (ignore_term) signal(SIGTERM, SIG_IGN);
    std::vector<char*> args;
    for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (out != nullptr) {
    close(fds[1]);
    *out = fdopen(fds[0], "r");
  }
  return pid;
}

std::vector<int> read_pids(FILE* in, int count) {
  std::vector<int> pids;
  char line[64];
  while (static_cast<int>(pids.size()) < count && fgets(line, sizeof line, in))
    pids.push_back(std::stoi(line));
  return pids;
}

// True while `pid` exists and is not a zombie.
bool running(int pid) {
  if (kill(pid, 0) != 0) return false;
  FILE* stat = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (stat == nullptr) return false;
  char text[512] = {};
  const bool got = fgets(text, sizeof text, stat) != nullptr;
  fclose(stat);
  const std::string s = got ? text : "";
  const auto close = s.rfind(')');
  return close == std::string::npos || s.at(close + 2) != 'Z';
}

int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  return status;
}

// A pid that no process has: a child that was started and reaped.
int vanished_pid() {
  const pid_t pid = spawn({"true"});
  reap(pid);
  return pid;
}

TEST(ExecuteCommand, ReturnsStatusAndAppendsAllOutput) {
  struct Case {
    const char* command;
    int want_status;
    std::string want_output;
  };
  const Case kCases[] = {
      {"exit 3", 3, ""},
      {"(echo out; echo err >&2; exit 1)", 1, "out\nerr\n"},
      {"printf 'a\\000b'", 0, std::string("a\0b", 3)},
      // Only the last simple command's standard error used to be joined.
      {"echo first >&2; echo second >&2", 0, "first\nsecond\n"},
      {"head -c 100000 /dev/zero | tr '\\000' x", 0, std::string(100000, 'x')},
      // A command ended by a signal was reported as status 0, i.e. success.
      {"kill -9 $$", 128 + SIGKILL, ""},
      {"echo partial; kill -TERM $$", 128 + SIGTERM, "partial\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    std::string output = "earlier:";
    EXPECT_EQ(c.want_status,
              qv_utils_common::execute_command(c.command, output));
    EXPECT_EQ("earlier:" + c.want_output, output);
  }
}

// True once `done` holds, looked at every 10 ms for up to `limit`.
bool holds_within(const std::function<bool()>& done,
                  std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(ExecuteCommand, ProcessLeftRunningDoesNotHoldTheRun) {
  // A command that started "sleep 600 &" kept the output pipe open, and the
  // run waited for the left-over process's end, not the command's.
  struct Case {
    const char* command;  // prints the left-over process's id first
    int want_status;
    std::string want_rest;  // in the output after that id's line
    // The left-over writes on: once the run has closed its end of the
    // pipe, its next write ends it (SIGPIPE), a moment after the run.
    bool writes_on;
  };
  const Case kCases[] = {
      {"sleep 600 & echo $!; echo started; exit 4", 4, "started\n", false},
      // What the command wrote is all collected, more than a pipe holds too.
      {"sleep 600 & echo $!; head -c 200000 /dev/zero | tr '\\000' x", 0,
       std::string(200000, 'x'), false},
      // A left-over process that never stops writing is read no longer than
      // the bound after the command's end.
      {"(while sleep 0.01; do echo spam; done) & echo $!; echo started", 0,
       "started\n", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    std::string output;
    OutputCapture capture;
    const auto start = std::chrono::steady_clock::now();
    const int status = qv_utils_common::execute_command(c.command, output);
    const auto took = std::chrono::steady_clock::now() - start;
    capture.finish();
    const auto end_of_id = output.find('\n');
    ASSERT_NE(std::string::npos, end_of_id) << output;
    const int left_over = std::stoi(output.substr(0, end_of_id));
    // A process that has ended is not signalled: its number may be
    // another process's by now.
    if (c.writes_on) {
      const bool ended = holds_within([&] { return !running(left_over); },
                                      std::chrono::seconds(30));
      EXPECT_TRUE(ended);
      if (!ended) kill(left_over, SIGKILL);
    } else {
      EXPECT_TRUE(running(left_over));
      kill(left_over, SIGKILL);
    }
    // What the left-over writes later is dropped: a Warning names it.
    EXPECT_NE(std::string::npos, (capture.out() + capture.err())
                                     .find("Warning: the process " +
                                           std::to_string(left_over) + " ("))
        << capture.out() << capture.err();
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_EQ(c.want_status, status);
    EXPECT_NE(std::string::npos, output.find(c.want_rest, end_of_id + 1))
        << output.substr(0, 200);
  }
}

// A reader slow to take what the command wrote (the runner saving a record
// per line) had its last lines dropped: the drain after the command's end
// was cut at one second although no process held the pipe any more, with a
// Warning about one.  Without a holder the pipe is read to its end.
TEST(ShellRunCollect, ASlowReaderGetsEverythingOnceNobodyHoldsThePipe) {
  qv_utils_common::ShellRun shell;
  // About 59 KB: it all fits in the pipe, so the command ends at once.
  ASSERT_TRUE(shell.start("seq 1 12000"));
  std::string got;
  const bool whole = shell.collect([&got](const char* data, std::size_t size) {
    got.append(data, size);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  EXPECT_TRUE(whole);
  EXPECT_TRUE(shell.left_holders().empty());
  std::string want;
  for (int i = 1; i <= 12000; ++i) want += std::to_string(i) + "\n";
  EXPECT_EQ(want.size(), got.size());
  EXPECT_TRUE(want == got);
}

// A command that printed without end grew the program's memory without
// end.  What passes the bound is read and not kept, and the run fails.
TEST(ExecuteCommand, OutputPastItsBoundIsCutAndFails) {
  std::string output = "before\n";
  OutputCapture capture;
  const int status = qv_utils_common::execute_command(
      "head -c " + std::to_string(qv_utils_common::kCommandOutputLimit + 5000) +
          " /dev/zero",
      output);
  capture.finish();
  EXPECT_EQ(qv_utils_common::kCommandOutputTooLong, status);
  EXPECT_EQ(7 + qv_utils_common::kCommandOutputLimit, output.size());
  EXPECT_NE(std::string::npos,
            capture.err().find("qv_utils_common::execute_command: error: the "
                               "output is longer than 67108864 bytes"))
      << capture.err();
}

// Output the program only passes on (a backup's file listing) failed a
// good run once it passed the bound: stream_command hands all of it on, in
// order, and returns the command's own status.
TEST(StreamCommand, HandsOnOutputOfAnyLengthWhole) {
  std::size_t size = 0;
  std::size_t wrong = 0;
  OutputCapture capture;
  const int status = qv_utils_common::stream_command(
      "head -c " + std::to_string(qv_utils_common::kCommandOutputLimit + 5000) +
          " /dev/zero | tr '\\000' x; echo end; exit 3",
      [&](const char* data, std::size_t piece) {
        for (std::size_t i = 0; i < piece; ++i, ++size)
          if (data[i] !=
              (size < qv_utils_common::kCommandOutputLimit + 5000
                   ? 'x'
                   : "end\n"[size - qv_utils_common::kCommandOutputLimit -
                             5000]))
            ++wrong;
      });
  capture.finish();
  EXPECT_EQ(3, status);
  EXPECT_EQ(qv_utils_common::kCommandOutputLimit + 5004, size);
  EXPECT_EQ(0u, wrong);
  EXPECT_EQ("", capture.err());
}

bool pausing = false;
bool pause_query() { return pausing; }

// A command that stopped itself, or a process it started that stopped,
// held the caller for good: only the archiver was watched for stops.  A
// stop nobody asked for now ends the command and what it started, with an
// Error naming the process and the signal; a stop during the program's own
// pause is left alone, and the command goes on once continued.
TEST(ExecuteCommand, AStopNotAskedForEndsTheCommand) {
  struct Case {
    const char* name;
    const char* command;
    std::string error;
  };
  const Case kCases[] = {
      {"the shell stops", "kill -STOP $$; echo never",
       "Error: the command stopped by SIGSTOP without the module asking for "
       "it; the command and what it started were ended: kill -STOP $$; echo "
       "never 2>&1"},
      // SIGSTOP below the shell: the kernel never discards it, whatever
      // process group the test runs in.
      {"a process below it stops", "sh -c 'kill -STOP $$'; echo never",
       " (sh) started by the command stopped by SIGSTOP without the module "
       "asking for it; the command and what it started were ended: "},
      {"a grandchild stops",
       "sh -c 'sh -c \"kill -STOP \\$\\$\"; echo never'; echo never",
       " (sh) started by the command stopped by SIGSTOP without"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string output;
    OutputCapture capture;
    const int status = qv_utils_common::execute_command(c.command, output);
    capture.finish();
    EXPECT_EQ(qv_utils_common::kCommandStopped, status);
    EXPECT_EQ(std::string::npos, output.find("never")) << output;
    EXPECT_NE(std::string::npos, (capture.out() + capture.err()).find(c.error))
        << capture.out() << capture.err();
  }

  // During the program's own pause the stop is its own: once the pause is
  // over and the command continued, it runs to its end.
  pausing = true;
  qv_utils_common::set_pause_query(pause_query);
  const pid_t resumer = ::fork();
  if (resumer == 0) {
    // Continues every stopped child of the test's shells, once.
    for (int i = 0; i < 2000; ++i) {
      const std::string found = [] {
        std::string out;
        FILE* ps = ::popen(
            "ps -eo pid=,stat=,args= | awk '$2 ~ /^T/ && "
            "/qv-paused-step/ {print $1}'",
            "r");
        char line[64];
        while (ps != nullptr && ::fgets(line, sizeof line, ps) != nullptr)
          out += line;
        if (ps != nullptr) ::pclose(ps);
        return out;
      }();
      if (!found.empty()) {
        ::kill(std::stoi(found), SIGCONT);
        ::_exit(0);
      }
      ::usleep(10000);
    }
    ::_exit(1);
  }
  std::string output;
  OutputCapture capture;
  const int status = qv_utils_common::execute_command(
      "sh -c 'kill -STOP $$; echo resumed' qv-paused-step", output);
  capture.finish();
  int resumer_status = 0;
  ::waitpid(resumer, &resumer_status, 0);
  qv_utils_common::set_pause_query(nullptr);
  pausing = false;
  EXPECT_EQ(0, status) << capture.out() << capture.err();
  EXPECT_EQ("resumed\n", output);
  EXPECT_TRUE(WIFEXITED(resumer_status) && WEXITSTATUS(resumer_status) == 0);
}

TEST(ExecuteCommand, PipeThatCannotBeOpenedGivesOneAndAMessage) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens pipes of its own to check memory, and with no
  // descriptor left it reports false errors.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  std::string output;
  int status = 0;
  OutputCapture capture;
  rlimit no_new_files = saved;
  no_new_files.rlim_cur = 3;  // descriptors 0 to 2 only: the pipe cannot open
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &no_new_files));
  status = qv_utils_common::execute_command("true", output);
  setrlimit(RLIMIT_NOFILE, &saved);
  capture.finish();
  EXPECT_EQ(qv_utils_common::kCommandNotStarted, status);
  EXPECT_EQ("", output);
  EXPECT_EQ("Couldn't start OS command: true 2>&1: Too many open files\n",
            capture.err());
}

// A command line longer than the kernel takes for one argument can't be
// started: that gave 1, as a command's own failure, and the line was echoed
// whole to standard error.
TEST(ExecuteCommand, LineThatCannotStartIsToldApartAndCut) {
  const std::string command = "echo " + std::string(200000, 'x');
  std::string output;
  OutputCapture capture;
  const int status = qv_utils_common::execute_command(command, output);
  capture.finish();
  EXPECT_EQ(qv_utils_common::kCommandNotStarted, status);
  EXPECT_EQ("", output);
  EXPECT_EQ(0u, capture.err().rfind("Couldn't start OS command: echo xxx", 0))
      << capture.err().substr(0, 100);
  EXPECT_NE(std::string::npos,
            capture.err().find("x... (200010 bytes): Argument list too long\n"))
      << capture.err().substr(0, 100);
  EXPECT_LT(capture.err().size(), 2000u);
}

// A script that hangs held the run without a word.
TEST(ExecuteCommand, CommandStillRunningIsReportedAtEachInterval) {
  const auto saved = qv_utils_common::still_running_interval();
  EXPECT_EQ(std::chrono::milliseconds(std::chrono::minutes(1)), saved);
  qv_utils_common::set_still_running_interval(std::chrono::milliseconds(100));
  std::string output;
  OutputCapture capture;
  // Each report reaches the captured output as it is written.
  const auto flags = std::cout.flags();
  std::cout.setf(std::ios::unitbuf);
  // The command runs until this test's captured output (its parent's)
  // holds the third report, however late a busy machine lets it come; the
  // count of looks is a hang guard alone.
  const std::string command =
      "i=0; while [ $i -lt 6000 ] && [ \"$(cat /proc/$PPID/fd/1 "
      "/proc/$PPID/fd/2 | grep -c 'still running after')\" -lt 3 ]; do "
      "sleep 0.01; i=$((i+1)); done";
  const auto start = std::chrono::steady_clock::now();
  const int status = qv_utils_common::execute_command(command, output);
  const auto took = std::chrono::steady_clock::now() - start;
  std::cout.flags(flags);
  capture.finish();
  qv_utils_common::set_still_running_interval(saved);
  EXPECT_EQ(0, status);
  const std::string text = capture.out() + capture.err();
  // One report each time the command has run another 100 ms: the three it
  // waited for, and never more than its run time allows.
  long reports = 0;
  const std::string kReport = "Warning: still running after ";
  const std::string kCommand = " s: " + command + " 2>&1";
  for (auto at = text.find(kReport); at != std::string::npos;
       at = text.find(kReport, at + 1)) {
    const auto seconds_end = text.find(" s: ", at);
    if (seconds_end != std::string::npos &&
        text.compare(seconds_end, kCommand.size(), kCommand) == 0)
      ++reports;
  }
  EXPECT_GE(reports, 3) << text;
  EXPECT_LE(reports, took / std::chrono::milliseconds(100)) << text;
}

// A command run by a program that was killed ran on: its shell, the
// program's direct child, now has the parent-death signal.
TEST(ExecuteCommand, TheShellDiesWithTheProgram) {
  char dir_template[] = "/tmp/qv_process_test.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir_template));
  const std::string pid_file = std::string(dir_template) + "/pid";
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    std::string output;
    qv_utils_common::execute_command(
        "echo $$ > '" + pid_file + "'; exec sleep 600", output);
    _exit(0);
  }
  int shell = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (shell == 0 && std::chrono::steady_clock::now() < deadline) {
    FILE* in = fopen(pid_file.c_str(), "r");
    if (in != nullptr) {
      if (fscanf(in, "%d", &shell) != 1) shell = 0;
      fclose(in);
    }
    if (shell == 0) usleep(10000);
  }
  ASSERT_GT(shell, 0);
  kill(program, SIGKILL);
  reap(program);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (running(shell) && std::chrono::steady_clock::now() < limit)
    usleep(10000);
  EXPECT_FALSE(running(shell));
  kill(shell, SIGKILL);
  unlink(pid_file.c_str());
  rmdir(dir_template);
}

TEST(ExecuteCommand, StatusThatCannotBeCollectedIsAFailure) {
  // With SIGCHLD ignored the child is reaped by the kernel and pclose fails;
  // that used to come back as status 0.
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(0, sigaction(SIGCHLD, &ignore, &saved));
  std::string output;
  OutputCapture capture;
  const int status = qv_utils_common::execute_command("echo hi", output);
  sigaction(SIGCHLD, &saved, nullptr);
  capture.finish();
  EXPECT_EQ(-1, status);
  EXPECT_EQ("hi\n", output);
  EXPECT_EQ(0u,
            capture.err().rfind("qv_utils_common::execute_command: error: "
                                "cannot collect the status of: echo hi 2>&1",
                                0))
      << capture.err();
}

TEST(SendSignal, ReportsWhatItDid) {
  const pid_t child = spawn({"sleep", "1000"});
  ASSERT_GT(child, 0);
  const int gone = vanished_pid();
  const std::string c = std::to_string(child);
  struct Case {
    int pid;
    int signal;
    bool want;
    std::string want_out;
  };
  const Case kCases[] = {
      {0, SIGTSTP, true, ""},
      {-1, SIGCONT, false, ""},  // never every process of the host
      {gone, SIGTERM, false, ""},
      {child, SIGCONT, true, "sent signal 18 to the process: " + c + "\n"},
      {child, 1000, false,
       "No permissions to send signal 1000 the process: " + c + "\n"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(std::to_string(k.pid) + " " + std::to_string(k.signal));
    OutputCapture capture;
    EXPECT_EQ(k.want, qv_utils_common::send_signal(k.pid, k.signal));
    capture.finish();
    EXPECT_EQ(k.want_out, capture.out());
    EXPECT_EQ("", capture.err());
  }
  kill(child, SIGKILL);
  reap(child);
}

// Signals sent by number reached whatever process had the number by then.
// Through a process descriptor, an ended process is never signalled again,
// and a descriptor is taken only for a process of the caller's own tree.
TEST(SignalThrough, ReachesOnlyTheProcessTheDescriptorHolds) {
  EXPECT_EQ(-1, qv_utils_common::open_pidfd_below(1, getpid()));
  EXPECT_EQ(-1, qv_utils_common::open_pidfd_below(getpid(), vanished_pid()));
  const pid_t child = spawn({"sleep", "1000"});
  const int fd = qv_utils_common::open_pidfd_below(child, getpid());
  ASSERT_GE(fd, 0);
  {
    OutputCapture capture;
    EXPECT_TRUE(qv_utils_common::send_signal_through(fd, child, SIGSTOP));
    capture.finish();
    EXPECT_EQ("sent signal 19 to the process: " + std::to_string(child) + "\n",
              capture.out());
  }
  EXPECT_TRUE(qv_utils_common::make_sure_stopped_through(fd, child));
  kill(child, SIGKILL);
  reap(child);
  OutputCapture capture;
  EXPECT_FALSE(qv_utils_common::send_signal_through(fd, child, SIGCONT));
  EXPECT_FALSE(qv_utils_common::make_sure_stopped_through(fd, child));
  EXPECT_TRUE(qv_utils_common::synchronous_terminate_through(fd, child));
  EXPECT_FALSE(qv_utils_common::send_signal_through(-1, child, SIGCONT));
  capture.finish();
  EXPECT_EQ("", capture.out());
  EXPECT_EQ("Process with pid:" + std::to_string(child) + " exited\n",
            capture.err());
  close(fd);
}

TEST(SynchronousTerminate, EndsProcessesAndCountsEndedOnesAsTerminated) {
  // The grandchild ends at once on SIGTERM and its own parent reaps it; the
  // SIGKILL a second later used to fail on it and report a failure.
  FILE* out = nullptr;
  const pid_t parent =
      spawn({"bash", "-c", "sleep 1000 & echo $!; wait"}, &out);
  const std::vector<int> grandchild = read_pids(out, 1);
  ASSERT_EQ(1u, grandchild.size());
  {
    OutputCapture capture;
    EXPECT_TRUE(qv_utils_common::synchronous_terminate(grandchild[0]));
    capture.finish();
    EXPECT_EQ("Process with pid:" + std::to_string(grandchild[0]) + " exited\n",
              capture.err());
    EXPECT_FALSE(running(grandchild[0]));
  }
  fclose(out);
  reap(parent);

  // Started with SIGTERM ignored; "ready" shows the program is in place.
  FILE* ready = nullptr;
  const pid_t stubborn =
      spawn({"bash", "-c", "echo ready; exec sleep 1000"}, &ready, true);
  ASSERT_EQ('r', fgetc(ready));
  // A child that has ended but is not reaped yet: a zombie.
  const pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  siginfo_t info{};
  ASSERT_EQ(0, waitid(P_PID, zombie, &info, WEXITED | WNOWAIT));
  {
    OutputCapture capture;
    EXPECT_TRUE(qv_utils_common::synchronous_terminate(stubborn));
    EXPECT_TRUE(qv_utils_common::synchronous_terminate(zombie));
    capture.finish();
    EXPECT_EQ("Process with pid:" + std::to_string(zombie) + " exited\n",
              capture.err());
  }
  const int status = reap(stubborn);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  fclose(ready);
  reap(zombie);

  const int gone = vanished_pid();
  OutputCapture capture;
  EXPECT_FALSE(qv_utils_common::synchronous_terminate(0));
  EXPECT_FALSE(qv_utils_common::synchronous_terminate(gone));
  capture.finish();
  EXPECT_EQ("Process with pid:" + std::to_string(gone) + " does not exist\n",
            capture.err());
}

TEST(KillChilds, EndsChildrenAndGrandchildrenButNotTheProcessItself) {
  // The top process waits for its children, then keeps running as "sleep":
  // it must still be there afterwards, never signalled.
  FILE* out = nullptr;
  const pid_t top = spawn({"bash", "-c",
                           "sleep 1000 & echo $!\n"
                           "bash -c 'sleep 1000 & echo $!; wait' & echo $!\n"
                           "wait; exec sleep 1000"},
                          &out);
  const std::vector<int> below = read_pids(out, 3);
  ASSERT_EQ(3u, below.size());
  OutputCapture capture;
  qv_utils_common::kill_childs(top);
  capture.finish();
  for (int pid : below) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(running(pid));
    EXPECT_NE(std::string::npos,
              capture.out().find("PID was terminated: " + std::to_string(pid) +
                                 "\n"));
  }
  EXPECT_EQ(std::string::npos, capture.out().find("Error terminate PID"));
  EXPECT_TRUE(running(top));
  kill(top, SIGKILL);
  const int status = reap(top);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  fclose(out);
}

TEST(KillChilds, OwnProcessListsOnlyRealChildren) {
  // The ps run that lists this process's children is one of them itself; it
  // has ended when it is visited and used to be reported as
  // "Error terminate PID: ".
  const pid_t child = spawn({"sleep", "1000"});
  OutputCapture capture;
  qv_utils_common::kill_childs(getpid());
  capture.finish();
  EXPECT_EQ("PID was terminated: " + std::to_string(child) + "\n",
            capture.out());
  const int status = reap(child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  OutputCapture nothing;
  qv_utils_common::kill_childs(0);
  nothing.finish();
  EXPECT_EQ("", nothing.out());
}

TEST(GetNodename, MatchesTheHostname) {
  char name[256] = {};
  ASSERT_EQ(0, gethostname(name, sizeof name));
  EXPECT_EQ(name, qv_utils_common::get_nodename());
}

}  // namespace
