// Signals sent to the built program while it backs up or restores a real
// BTRFS subvolume through the archiving-tool stand-in: a termination ends it
// with 17 and leaves no process behind, a pause stops the archiver while the
// module waits, and a closed standard output does not kill it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_paths.h"
#include "common/qv_quoting.h"
#include "support/backup_run_fixture.h"
#include "support/btrfs_fixture.h"
#include "support/e2e_support.h"
#include "support/forked_child.h"
#include "support/module_processes.h"

namespace {

using qv_test::BtrfsFixture;
using qv_test::exec_module;
using qv_test::left_behind;
using qv_test::marked_processes;
using qv_test::number_after;
using qv_test::start_module;
using qv_test::unique_mark;

const char* const kLockDirectory = quarvel::path::kLocksDirectory;
const char kFileLines[][32] = {
    "MAIN ARCHIVE FILENAME:", "MAIN SNAPSHOT FILENAME:",
    "MAIN ARCHIVE SIGN FILENAME:"};

std::string sh(const std::string& cmd) { return BtrfsFixture::sh(cmd); }
std::string q(const std::string& v) { return quarvel::shell_quoted(v); }

using qv_test::contains;

class SignalE2e : public qv_test::BackupRunTest {
 protected:
  SignalE2e() : BackupRunTest("signal test disk") {}
};

TEST_F(SignalE2e,
       TerminationDuringABackupEndsWithSeventeenAndLeavesNothingRunning) {
  // A hang-up (the client's session or terminal gone) is a termination too.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::string mark = unique_mark();
    const std::string name = "full" + std::to_string(sig);
    auto module =
        start_module(backup_args(name), {{"QVFD_SLEEP", "600"}}, mark);
    ASSERT_TRUE(module->read_until("QVFD PID: ")) << module->output();
    ASSERT_TRUE(module->read_until("\n"));
    const pid_t stand_in = number_after(module->output(), "QVFD PID: ");
    ASSERT_GT(stand_in, 0);
    ASSERT_TRUE(qv_test::is_alive(stand_in));
    ASSERT_GE(marked_processes(mark).size(), 2u);  // qvfd, its sleep

    ::kill(module->pid(), sig);
    const int status = module->wait();
    const std::string& out = module->output();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(17, WEXITSTATUS(status)) << out;
    EXPECT_TRUE(contains(out, "Info: Module was terminated. PID: " +
                                  std::to_string(module->pid()) + "\n"))
        << out;
    for (const char* line : kFileLines)
      EXPECT_FALSE(contains(out, line)) << out;
    EXPECT_EQ(std::set<pid_t>{}, left_behind(mark));
    EXPECT_FALSE(qv_test::is_alive(stand_in));

    // The lock file stays (the module object was not destroyed) and does not
    // block the next backup of the resource.
    EXPECT_NE("", sh(std::string("ls -A ") + kLockDirectory));
    const qv_test::Result next =
        qv_test::run_module(backup_args(name + "next"));
    EXPECT_EQ(0, next.exit_code) << next.out << next.err;
    for (const char* line : kFileLines) EXPECT_TRUE(contains(next.out, line));
  }
}

TEST_F(SignalE2e, PauseStopsTheArchiverAndContinueCompletesTheBackup) {
  const std::string mark = unique_mark();
  auto module =
      start_module(backup_args("paused"), {{"QVFD_SLEEP", "2"}}, mark);
  ASSERT_TRUE(module->read_until("QVFD PID: ")) << module->output();
  ASSERT_TRUE(module->read_until("\n"));
  const pid_t stand_in = number_after(module->output(), "QVFD PID: ");
  ASSERT_GT(stand_in, 0);

  ::kill(module->pid(), SIGTSTP);
  const std::string me = std::to_string(module->pid());
  ASSERT_TRUE(module->read_until("Module pid: " + me + " put on pause\n"))
      << module->output();
  EXPECT_TRUE(contains(module->output(), "sent signal 20 to the process: " +
                                             std::to_string(stand_in) + "\n"));
  EXPECT_TRUE(qv_test::reaches_state(stand_in, 'T'));
  // The module itself waits; it is not stopped.
  EXPECT_NE('T', qv_test::process_state(module->pid()));
  EXPECT_FALSE(contains(module->output(), "MAIN ARCHIVE FILENAME:"));

  ::kill(module->pid(), SIGCONT);
  const int status = module->wait();
  const std::string& out = module->output();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << out;
  EXPECT_TRUE(contains(out, "Module pid: " + me + " continue working\n"))
      << out;
  EXPECT_TRUE(contains(
      out, "sent signal 18 to the process: " + std::to_string(stand_in) + "\n"))
      << out;
  for (const char* line : kFileLines) EXPECT_TRUE(contains(out, line)) << out;
  EXPECT_EQ(std::set<pid_t>{}, left_behind(mark));
}

// A pause while no archiver runs: the module waits and signals nothing.
TEST_F(SignalE2e, PauseBeforeTheArchiverRunsSendsNothing) {
  const std::string mark = unique_mark();
  auto module = start_module(backup_args("early"), {}, mark);
  ASSERT_TRUE(module->read_until("MODULE PID:")) << module->output();
  ::kill(module->pid(), SIGTSTP);
  ASSERT_TRUE(module->read_until(" put on pause\n")) << module->output();
  EXPECT_NE('T', qv_test::process_state(module->pid()));
  ::kill(module->pid(), SIGCONT);
  const int status = module->wait();
  const std::string& out = module->output();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << out;
  EXPECT_TRUE(contains(out, " continue working\n")) << out;
  EXPECT_FALSE(contains(out, "sent signal")) << out;
  for (const char* line : kFileLines) EXPECT_TRUE(contains(out, line)) << out;
}

// With its standard output closed by the reader, the program is not killed by
// SIGPIPE: the writes fail and the backup still completes.
TEST_F(SignalE2e, ClosedStandardOutputDoesNotEndTheProgram) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  ::close(fds[0]);  // nobody will ever read
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(2);  // the warnings of a first run are not what is tested here
    exec_module(backup_args("closed"));
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_TRUE(contains(qv_test::read_file(qv_test::log_file()),
                       "completed successfully"));
}

// A termination used to leave the client without its state file: -s and
// -M were deleted as soon as they were unpacked.  It now stays byte for
// byte until the run has succeeded.
TEST_F(SignalE2e, TerminationKeepsTheClientsStateFile) {
  const qv_test::Result base = qv_test::run_module(backup_args("base"));
  ASSERT_EQ(0, base.exit_code) << base.out << base.err;
  const std::string kept = fs_.dir() + "/base.snap.kept";
  sh("cp " + q(work_ + "/base.snap") + " " + q(kept));
  const std::string digest = sh("sha256sum < " + q(kept));
  const std::string dest = fs_.dir() + "/dest";
  sh("mkdir -p " + q(dest) + " && cp " + q(kept) + " " +
     q(dest + "/base.snap"));
  struct Case {
    const char* name;
    std::string state_file;
    std::vector<std::string> args;
  };
  const Case kCases[] = {
      {"incremental",
       work_ + "/base.snap",
       {"-2", "-b", data_, "-d", work_, "-n", "inc", "-m", "media", "-T", "7",
        "-s", work_ + "/base.snap"}},
      {"restore",
       dest + "/base.snap",
       {"-r", "base", "-m", "media", "-T", "7", "-d", dest, "-M",
        dest + "/base.snap"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string mark = unique_mark();
    auto module = start_module(c.args, {{"QVFD_SLEEP", "600"}}, mark);
    ASSERT_TRUE(module->read_until("QVFD PID: ")) << module->output();
    ASSERT_TRUE(module->read_until("\n"));
    ::kill(module->pid(), SIGTERM);
    const int status = module->wait();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(17, WEXITSTATUS(status)) << module->output();
    EXPECT_FALSE(contains(module->output(), "Removing obsolete snapshot file"))
        << module->output();
    EXPECT_EQ(digest, sh("sha256sum < " + q(c.state_file)));
    EXPECT_EQ(std::set<pid_t>{}, left_behind(mark));
    // A failed run keeps it too.
    const qv_test::Result failed =
        qv_test::run_module(c.args, {{"QVFD_EXIT", "1"}});
    EXPECT_NE(0, failed.exit_code) << failed.out << failed.err;
    EXPECT_EQ(digest, sh("sha256sum < " + q(c.state_file)));
  }
}

// SIGTERM at random moments of backups and restores: every run ends with 17,
// or with its own code when it had finished, and leaves no process behind.
TEST_F(SignalE2e, TerminationAtRandomMomentsNeverHangsOrLeavesAProcess) {
  const qv_test::Result base = qv_test::run_module(backup_args("base"));
  ASSERT_EQ(0, base.exit_code) << base.out << base.err;
  const std::string kept = fs_.dir() + "/base.snap";
  sh("cp " + q(work_ + "/base.snap") + " " + q(kept));

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_ms(0, 1500);
  std::map<int, int> codes;
  // The sanitizer build's runs are slower; a third of the moments still
  // reach every phase of a run.
  constexpr int kRuns = QV_SANITIZED_BUILD ? 10 : 30;
  for (int run = 0; run < kRuns; ++run) {
    const bool restore = run % 2 == 1;
    const std::string name = "r" + std::to_string(run);
    const std::string dest = fs_.dir() + "/dest " + name;
    std::vector<std::string> args = backup_args(name);
    if (restore) {
      sh("mkdir -p " + q(dest) + " && cp " + q(kept) + " " + q(dest + ".snap"));
      args = {"-r", "base", "-m", "media", "-T",
              "7",  "-d",   dest, "-M",    dest + ".snap"};
    }
    const int delay = delay_ms(random);
    SCOPED_TRACE(name + (restore ? " restore" : " backup") +
                 ", SIGTERM after " + std::to_string(delay) + " ms");
    const std::string mark = unique_mark();
    auto module = start_module(args, {{"QVFD_SLEEP", "1"}}, mark);
    // Before its handlers are in place the program would simply die.
    ASSERT_TRUE(module->read_until("MODULE PID:")) << module->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    ::kill(module->pid(), SIGTERM);
    const int status = module->wait();
    const std::string& out = module->output();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    const int code = WEXITSTATUS(status);
    ++codes[code];
    EXPECT_TRUE(code == 17 || code == 0) << code << "\n" << out;
    if (code == 17) {
      EXPECT_TRUE(contains(out, "Module was terminated. PID: ")) << out;
      if (restore) {
        // The unpacked state (named after the state file) goes; the
        // caller's own directory stays.  It used to look for a name the
        // restore never makes, so a left-behind state went unnoticed.
        EXPECT_FALSE(qv_test::lexists(dest + "/dest " + name + ".snap_dir"))
            << out;
        EXPECT_TRUE(qv_test::lexists(dest));
      } else {
        // A SIGTERM that came after the file lines finds them whole: all
        // three were written before the termination's line, or none.
        std::size_t printed = 0;
        std::size_t last_line = 0;
        for (const char* line : kFileLines) {
          const std::size_t at = out.find(line);
          if (at == std::string::npos) continue;
          ++printed;
          last_line = std::max(last_line, at);
        }
        EXPECT_TRUE(printed == 0 || printed == std::size(kFileLines)) << out;
        if (printed != 0) {
          EXPECT_LT(last_line, out.find("Module was terminated. PID: ")) << out;
        }
      }
    }
    EXPECT_EQ(std::set<pid_t>{}, left_behind(mark));
  }
  // The moments must have hit running operations, not only finished ones.
  EXPECT_GT(codes[17], kRuns / 3);
}

}  // namespace
