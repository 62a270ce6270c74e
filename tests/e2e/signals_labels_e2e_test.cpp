// The built program on input that used to hide resources, hang it, or leave
// work behind: labels holding "|" or the listing's keywords on real BTRFS,
// option words holding the option library's placeholders, a pause under a
// daemon (an orphaned process group), a hang-up during a backup and a
// restore, a termination during a signature check, a storage record whose id
// does not fit and an archiver pid line that cannot be read.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_paths.h"
#include "common/qv_quoting.h"
#include "support/archiver_args.h"
#include "support/backup_run_fixture.h"
#include "support/btrfs_fixture.h"
#include "support/e2e_support.h"
#include "support/forked_child.h"
#include "support/module_processes.h"
#include "support/storage_file.h"

namespace {

using qv_test::BtrfsFixture;
using qv_test::ForkedChild;
using qv_test::left_behind;
using qv_test::number_after;
using qv_test::start_module;
using qv_test::unique_mark;

const char kFileLines[][32] = {
    "MAIN ARCHIVE FILENAME:", "MAIN SNAPSHOT FILENAME:",
    "MAIN ARCHIVE SIGN FILENAME:"};
using qv_test::kRuns;

std::string sh(const std::string& cmd) { return BtrfsFixture::sh(cmd); }
std::string q(const std::string& v) { return quarvel::shell_quoted(v); }

using qv_test::contains;

// The line of `text` that holds `part`, without its line end; empty if none.
std::string line_with(const std::string& text, const std::string& part) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (contains(line, part)) return line;
  return "";
}

void reset_sandbox() {
  qv_test::reset_install_root();
  sh(std::string("rm -rf " QV_INSTALL_ROOT "/var/qvfd-store ") + kRuns +
     " && mkdir -p " QV_INSTALL_ROOT "/var/tasks");
  qv_test::install_logger_config();
}

// ---- labels ----------------------------------------------------------------

// A label holding "|" hid its file system and every subvolume of it; one
// holding "size" was cut at that word.
TEST(LabelsE2e, OddLabelsKeepTheirRows) {
  ASSERT_TRUE(qv_test::in_sandbox()) << "run through scripts/sandbox.sh";
  reset_sandbox();
  struct Case {
    const char* label;
    const char* label_field;  // as the row carries it
    bool warned;
  };
  const Case kCases[] = {
      {"data|set", "", true},
      {"a size b", "'a size b'", false},
  };
  std::vector<std::unique_ptr<BtrfsFixture>> disks;
  for (const Case& c : kCases) {
    disks.push_back(std::make_unique<BtrfsFixture>(c.label));
    BtrfsFixture& disk = *disks.back();
    disk.mount(disk.dir() + "/mnt");
    disk.subvolume(disk.dir() + "/mnt/vol");
  }
  const qv_test::Result r = qv_test::run_module({"-l"});
  ASSERT_EQ(0, r.exit_code) << r.out << r.err;
  for (std::size_t i = 0; i < disks.size(); ++i) {
    const Case& c = kCases[i];
    const BtrfsFixture& disk = *disks[i];
    SCOPED_TRACE(c.label);
    const std::string mnt = disk.dir() + "/mnt";
    const std::string row =
        line_with(r.out, "|filesystem|" + disk.uuid() + "|");
    EXPECT_EQ(0u, row.find(mnt + "|filesystem|" + disk.uuid() + "|" +
                           c.label_field + "|256.00MiB|"))
        << r.out;
    EXPECT_EQ(row.size() - disk.device().size() - 1,
              row.rfind("|" + disk.device()))
        << row;
    EXPECT_NE("", line_with(r.out, mnt + "/vol|subvolume|||||")) << r.out;
    EXPECT_EQ(c.warned,
              contains(r.out + r.err, "the label of file system \"" +
                                          disk.uuid() + "\", \"'" + c.label +
                                          "'\", cannot be written in a row; "
                                          "its label field is left empty"))
        << r.out << r.err;
  }
}

// ---- option words ----------------------------------------------------------

// The option library looped for ever building the message of these errors.
TEST(OptionWordsE2e, PlaceholdersEndAtOnceWithFourteen) {
  ASSERT_TRUE(qv_test::in_sandbox()) << "run through scripts/sandbox.sh";
  reset_sandbox();
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case kCases[] = {
      {{"-p", "%value%"},
       "the argument ('%value%') for option '--parallelism' is invalid"},
      {{"-b", "/x", "-z", "%value%"},
       "the argument ('%value%') for option '--compress' is invalid"},
      {{"-G", "%value%"},
       "the argument ('%value%') for option '--memory-threshold' is invalid"},
      {{"--%canonical_option%"}, "unrecognised option '--%canonical_option%'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.back());
    const qv_test::Result r = qv_test::run_module(c.args);
    EXPECT_EQ(14, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(contains(r.err,
                         "Error: bool QvModuleUniversal::parse_module_options("
                         "int, char**, QvModuleOptions&): " +
                             std::string(c.error)))
        << r.err;
    EXPECT_TRUE(contains(r.err, "Error: Wrong combination of options"))
        << r.err;
  }
}

// ---- a subvolume to back up and restore -------------------------------------

class RunsE2e : public qv_test::BackupRunTest {
 protected:
  RunsE2e() : BackupRunTest("runs test disk") {}
  void SetUp() override {
    BackupRunTest::SetUp();
    qv_test::install_logger_config();
  }
};

// Under a daemon the module's process group is orphaned and the kernel
// discards the SIGTSTP passed on: the archiver ran on while the module said
// it paused.
TEST_F(RunsE2e, PauseUnderADaemonStopsTheArchiver) {
  const std::string mark = unique_mark();
  // The program in a session of its own, as a daemon starts it: a child
  // that is no group leader calls setsid and becomes the program.
  std::vector<std::string> args = backup_args("daemon");
  auto daemon = std::make_unique<ForkedChild>([args, mark] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::setenv(qv_test::kMarkName, mark.c_str(), 1);
      ::setenv("QVFD_SLEEP", "2", 1);
      qv_test::exec_module(args);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
  });
  ASSERT_TRUE(daemon->read_until("QVFD PID: ")) << daemon->output();
  ASSERT_TRUE(daemon->read_until("\n"));
  const pid_t module = number_after(daemon->output(), "MODULE PID:");
  const pid_t stand_in = number_after(daemon->output(), "QVFD PID: ");
  ASSERT_GT(module, 0);
  ASSERT_GT(stand_in, 0);
  ASSERT_NE(::getsid(0), ::getsid(module));

  ASSERT_EQ(0, ::kill(module, SIGTSTP));
  const std::string me = std::to_string(module);
  ASSERT_TRUE(daemon->read_until("Module pid: " + me + " put on pause\n"))
      << daemon->output();
  EXPECT_EQ('T', qv_test::process_state(stand_in));
  // SIGTSTP went first; SIGSTOP had to follow.
  EXPECT_TRUE(contains(daemon->output(), "sent signal 20 to the process: " +
                                             std::to_string(stand_in) + "\n"));
  EXPECT_TRUE(contains(daemon->output(), "sent signal 19 to the process: " +
                                             std::to_string(stand_in) + "\n"))
      << daemon->output();
  EXPECT_FALSE(contains(daemon->output(), "MAIN ARCHIVE FILENAME:"));

  ASSERT_EQ(0, ::kill(module, SIGCONT));
  const int status = daemon->wait();
  const std::string& out = daemon->output();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << out;
  EXPECT_TRUE(contains(out, "Module pid: " + me + " continue working\n"))
      << out;
  for (const char* line : kFileLines) EXPECT_TRUE(contains(out, line)) << out;
  EXPECT_EQ(std::set<pid_t>{}, left_behind(mark));
}

// A hang-up killed the module with 129 and left the archiver running and a
// restore's unpacked state in the user's destination (the backup's case is
// with the other terminations).
TEST_F(RunsE2e, HangUpDuringARestoreEndsItLikeATermination) {
  const qv_test::Result base = qv_test::run_module(backup_args("base"));
  ASSERT_EQ(0, base.exit_code) << base.out << base.err;
  const std::string dest = fs_.dir() + "/dest it's";
  const std::string state = fs_.dir() + "/states/base.snap";
  sh("mkdir -p " + q(dest) + " " + q(fs_.dir() + "/states") + " && cp " +
     q(work_ + "/base.snap") + " " + q(state));
  const std::string mark = unique_mark();
  // The state is unpacked into a private folder, named after the state file.
  auto module = start_module(
      {"-r", "base", "-m", "media", "-T", "7", "-d", dest, "-M", state},
      {{"QVFD_SLEEP", "600"}}, mark);
  ASSERT_TRUE(module->read_until("QVFD PID: ")) << module->output();
  ASSERT_TRUE(module->read_until("\n"));
  const std::string runs = qv_test::read_file(qv_test::kRuns);
  const std::string::size_type m = runs.rfind("arg -m\narg ");
  ASSERT_NE(std::string::npos, m);
  const std::string meta =
      runs.substr(m + 11, runs.find('\n', m + 11) - (m + 11));
  const std::string reference = meta.substr(0, meta.rfind('/'));
  const std::string private_folder = reference.substr(0, reference.rfind('/'));
  ASSERT_TRUE(qv_test::lexists(reference)) << reference;

  ::kill(module->pid(), SIGHUP);
  const int status = module->wait();
  const std::string& out = module->output();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(17, WEXITSTATUS(status)) << out;
  EXPECT_TRUE(contains(out, "Module was terminated. PID: ")) << out;
  EXPECT_EQ(std::set<pid_t>{}, left_behind(mark));
  // The unpacked state went with its private folder; the user's destination
  // stays.
  EXPECT_FALSE(qv_test::lexists(private_folder)) << out;
  EXPECT_TRUE(qv_test::lexists(dest));
}

// The two signature files exist only while a check runs; a termination in
// the middle of one left both behind.
TEST_F(RunsE2e, TerminationDuringASignatureCheckRemovesTheSignatureFiles) {
  const std::string keys = fs_.dir() + "/keys";
  sh("mkdir -p " + q(keys) + " && cd " + q(keys) +
     " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 "
     "-out key.pem 2>/dev/null && openssl pkey -in key.pem -pubout -out "
     "pub.pem");
  // The archive is a pipe nobody writes: the check waits on it until ended.
  const std::string archive = fs_.dir() + "/archive.qvfd";
  ASSERT_EQ(0, ::mkfifo(archive.c_str(), 0600));
  const std::string archive_sign =
      QV_INSTALL_ROOT "/var/tasks/task_7.archive.sign";
  const std::string state_sign =
      QV_INSTALL_ROOT "/var/tasks/task_7.snapshot.sign";
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::string mark = unique_mark();
    auto module = start_module(
        {"--verify_in_client_defined_storage", "-T", "7", "-k",
         keys + "/pub.pem", "--sign_hash", "sha256", "--esign",
         "{\"archive_name\":\"local-directory@1@" + archive +
             "\",\"archive_sign\":\"3045\",\"snapshot_sign\":\"3046\"}"},
        {}, mark);
    // The archiving tool records its run first thing: the check is running.
    const auto deadline =
        std::chrono::steady_clock::now() + qv_test::kHangGuard;
    while (!contains(qv_test::read_file(kRuns), "arg --verify") &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(qv_test::lexists(archive_sign));
    ASSERT_TRUE(qv_test::lexists(state_sign));

    ::kill(module->pid(), sig);
    const int status = module->wait();
    const std::string& out = module->output();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(17, WEXITSTATUS(status)) << out;
    EXPECT_FALSE(contains(out, "VERIFICATION RESULT:")) << out;
    EXPECT_FALSE(qv_test::lexists(archive_sign)) << out;
    EXPECT_FALSE(qv_test::lexists(state_sign)) << out;
    EXPECT_EQ(std::set<pid_t>{}, left_behind(mark));
    sh(std::string("rm -f ") + kRuns);
  }
}

// A record whose id did not fit was dropped and the data went to the media
// server where the task had named a storage.
TEST_F(RunsE2e, StorageIdOutOfRangeEndsWithFourteen) {
  qv_test::write_storage_file("7", "secret",
                              "{\"id\":4294967301,\"method\":{}}\n");
  const qv_test::Result r = qv_test::run_module(backup_args("cds"));
  EXPECT_EQ(14, r.exit_code) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, ": id is out of range: {\"id\":4294967301,"))
      << r.err;
  EXPECT_TRUE(contains(r.err,
                       "Error: bool QvModuleUniversal::init(int, "
                       "char**): Can't load cliend defined storages "
                       "info"))
      << r.err;
  EXPECT_FALSE(qv_test::lexists(kRuns));  // the archiver never ran
}

// An unreadable pid line failed the backup and threw its archive away.
TEST_F(RunsE2e, UnreadableArchiverPidOnlyWarns) {
  const qv_test::Result r =
      qv_test::run_module(backup_args("nopid"), {{"QVFD_PID_TEXT", "12x"}});
  EXPECT_EQ(0, r.exit_code) << r.out << r.err;
  EXPECT_TRUE(contains(r.out,
                       "Warning: bool QvModuleUniversal::"
                       "run_qvfd_command(const string&, "
                       "std::__cxx11::string&, pid_t&, "
                       "std::__cxx11::string&): invalid process id of "
                       "qvfd: \"12x\"; the run goes on without it"))
      << r.out;
  EXPECT_FALSE(contains(r.out, "QVFD PID: 12x")) << r.out;
  for (const char* line : kFileLines)
    EXPECT_TRUE(contains(r.out, line)) << r.out;
  EXPECT_TRUE(qv_test::lexists(work_ + "/nopid.snap"));
}

}  // namespace
