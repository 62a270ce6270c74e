// The module's signal handling: what the six handlers are, how a termination
// ends the process wherever it arrives (inside a log record, an outside
// command, a pause, a stuck call, a fault), the pause and resume sequence,
// and the clean-up of the interrupted operation.  Cases that end or stop a
// process run in a forked child.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/qv_log_destination.h"
#include "common/qv_logger.h"
#include "common/qv_process.h"
#include "module/qv_module_signal_handler.h"
#include "support/capture_output.h"
#include "support/forked_child.h"
#include "support/test_module.h"

using qv_test::Argv;
using qv_test::TestModule;

namespace {

namespace fs = boost::filesystem;
using qv_test::ForkedChild;

constexpr int kHandled[] = {SIGINT,  SIGTERM, SIGHUP, SIGSEGV,
                            SIGTSTP, SIGCONT, SIGPIPE};

// A module whose release hook reports on standard output that it ran.
class ReportingModule : public TestModule {
 public:
  ReportingModule() { options_.operation = OP_BACKUP; }
  bool release_resource_after_backup() override {
    std::cout << "release hook ran" << std::endl;
    return true;
  }
};

// A log destination that raises a signal while it writes the line, that is
// while the destination's lock is held.
class RaisingDestination : public QvDestination::QvLogger {
 public:
  explicit RaisingDestination(int sig) : sig_(sig) {}

 protected:
  int write_log_impl(const std::string& line) override {
    std::raise(sig_);
    std::cout << line << std::flush;
    return 0;
  }

 private:
  int sig_;
};

void install_handlers(QvModuleUniversal& module) {
  module.signal_handler = QvModuleSignalHandler::init(&module);
}

std::string terminated_line(pid_t pid) {
  return "Info: Module was terminated. PID: " + std::to_string(pid) + "\n";
}

// Starts `sleep 600` as a child of the calling process, its output going
// nowhere, and returns its pid once it runs the new program (before that it
// still has the caller's handlers).
pid_t start_sleeper() {
  int exec_done[2];
  if (::pipe2(exec_done, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(exec_done[1]);
  char byte;
  while (::read(exec_done[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(exec_done[0]);
  return pid;
}

TEST(SignalHandler, HandlersInstalledAndDefaultsRestoredOnDestruction) {
  {
    TestModule module;
    Argv argv({"-V"});
    ASSERT_TRUE(module.init(argv.argc(), argv.argv()));
    for (int sig : kHandled) {
      SCOPED_TRACE(sig);
      struct sigaction current {};
      ASSERT_EQ(0, sigaction(sig, nullptr, &current));
      // Caught, not ignored: SIGPIPE too has a handler that does nothing.
      EXPECT_NE(reinterpret_cast<void*>(SIG_DFL),
                reinterpret_cast<void*>(current.sa_handler));
      EXPECT_NE(reinterpret_cast<void*>(SIG_IGN),
                reinterpret_cast<void*>(current.sa_handler));
    }
  }
  for (int sig : kHandled) {
    SCOPED_TRACE(sig);
    struct sigaction current {};
    ASSERT_EQ(0, sigaction(sig, nullptr, &current));
    EXPECT_EQ(reinterpret_cast<void*>(SIG_DFL),
              reinterpret_cast<void*>(current.sa_handler));
    EXPECT_EQ(0, current.sa_flags & SA_SIGINFO);
  }
}

TEST(SignalHandler, WriteToAClosedPipeFailsInsteadOfEndingTheProcess) {
  ForkedChild child([] {
    TestModule module;
    install_handlers(module);
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(2);
    ::close(fds[0]);
    const ssize_t written = ::write(fds[1], "x", 1);
    ::_exit(written == -1 && errno == EPIPE ? 0 : 1);
  });
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// Once the run's result is known, a late termination signal no longer
// replaces it: the process ends with its own code after the handlers are gone.
TEST(SignalHandler, HeldTerminationSignalsLeaveTheFinishedRunsCode) {
  ForkedChild child([] {
    {
      ReportingModule module;
      install_handlers(module);
      QvModuleSignalHandler::hold_termination_signals();
    }
    std::raise(SIGTERM);
    std::raise(SIGINT);
    ::_exit(3);
  });
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(3, WEXITSTATUS(status));
  EXPECT_EQ("", child.output());
}

// Wherever a termination signal finds the main flow, the children are ended,
// the release hook runs, the terminated line is logged and the code is 17.
TEST(SignalTermination, EndsWithSeventeenWhereverTheSignalArrives) {
  enum class Where { kInsideLogRecord, kAtCheckPoint, kInsideCommand };
  struct Case {
    const char* name;
    int sig;
    Where where;
  };
  const Case kCases[] = {
      // A handler that logged would wait forever on the destination's lock.
      {"SIGTERM inside a log record", SIGTERM, Where::kInsideLogRecord},
      {"SIGINT inside a log record", SIGINT, Where::kInsideLogRecord},
      {"SIGSEGV sent inside a log record", SIGSEGV, Where::kInsideLogRecord},
      {"SIGTERM before a log record", SIGTERM, Where::kAtCheckPoint},
      // The command's shell sends the signal and keeps a child running.
      {"SIGTERM while a command runs", SIGTERM, Where::kInsideCommand},
      {"SIGINT while a command runs", SIGINT, Where::kInsideCommand},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    char pid_file[] = "/tmp/qv-signal-test.XXXXXX";
    ::close(::mkstemp(pid_file));
    ForkedChild child([&c, &pid_file] {
      ReportingModule module;
      install_handlers(module);
      switch (c.where) {
        case Where::kInsideLogRecord:
          QvLogStream::set_default_loggers(
              std::make_unique<RaisingDestination>(c.sig));
          QvLogStream(QvLogLvl::Info) << "a record" << std::endl;
          break;
        case Where::kAtCheckPoint:
          std::raise(c.sig);
          QvLogStream(QvLogLvl::Info) << "a record" << std::endl;
          break;
        case Where::kInsideCommand: {
          std::string out;
          qv_utils_common::execute_command(
              "sleep 600 >/dev/null & echo $! >" + std::string(pid_file) +
                  "; kill -" + std::to_string(c.sig) + " $PPID; wait",
              out);
          break;
        }
      }
      std::cout << "went on" << std::endl;
    });
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(17, WEXITSTATUS(status)) << child.output();
    const std::string& out = child.output();
    const auto release = out.find("release hook ran\n");
    const auto terminated = out.find(terminated_line(child.pid()));
    EXPECT_NE(std::string::npos, release) << out;
    EXPECT_NE(std::string::npos, terminated) << out;
    EXPECT_LT(release, terminated) << out;
    EXPECT_EQ(std::string::npos, out.find("went on")) << out;
    if (c.where == Where::kInsideCommand) {
      std::string text;
      std::getline(std::ifstream(pid_file) >> std::ws, text);
      ASSERT_FALSE(text.empty());
      EXPECT_TRUE(qv_test::ends(std::stoi(text)))
          << "the command's child outlived the module";
    }
    ::unlink(pid_file);
  }
}

// A main flow that never reaches a wait or a check point (stuck in a call
// that does not return) is ended by the last-resort path.
TEST(SignalTermination, StuckMainFlowIsEndedByTheLastResortPath) {
  int hold[2];
  ASSERT_EQ(0, ::pipe(hold));
  ForkedChild child([&hold] {
    ReportingModule module;
    install_handlers(module);
    std::cout << "sleeper " << start_sleeper() << "\n" << std::flush;
    std::raise(SIGTERM);
    char byte;
    (void)::read(hold[0], &byte, 1);  // nobody ever writes
    std::cout << "went on" << std::endl;
  });
  ASSERT_TRUE(child.read_until("\n"));
  const pid_t sleeper =
      std::stoi(child.output().substr(child.output().find(' ') + 1));
  const int status = child.wait();
  ::close(hold[0]);
  ::close(hold[1]);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(17, WEXITSTATUS(status));
  EXPECT_NE(std::string::npos,
            child.output().find(terminated_line(child.pid())))
      << child.output();
  EXPECT_EQ(std::string::npos, child.output().find("went on"));
  EXPECT_TRUE(qv_test::ends(sleeper));
}

// A fault cannot return to the faulting code: the last-resort path ends the
// process with 17 and takes its children along.
TEST(SignalTermination, FaultEndsWithSeventeen) {
  ForkedChild child([] {
    ReportingModule module;
    install_handlers(module);
    std::cout << "sleeper " << start_sleeper() << "\n" << std::flush;
    void* page =
        ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile char*>(page) = 1;
    std::cout << "went on" << std::endl;
  });
  ASSERT_TRUE(child.read_until("\n"));
  const pid_t sleeper =
      std::stoi(child.output().substr(child.output().find(' ') + 1));
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(17, WEXITSTATUS(status));
  EXPECT_NE(std::string::npos,
            child.output().find(terminated_line(child.pid())))
      << child.output();
  EXPECT_TRUE(qv_test::ends(sleeper));
}

// A child body: a SIGTSTP arrives while an archiver (a sleeper) runs, and
// the next log record acts on it; "went on" shows the pause has ended.
void pause_with_an_archiver() {
  ReportingModule module;
  install_handlers(module);
  const pid_t archiver = start_sleeper();
  module.qvfd_pid = archiver;
  module.qvfd_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, archiver, 0));
  std::cout << "archiver " << archiver << "\n" << std::flush;
  std::raise(SIGTSTP);
  QvLogStream(QvLogLvl::Info) << "check point" << std::endl;
  std::cout << "went on, paused " << module.is_paused() << std::endl;
  ::kill(archiver, SIGKILL);
  ::waitpid(archiver, nullptr, 0);
}

// The module waits (it is not stopped) while the archiver is stopped; SIGCONT
// resumes both, each forwarding reported on standard output.
TEST(SignalPause, PauseStopsTheArchiverAndContinueResumesBoth) {
  ForkedChild child(pause_with_an_archiver);
  ASSERT_TRUE(child.read_until(" put on pause\n"));
  const std::string& out = child.output();
  const pid_t archiver = std::stoi(out.substr(out.find(' ') + 1));
  EXPECT_TRUE(qv_test::reaches_state(archiver, 'T'));
  EXPECT_NE('T', qv_test::process_state(child.pid()));
  EXPECT_EQ(std::string::npos, out.find("went on"));

  ::kill(child.pid(), SIGCONT);
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  const std::string a = std::to_string(archiver);
  const std::string p = std::to_string(child.pid());
  const std::vector<std::string> in_order = {
      "sent signal 20 to the process: " + a + "\n",
      "Info: Module pid: " + p + " put on pause\n",
      "Info: Module pid: " + p + " continue working\n",
      "sent signal 18 to the process: " + a + "\n", "went on, paused 0\n"};
  std::size_t at = 0;
  for (const std::string& line : in_order) {
    SCOPED_TRACE(line);
    const auto found = child.output().find(line, at);
    ASSERT_NE(std::string::npos, found) << child.output();
    at = found + line.size();
  }
}

// Every pause and continue is acted on in the order they arrived, also when
// several arrived before the main flow looked; with no archiver nothing is
// sent.
TEST(SignalPause, EventsAreActedOnInTheOrderTheyArrived) {
  struct Case {
    const char* name;
    std::vector<int> raised;
    bool stays_paused;  // until the test sends SIGCONT
    std::vector<const char*> lines;
  };
  const Case kCases[] = {
      {"pause alone", {SIGTSTP}, true, {"put on pause", "continue working"}},
      {"pause then continue",
       {SIGTSTP, SIGCONT},
       false,
       {"put on pause", "continue working"}},
      {"continue then pause",
       {SIGCONT, SIGTSTP},
       true,
       {"continue working", "put on pause", "continue working"}},
      {"continue alone", {SIGCONT}, false, {"continue working"}},
      // Only the last event of each kind was kept: the first pause was lost
      // and "continue working" came first, with no pause before it.
      {"pause, continue, pause",
       {SIGTSTP, SIGCONT, SIGTSTP},
       true,
       {"put on pause", "continue working", "put on pause",
        "continue working"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ForkedChild child([&c] {
      ReportingModule module;
      install_handlers(module);
      for (int sig : c.raised) std::raise(sig);
      QvLogStream(QvLogLvl::Info) << "check point" << std::endl;
      std::cout << "went on" << std::endl;
    });
    if (c.stays_paused) {
      ASSERT_TRUE(child.read_until("put on pause\n")) << child.output();
      EXPECT_EQ(std::string::npos, child.output().find("went on"));
      ::kill(child.pid(), SIGCONT);
    }
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    const std::string& out = child.output();
    EXPECT_EQ(std::string::npos, out.find("sent signal")) << out;
    std::size_t at = 0;
    for (const char* line : c.lines) {
      const auto found = out.find(line, at);
      ASSERT_NE(std::string::npos, found) << line << " in\n" << out;
      at = found + 1;
    }
    EXPECT_EQ(std::string::npos, out.find("continue working", at)) << out;
    EXPECT_NE(std::string::npos, out.find("went on", at)) << out;
  }
}

TEST(SignalPause, TerminationDuringAPauseEndsWithSeventeen) {
  ForkedChild child(pause_with_an_archiver);
  ASSERT_TRUE(child.read_until(" put on pause\n"));
  const pid_t archiver =
      std::stoi(child.output().substr(child.output().find(' ') + 1));
  ::kill(child.pid(), SIGTERM);
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(17, WEXITSTATUS(status));
  EXPECT_NE(std::string::npos, child.output().find("release hook ran"));
  EXPECT_NE(std::string::npos,
            child.output().find(terminated_line(child.pid())));
  EXPECT_EQ(std::string::npos, child.output().find("went on"));
  // The archiver is let go on only to end: no line tells the parent that a
  // continue signal was passed on.
  EXPECT_EQ(std::string::npos, child.output().find("sent signal 18"))
      << child.output();
  EXPECT_TRUE(qv_test::ends(archiver));
}

// The clean-up of the interrupted operation, called directly.
TEST(ShutdownCleanUp, RemovesWhatTheInterruptedOperationOwns) {
  struct Case {
    const char* name;
    QvModuleOperations operation;
    bool allowed;  // remove_tmp_directory_on_close
    bool created;  // define_restore_directory made the destination
    bool release;  // the release hook runs
    bool destination_removed;
    bool reference_removed;
  };
  const Case kCases[] = {
      // A backup's reference folder is unpacked again by the rerun from the
      // client's state file, which stays.
      {"backup", OP_BACKUP, true, false, true, false, true},
      {"backup of a list", OP_BACKUP_LIST, true, false, true, false, true},
      {"replica creation", OP_CREATE_REPLICA, true, false, true, false, true},
      {"restore into a created directory", OP_RESTORE, true, true, false, true,
       true},
      // The caller's own -d directory is never removed.
      {"restore into the caller's directory", OP_RESTORE, true, false, false,
       false, true},
      {"restore, module keeps its directory", OP_RESTORE, false, true, false,
       false, true},
      {"replica application", OP_APPLY_REPLICA, true, true, false, false, true},
      {"version", OP_VERSION, true, true, false, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path base = fs::temp_directory_path() / fs::unique_path();
    const fs::path destination = base / "rec.rest";
    const fs::path reference = base / "ref.snap_dir";
    fs::create_directories(destination / "restored");
    fs::create_directories(reference);
    TestModule module;
    module.options_.operation = c.operation;
    module.options_.tmp_operation_directory = destination.string();
    module.reference_snapshot_directory = reference.string();
    module.remove_tmp_directory_on_close = c.allowed;
    module.restore_directory_created = c.created;
    // What the roads hold from their checks on.
    auto hold = [&module, &destination, &reference] {
      std::string error;
      module.held_operation_directory = quarvel::HeldFolder::open(
          destination.string(), quarvel::LinkAtFolder::follow, error);
      module.held_reference_directory = quarvel::HeldFolder::open(
          reference.string(), quarvel::LinkAtFolder::refuse, error);
    };
    hold();
    std::string out;
    {
      qv_test::CaptureOutput capture;
      module.handle_shutdown_signal();
      out = capture.out.text();
    }
    EXPECT_TRUE(module.shutdown_requested);
    EXPECT_EQ(c.release, module.calls == std::vector<std::string>{"release"});
    EXPECT_EQ(c.destination_removed, !fs::exists(destination));
    EXPECT_EQ(c.reference_removed, !fs::exists(reference));
    EXPECT_EQ(c.destination_removed,
              out.find("Info: Remove temporary operation directory: " +
                       destination.string() + "\n") != std::string::npos)
        << out;
    // The end of a restore removes what a termination would: a destination
    // the caller named used to be removed there too.
    if (c.operation == OP_RESTORE) {
      fs::create_directories(destination / "restored");
      fs::create_directories(reference);
      hold();
      module.last = true;
      qv_test::CaptureOutput capture;
      module.close_restore();
      EXPECT_EQ(c.destination_removed, !fs::exists(destination));
      EXPECT_FALSE(fs::exists(reference));
    }
    fs::remove_all(base);
  }
}

}  // namespace
