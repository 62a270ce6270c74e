// The archiving tool misbehaving under the built program, on a real BTRFS
// subvolume through the stand-in: success claimed without a meta file, a
// left-over process holding the tool's output, the program killed while the
// tool runs, and a tool whose process number is taken by another process
// once it has ended.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_quoting.h"
#include "support/backup_run_fixture.h"
#include "support/btrfs_fixture.h"
#include "support/e2e_support.h"
#include "support/forked_child.h"
#include "support/log_text.h"
#include "support/module_processes.h"

namespace {

using qv_test::contains;
using qv_test::marked_processes;
using qv_test::number_after;
using qv_test::start_module;
using qv_test::unique_mark;

const char kLocalBackup[] = "bool QvModuleUniversal::make_backup_locally()";

class ArchiverE2e : public qv_test::BackupRunTest {
 protected:
  ArchiverE2e() : BackupRunTest("archiver test disk") {}

  // Ends what a case left running on purpose (the stand-in's left-overs).
  static void end_marked(const std::string& mark) {
    for (pid_t pid : marked_processes(mark)) ::kill(pid, SIGKILL);
  }
};

// A tool that exits 0 without its meta file made a successful backup whose
// state was an empty tar; every later incremental and restore failed.  An
// empty meta file gave the same: exit 0, "completed successfully", and a
// state from which no later run could read anything.
TEST_F(ArchiverE2e, SuccessWithoutTheMetaFileIsAFailedBackup) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* fault;
  };
  const Case kCases[] = {
      {"writes nothing",
       {{"QVFD_CHECK_ONLY", "1"}, {"QVFD_NO_META", "1"}},
       "is not in"},
      {"archive but no meta file", {{"QVFD_NO_META", "1"}}, "is not in"},
      {"empty meta file", {{"QVFD_EMPTY_META", "1"}}, "is empty in"},
  };
  int number = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = "nometa" + std::to_string(++number);
    const qv_test::Result r = qv_test::run_module(backup_args(name), c.env);
    EXPECT_EQ(6, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(contains(
        r.out + r.err, std::string("Error: ") + kLocalBackup +
                           ": qvfd reported success, but its meta file " +
                           work_ + "/" + name + ".snap_dir/" + name + ".meta " +
                           c.fault + " the state folder"))
        << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "MAIN ARCHIVE FILENAME:")) << r.out;
    EXPECT_FALSE(contains(r.out, "completed successfully")) << r.out;
    EXPECT_FALSE(qv_test::lexists(work_ + "/" + name + ".snap"));
  }
  // The ordinary run beside them still succeeds.
  const qv_test::Result ok = qv_test::run_module(backup_args("withmeta"));
  EXPECT_EQ(0, ok.exit_code) << ok.out << ok.err;
}

// A process the tool left holding its output kept the run reading: a
// "sleep 600" made the backup take 618 s.  The run ends with the tool, with
// the backup's result, and a Warning names the left-over.
TEST_F(ArchiverE2e, ALeftOverHoldingTheOutputDoesNotHoldTheRun) {
  const std::string mark = unique_mark();
  auto module =
      start_module(backup_args("held"), {{"QVFD_LEAVE_HOLDER", "600"}}, mark);
  // A run that waited for the left-over would be ended by the hang guard
  // (not an exit); the left-over still running once the run has ended shows
  // the run did not wait for it, however long the run took here.
  const int status = module->wait();
  const std::string& out = module->output();
  const std::set<pid_t> left = marked_processes(mark);
  end_marked(mark);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(0, WEXITSTATUS(status)) << out;
  EXPECT_TRUE(contains(out, "MAIN ARCHIVE FILENAME:")) << out;
  EXPECT_TRUE(contains(out, "completed successfully")) << out;
  EXPECT_TRUE(contains(out,
                       " (sleep) left by the command still holds its "
                       "output; what it writes later is not collected"))
      << out;
  EXPECT_EQ(1u, left.size());  // the stand-in's left-over, nothing of ours
}

// A tool that stopped itself after its work held the run for good: the
// runner did not see stops, so the run waited silently until someone ended
// it, and the finished backup was lost (17).  A stop the module did not ask
// for now ends the tool and fails the backup as a stopped tool does.
TEST_F(ArchiverE2e, AToolThatStopsItselfEndsTheRunByItself) {
  struct Case {
    const char* signal;
    const char* warning;
  };
  const Case kCases[] = {
      {"STOP", "Warning: qvfd process stops with 0x13 signal."},
      {"TSTP", "Warning: qvfd process stops with 0x14 signal."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.signal);
    const std::string mark = unique_mark();
    const auto start = std::chrono::steady_clock::now();
    auto module = start_module(backup_args(std::string("stops-") + c.signal),
                               {{"QVFD_STOP_SIGNAL", c.signal}}, mark);
    const int status = module->wait();
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string& out = module->output();
    const std::set<pid_t> left = marked_processes(mark);
    end_marked(mark);
    EXPECT_LT(took, std::chrono::seconds(60));
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(6, WEXITSTATUS(status)) << out;
    EXPECT_TRUE(contains(out, c.warning)) << out;
    EXPECT_FALSE(contains(out, "MAIN ARCHIVE FILENAME:")) << out;
    EXPECT_FALSE(contains(out, "completed successfully")) << out;
    EXPECT_TRUE(left.empty()) << "a process of the run is left";
  }
}

// The archiver ran on after a SIGKILL of the program, unsupervised, beside
// the next run of the same task.
TEST_F(ArchiverE2e, NoArchiverOutlivesAKilledProgram) {
  const std::string mark = unique_mark();
  auto module =
      start_module(backup_args("killed"), {{"QVFD_SLEEP", "600"}}, mark);
  ASSERT_TRUE(module->read_until("QVFD PID: ")) << module->output();
  ASSERT_TRUE(module->read_until("\n"));
  const pid_t tool = number_after(module->output(), "QVFD PID: ");
  ASSERT_GT(tool, 0);
  ASSERT_TRUE(qv_test::is_alive(tool));
  ::kill(module->pid(), SIGKILL);
  module->wait();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (qv_test::is_alive(tool) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const bool alive = qv_test::is_alive(tool);
  end_marked(mark);
  EXPECT_FALSE(alive);
}

// Once the tool had ended, its number stayed in the module while a left-over
// held the output, and pause, resume and termination were sent to whatever
// process had that number by then.  In a pid namespace of its own a victim
// is given the ended tool's number; the program must leave it alone.
TEST_F(ArchiverE2e, AnEndedToolsNumberIsNeverSignalled) {
  static const char kScript[] = R"sh(
set -u
prog=$1; shift
out=$(mktemp)
QVFD_LEAVE_HOLDER=600 "$prog" "$@" >"$out" 2>&1 &
module=$!
state() { sed -n 's/.*) \(.\) .*/\1/p' "/proc/$1/stat" 2>/dev/null; }
tool=""
for i in $(seq 1 600); do
  tool=$(sed -n 's/^QVFD PID: \([0-9][0-9]*\)$/\1/p' "$out" | head -n 1)
  [ -n "$tool" ] && break
  sleep 0.05
done
[ -n "$tool" ] || { echo "no pid line"; cat "$out"; exit 0; }
for i in $(seq 1 600); do [ -e "/proc/$tool" ] || break; sleep 0.05; done
echo $((tool - 1)) >/proc/sys/kernel/ns_last_pid
sleep 600 >/dev/null 2>&1 &
victim=$!
echo "tool $tool victim $victim"
kill -TSTP "$module" 2>/dev/null; sleep 1
echo "paused $(state "$victim")"
kill -CONT "$module" 2>/dev/null; sleep 0.3
kill -TERM "$module" 2>/dev/null
wait "$module"
sleep 1.5
echo "after $(state "$victim")"
rm -f "$out"
)sh";
  std::string command = "unshare -p -f --mount-proc bash -c " +
                        quarvel::shell_quoted(kScript) + " bash " +
                        quarvel::shell_quoted(qv_test::program_path());
  for (const std::string& arg : backup_args("reused"))
    command += " " + quarvel::shell_quoted(arg);
  const std::string report = qv_test::BtrfsFixture::sh(command);
  std::istringstream lines(report);
  std::string word, paused, after;
  int tool = 0, victim = 0;
  lines >> word >> tool >> word >> victim >> word >> paused >> word >> after;
  ASSERT_GT(tool, 0) << report;
  if (victim != tool)
    GTEST_SKIP() << "the number was not given again: " << report;
  EXPECT_EQ("S", paused) << report;  // not "T": it was not stopped
  EXPECT_EQ("S", after) << report;   // still alive: it was not killed
}

}  // namespace
