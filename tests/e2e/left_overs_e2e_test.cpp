// What a failed or ended run leaves behind never stands in the next run's
// way, on real BTRFS with the stand-in archiver: a reference folder an
// incremental or differential unpacked from a state file named otherwise
// than its record, and a restore's private folder; and the Error records of
// a full disk, a lock folder out of inodes and a missing TMPDIR name the
// user's path and the system's own reason.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_paths.h"
#include "support/btrfs_fixture.h"
#include "support/e2e_runs.h"
#include "support/e2e_support.h"
#include "support/module_processes.h"
#include "support/private_states.h"

namespace {

using qv_test::BtrfsFixture;
using qv_test::contains;
using qv_test::manifest;
using qv_test::Mounted;
using qv_test::recorded_runs;
using qv_test::Result;
using qv_test::run_module;

std::string q(const std::string& s) { return BtrfsFixture::q(s); }
std::string sh(const std::string& command) { return BtrfsFixture::sh(command); }

// How a run is made to fail once the reference state is unpacked and the
// archiver runs.
enum class Failure { kArchiverDies, kTerminated, kKilled };

class LeftOversTest : public qv_test::ArchiverRunTest {
 protected:
  void SetUp() override {
    ArchiverRunTest::SetUp();
    if (HasFatalFailure()) return;
    sh("rm -rf " + std::string(quarvel::path::kPrivateStatesDirectory));
    fs_ = std::make_unique<BtrfsFixture>("left overs");
    top_ = fs_->mount(fs_->dir() + "/top");
    sv_ = top_ + "/sv";
    fs_->subvolume(sv_);
    work_ = fs_->dir() + "/work";
    kept_ = fs_->dir() + "/kept";
    tmp_ = fs_->dir() + "/tmp";
    sh("mkdir -p " + q(work_) + " " + q(kept_) + " " + q(tmp_) + " && cd " +
       q(sv_) +
       " && mkdir sub && printf 'alpha\\n' > a.txt"
       " && head -c 65536 /dev/urandom > sub/blob");
  }
  void TearDown() override { fs_.reset(); }

  std::map<std::string, std::string> env(
      std::map<std::string, std::string> extra = {}) const {
    extra.emplace("TMPDIR", tmp_);
    return extra;
  }
  std::vector<std::string> backup_args(const std::string& level,
                                       const std::string& name,
                                       const std::string& reference) const {
    std::vector<std::string> args = {level, "-b", sv_, "-d", work_,  "-n",
                                     name,  "-T", "7", "-m", "media"};
    if (!reference.empty()) args.insert(args.end(), {"-s", reference});
    return args;
  }
  // A full backup "full1"; its state file is kept aside.
  void full_backup() {
    const Result r = run_module(backup_args("-1", "full1", ""), env());
    ASSERT_EQ(0, r.exit_code) << r.out << r.err;
    sh("mv " + q(work_ + "/full1.snap") + " " + q(kept_ + "/full1.snap"));
  }
  std::vector<std::string> restore_args(const std::string& record,
                                        const std::string& dest,
                                        const std::string& state) const {
    return {"-r", record, "-m", "media", "-T", "7", "-d", dest, "-M", state};
  }
  // Restores `record` from a copy of its state file into a fresh folder
  // and returns the restored subvolume's manifest.
  std::string restored(const std::string& record, const std::string& state) {
    const std::string dest = fs_->dir() + "/restored-" + record;
    const std::string copy = fs_->dir() + "/" + record + "-for-restore.snap";
    sh("rm -rf " + q(dest) + " && cp " + q(state) + " " + q(copy));
    const Result r = run_module(restore_args(record, dest, copy), env());
    EXPECT_EQ(0, r.exit_code) << r.out << r.err;
    return manifest(dest + "/sv");
  }

  // Runs the program with `args` and ends it as `failure` says, once the
  // archiver has started (the reference state is unpacked by then).
  // Returns its exit code, or 128 + the signal that ended it.
  int failed_run(const std::vector<std::string>& args, Failure failure) {
    const std::size_t runs = recorded_runs().size();
    if (failure == Failure::kArchiverDies)
      return run_module(args, env({{"QVFD_KILL_SIGNAL", "9"}})).exit_code;
    const qv_test::Running running =
        qv_test::start_module(args, env({{"QVFD_SLEEP", "120"}}));
    EXPECT_TRUE(qv_test::wait_for_runs(runs + 1));
    ::kill(running.pid, failure == Failure::kKilled ? SIGKILL : SIGTERM);
    int status = 0;
    ::waitpid(running.pid, &status, 0);
    ::unlink(running.out_path.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // A PATH whose first folder, `folder` in the test's directory, holds a
  // gzip that runs the shell lines `lines` (each a quoted word of printf)
  // and then the real gzip.
  std::string path_with_gzip(const std::string& folder,
                             const std::string& lines) {
    const std::string bin = fs_->dir() + "/" + folder;
    const std::string gzip = sh("command -v gzip | tr -d '\\n'");
    EXPECT_FALSE(gzip.empty());
    sh("mkdir -p " + q(bin) + " && printf '%s\\n' '#!/bin/sh' " + lines +
       " 'exec " + gzip + " \"$@\"' > " + q(bin + "/gzip") + " && chmod 0755 " +
       q(bin + "/gzip"));
    const char* path = std::getenv("PATH");
    return bin + ":" + (path != nullptr ? path : "/bin");
  }

  std::unique_ptr<BtrfsFixture> fs_;
  std::string top_, sv_, work_, kept_, tmp_;
};

// A state file kept under another name than its record ("full1-copy.snap"
// holding "full1.meta") unpacks into "full1-copy.snap_dir"; a failed run
// used to leave that folder, and every rerun ended 2 with "holds what the
// module did not make".
TEST_F(LeftOversTest, FailedRunFromARenamedStateFileNeverBlocksTheRerun) {
  full_backup();
  ASSERT_FALSE(HasFatalFailure());
  const std::string full = restored("full1", kept_ + "/full1.snap");
  // What the incremental and differential backups find changed.
  sh("cd " + q(sv_) + " && printf 'beta\\n' > b.txt && rm a.txt");
  const std::string now = manifest(sv_);
  ASSERT_NE(full, now);

  struct Case {
    const char* name;
    const char* level;
    Failure failure;
    int code;
  };
  const Case kCases[] = {
      {"incremental, the archiver dies", "-2", Failure::kArchiverDies, 6},
      {"incremental, SIGTERM", "-2", Failure::kTerminated, 17},
      {"incremental, SIGKILL", "-2", Failure::kKilled, 128 + SIGKILL},
      {"differential, the archiver dies", "-3", Failure::kArchiverDies, 6},
      {"differential, SIGTERM", "-3", Failure::kTerminated, 17},
      {"differential, SIGKILL", "-3", Failure::kKilled, 128 + SIGKILL},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = "next" + std::to_string(++n);
    const std::string copy = work_ + "/full1-copy.snap";
    const std::string unpacked = work_ + "/full1-copy.snap_dir";
    sh("cp " + q(kept_ + "/full1.snap") + " " + q(copy));
    const std::vector<std::string> args = backup_args(c.level, name, copy);

    EXPECT_EQ(c.code, failed_run(args, c.failure));
    EXPECT_TRUE(qv_test::lexists(copy)) << "the client's state file is gone";
    // A run that could clean up took its reference folder away; a killed
    // one could not.
    EXPECT_EQ(c.failure == Failure::kKilled, qv_test::lexists(unpacked));

    const Result again = run_module(args, env());
    EXPECT_EQ(0, again.exit_code) << again.out << again.err;
    EXPECT_FALSE(qv_test::lexists(unpacked));
    EXPECT_FALSE(qv_test::lexists(copy));
    EXPECT_EQ(now, restored(name, work_ + "/" + name + ".snap"));
  }
}

// Only what the state file holds, as plain files of the run's user that no
// other user can write, counts as a killed run's unpacking: anything else
// at the reference folder's place is the user's and stays as it is.
TEST_F(LeftOversTest, FolderNotHoldingJustTheStateFilesFilesIsKept) {
  full_backup();
  ASSERT_FALSE(HasFatalFailure());
  const std::string unpacked = work_ + "/full1-copy.snap_dir";
  const std::string meta = unpacked + "/full1.meta";
  struct Case {
    const char* name;
    std::string make;
  };
  const Case kCases[] = {
      {"another file beside the state's",
       "tar xzf " + q(kept_ + "/full1.snap") + " -C " + q(unpacked) +
           " && echo photo > " + q(unpacked + "/photo.jpg")},
      {"the state's file name, another user's",
       "echo mine > " + q(meta) + " && chown 65534 " + q(meta)},
      {"the state's file name, writable by others",
       "echo mine > " + q(meta) + " && chmod 0666 " + q(meta)},
      {"the state's file name, a second hard link",
       "echo mine > " + q(meta) + " && ln " + q(meta) + " " +
           q(fs_->dir() + "/other-name")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string copy = work_ + "/full1-copy.snap";
    sh("rm -rf " + q(unpacked) + " " + q(fs_->dir() + "/other-name") +
       " && cp " + q(kept_ + "/full1.snap") + " " + q(copy) + " && mkdir " +
       q(unpacked) + " && " + c.make);
    const std::string mine =
        sh("cd " + q(unpacked) + " && ls -ln --time-style=+ . && cat *");
    const Result r = run_module(backup_args("-2", "next", copy), env());
    EXPECT_EQ(2, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "the reference directory \"" + unpacked +
                                    "\" holds what the module did not make"))
        << r.err;
    EXPECT_EQ(mine,
              sh("cd " + q(unpacked) + " && ls -ln --time-style=+ . && cat *"));
    EXPECT_TRUE(qv_test::lexists(copy));
  }
}

// A restore's private folder used to stay for good after a SIGKILL (in
// $TMPDIR, holding the unpacked state) and after a SIGTERM, SIGINT or
// SIGHUP while the state was being unpacked.
TEST_F(LeftOversTest, PrivateFoldersOfEndedRestoresDoNotStay) {
  full_backup();
  ASSERT_FALSE(HasFatalFailure());
  const std::string dest = fs_->dir() + "/dest";
  const std::string state = fs_->dir() + "/full1.snap";
  auto none_left = [this] {
    EXPECT_EQ(std::vector<std::string>{}, qv_test::private_state_folders());
    EXPECT_EQ("", sh("ls -A " + q(tmp_) + " | grep qv-state || true"));
  };

  // A SIGKILL while the archiver runs: the next restore removes the folder.
  sh("cp " + q(kept_ + "/full1.snap") + " " + q(state));
  EXPECT_EQ(128 + SIGKILL,
            failed_run(restore_args("full1", dest, state), Failure::kKilled));
  ASSERT_EQ(1u, qv_test::private_state_folders().size());
  // A link and a file of another user's at names of ended runs, left from
  // a time the folder was open to others, go too, each with a Warning.
  const std::string states = quarvel::path::kPrivateStatesDirectory;
  sh("cd " + q(states) +
     " && ln -s /etc/passwd qv-state.999999-1-aBcDeF"
     " && printf x > qv-state.999999-2-aBcDeF"
     " && chown -h 65534:65534 qv-state.999999-1-aBcDeF "
     "qv-state.999999-2-aBcDeF");
  const std::string other = fs_->dir() + "/other.snap";
  sh("cp " + q(kept_ + "/full1.snap") + " " + q(other));
  const Result next =
      run_module(restore_args("full1", fs_->dir() + "/dest2", other), env());
  EXPECT_EQ(0, next.exit_code) << next.out << next.err;
  for (const char* what : {"a symbolic link of user 65534 at the name of a "
                           "private folder: ",
                           "a file of user 65534 at the name of a private "
                           "folder: "})
    EXPECT_TRUE(contains(next.out + next.err, what)) << next.out << next.err;
  none_left();

  // Ended while tar unpacks the state (a tar that waits to be ended stands
  // in for a slow one): the run removes its folder itself.
  const std::string held = fs_->dir() + "/tar-held";
  sh("cp /bin/tar " + q(fs_->dir() + "/real-tar") + " && printf '%s\\n' " +
     q("#!/bin/sh") + " " +
     q("case \"$1\" in xzf) : > " + held + "; exec sleep 120;; esac") + " " +
     q("exec " + fs_->dir() + "/real-tar \"$@\"") + " > " +
     q(fs_->dir() + "/tar") + " && chmod 0755 " + q(fs_->dir() + "/tar"));
  const Mounted tar(quarvel::path::kTar, "--bind " + q(fs_->dir() + "/tar"));
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    ::unlink(held.c_str());
    sh("cp " + q(kept_ + "/full1.snap") + " " + q(state));
    const qv_test::Running running =
        qv_test::start_module(restore_args("full1", dest, state), env());
    bool unpacking = false;
    for (int i = 0; i < 600 && !unpacking; ++i) {
      unpacking = qv_test::lexists(held);
      if (!unpacking)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(unpacking);
    EXPECT_EQ(1u, qv_test::private_state_folders().size());
    ::kill(running.pid, sig);
    int status = 0;
    ::waitpid(running.pid, &status, 0);
    ::unlink(running.out_path.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 17) << status;
    none_left();
    EXPECT_TRUE(qv_test::lexists(state));
  }
}

// Each Error names the user's path and the system's own reason.
TEST_F(LeftOversTest, ErrorsNameThePathAndTheTrueCause) {
  full_backup();
  ASSERT_FALSE(HasFatalFailure());
  const std::string locks = quarvel::path::kLocksDirectory;
  const std::string full = fs_->dir() + "/full-d";
  struct Case {
    const char* name;
    // Makes the cause; what stands in for it goes at the end of the scope.
    std::function<std::unique_ptr<Mounted>()> cause;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string error;
  };
  const Case kCases[] = {
      {"the work folder's disk is full",
       [&] {
         auto m = std::make_unique<Mounted>(
             full, "-t tmpfs -o size=64k,mode=0755 tmpfs");
         sh("dd if=/dev/zero of=" + q(full + "/fill") +
            " bs=4k 2>/dev/null || true");
         return m;
       },
       {"-1", "-b", sv_, "-d", full, "-n", "n1", "-T", "7", "-m", "media"},
       {},
       6,
       "can't write qvfd list file " + full +
           "/n1/qvfd.list: No space left on device"},
      {"the lock folder is out of inodes",
       [&] {
         auto m = std::make_unique<Mounted>(
             locks, "-t tmpfs -o size=1m,nr_inodes=4 tmpfs");
         sh("cd " + q(locks) +
            " && { touch f1 f2 f3 f4 2>/dev/null || true; }");
         return m;
       },
       {"-1", "-b", sv_, "-d", work_, "-n", "n2", "-T", "7", "-m", "media"},
       {},
       2,
       " creation fails! (No space left on device)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Mounted> cause = c.cause();
    const Result r = run_module(c.args, env(c.env));
    EXPECT_EQ(c.code, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(contains(r.out + r.err, c.error)) << r.out << r.err;
    EXPECT_FALSE(contains(r.out + r.err, "/proc/")) << r.out << r.err;
  }

  // Few descriptors: the packing of the state failed with "Unable to pack
  // snapshot file: " and "can't create the main snapshot file: ", both
  // ending at the colon.  Limits are tried upwards until a run succeeds:
  // every failure on the way names its cause, and one of them is the
  // packing's, naming the state file.  Not in the sanitizer build: its
  // runtime needs descriptors of its own.
#if !QV_SANITIZED_BUILD
  bool pack_failed = false;
  for (int limit = 16; limit <= 40; ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    const std::string name = "few" + std::to_string(limit);
    const std::string copy = fs_->dir() + "/few.snap";
    sh("cp " + q(kept_ + "/full1.snap") + " " + q(copy));
    std::vector<std::string> args = {
        "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit),
        qv_test::program_path()};
    for (const std::string& arg : backup_args("-2", name, copy))
      args.push_back(arg);
    const Result r = qv_test::run_program("/usr/bin/prlimit", args, env());
    if (r.exit_code == 0) break;
    const std::string text = r.out + r.err;
    EXPECT_TRUE(contains(text, "oo many open files")) << text;
    if (!contains(text, "Unable to pack snapshot file: ")) continue;
    pack_failed = true;
    EXPECT_EQ(6, r.exit_code) << text;
    const std::string cause = "\"" + work_ + "/" + name +
                              ".snap\": tar could not be started (too many "
                              "open files (the limit is " +
                              std::to_string(limit) + "))";
    EXPECT_TRUE(contains(text, "Unable to pack snapshot file: " + cause))
        << text;
    EXPECT_TRUE(contains(text, "can't create the main snapshot file: " + cause))
        << text;
    EXPECT_TRUE(qv_test::lexists(copy));
  }
  EXPECT_TRUE(pack_failed) << "no limit made the packing fail";
#endif

  // A TMPDIR naming a missing folder is nothing to a restore: its private
  // folder lies under the install root.
  const std::string state = fs_->dir() + "/full1.snap";
  sh("cp " + q(kept_ + "/full1.snap") + " " + q(state));
  const std::size_t runs = recorded_runs().size();
  const Result r =
      run_module(restore_args("full1", fs_->dir() + "/dest", state),
                 {{"TMPDIR", fs_->dir() + "/missing"}});
  EXPECT_FALSE(contains(r.out + r.err, "Not a directory")) << r.out << r.err;
  EXPECT_FALSE(contains(r.out + r.err, "Unable to unpack")) << r.out << r.err;
  EXPECT_EQ(runs + 1, recorded_runs().size()) << r.out << r.err;
  EXPECT_EQ(std::vector<std::string>{}, qv_test::private_state_folders());
}

// A tar or gzip that stopped (SIGSTOP, or SIGTSTP sent to it alone) while a
// state file was unpacked or packed held the run for good: only the archiver
// was watched for stops.  A gzip put first on PATH stops itself, or the tar
// that started it, once; the run ends by itself with an Error naming the
// stop, the client's state file stays, and the same run without the stop
// ends 0.
TEST_F(LeftOversTest, AStoppedTarOrGzipEndsTheRunByItself) {
  full_backup();
  ASSERT_FALSE(HasFatalFailure());
  const std::string search = path_with_gzip(
      "stopping-bin",
      "'case \"$QV_TEST_STOP\" in' "
      "'  gzip:*) kill -s \"${QV_TEST_STOP#*:}\" $$ ;;' "
      "'  tar:*) kill -s \"${QV_TEST_STOP#*:}\" $PPID ;;' 'esac'");

  enum class Step { kUnpackS, kUnpackM, kPack };
  struct Case {
    Step step;
    const char* who;
    const char* signal;
    int code;
  };
  const Case kCases[] = {
      {Step::kUnpackS, "tar", "STOP", 2},  {Step::kUnpackS, "gzip", "TSTP", 2},
      {Step::kUnpackS, "gzip", "STOP", 2}, {Step::kUnpackS, "tar", "TSTP", 2},
      {Step::kUnpackM, "tar", "TSTP", 2},  {Step::kUnpackM, "gzip", "STOP", 2},
      {Step::kUnpackM, "gzip", "TSTP", 2}, {Step::kUnpackM, "tar", "STOP", 2},
      {Step::kPack, "tar", "STOP", 6},     {Step::kPack, "gzip", "TSTP", 6},
      {Step::kPack, "gzip", "STOP", 6},    {Step::kPack, "tar", "TSTP", 6},
  };
  const char* const kSteps[] = {"-s", "-M", "packing"};
  const std::string state = fs_->dir() + "/client.snap";
  const std::string dest = fs_->dir() + "/dest";
  int runs = 0;  // each backup's record has a name of its own
  const auto args_of = [&](Step step) {
    const std::string name = "run" + std::to_string(++runs);
    if (step == Step::kUnpackM) return restore_args("full1", dest, state);
    if (step == Step::kUnpackS) return backup_args("-2", name, state);
    return backup_args("-1", name, "");
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(kSteps[static_cast<int>(c.step)]) + ", " + c.who +
                 " SIG" + c.signal);
    sh("rm -rf " + q(dest) + " && cp " + q(kept_ + "/full1.snap") + " " +
       q(state));
    const std::string mark = qv_test::unique_mark();
    const auto start = std::chrono::steady_clock::now();
    auto module = qv_test::start_module(
        args_of(c.step),
        env({{"PATH", search},
             {"QV_TEST_STOP", std::string(c.who) + ":" + c.signal}}),
        mark);
    const int status = module->wait();
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string& out = module->output();
    const std::set<pid_t> left = qv_test::left_behind(mark);
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
    // It takes about a second; the bound leaves room for the sanitizer
    // build on a busy machine, and stays far below the hang guard.
    EXPECT_LT(took, std::chrono::seconds(60));
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(c.code, WEXITSTATUS(status)) << out;
    EXPECT_TRUE(contains(out, std::string(" stopped by SIG") + c.signal +
                                  " without the module asking for it; the "
                                  "command and what it started were ended: "))
        << out;
    if (std::string(c.who) == "gzip") {
      EXPECT_TRUE(contains(out, " (gzip) started by the command stopped"))
          << out;
    }
    EXPECT_TRUE(left.empty()) << "a process of the run is left";
    EXPECT_TRUE(qv_test::lexists(state)) << "the client's state file is gone";
    EXPECT_FALSE(contains(out, "MAIN ARCHIVE FILENAME:")) << out;
    EXPECT_FALSE(
        qv_test::lexists(work_ + "/run" + std::to_string(runs) + ".snap"));
  }
  // The same runs without the stop.
  for (const Step step : {Step::kUnpackS, Step::kUnpackM, Step::kPack}) {
    SCOPED_TRACE(kSteps[static_cast<int>(step)]);
    sh("rm -rf " + q(dest) + " && cp " + q(kept_ + "/full1.snap") + " " +
       q(state));
    const Result r = run_module(args_of(step), env({{"PATH", search}}));
    EXPECT_EQ(0, r.exit_code) << r.out << r.err;
  }
}

// A listing of the -s or -M state file that failed (its tar or gzip
// stopped and ended, or an answer over the bound) was reported and then
// ignored: the run unpacked unchecked, backed up or restored, ended 0 and
// deleted the client's state file.  Only the listing's tar is disturbed
// here; the run ends 2 with the state file byte-identical, nothing made
// and no archiver run, and the same run without the fault ends 0.
TEST_F(LeftOversTest, AFailedListingOfTheStateFileEndsTheRun) {
  full_backup();
  ASSERT_FALSE(HasFatalFailure());
  // The gzip under the listing's tar (the one whose tar lists, -t) acts as
  // QV_TEST_LISTING says; every other gzip is the real one.
  const std::string search = path_with_gzip(
      "listing-bin",
      "'if tr \"\\\\000\" \" \" < /proc/$PPID/cmdline | grep -q -- \" -tvzf "
      "\"; "
      "then case \"$QV_TEST_LISTING\" in' "
      "'  gzip:flood) head -c 73400320 /dev/zero | tr \"\\\\000\" x "
      "| fold -w 1023 >&2 ;;' "
      "'  gzip:*) kill -s \"${QV_TEST_LISTING#*:}\" $$ ;;' "
      "'  tar:*) kill -s \"${QV_TEST_LISTING#*:}\" $PPID ;;' 'esac; fi'");

  struct Case {
    bool restore;  // -M, else -s
    const char* fault;
    const char* cause;
  };
  const char kStopped[] =
      "tar stopped without the module asking for it and was ended";
  const char kTooLong[] = "tar printed more than 67108864 bytes";
  const Case kCases[] = {
      {false, "tar:STOP", kStopped},   {false, "tar:TSTP", kStopped},
      {false, "gzip:STOP", kStopped},  {false, "gzip:TSTP", kStopped},
      {false, "gzip:flood", kTooLong}, {true, "tar:STOP", kStopped},
      {true, "tar:TSTP", kStopped},    {true, "gzip:STOP", kStopped},
      {true, "gzip:TSTP", kStopped},   {true, "gzip:flood", kTooLong},
  };
  const std::string state = fs_->dir() + "/client.snap";
  const std::string dest = fs_->dir() + "/dest";
  const std::string kept = kept_ + "/full1.snap";
  int runs = 0;  // each backup's record has a name of its own
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.restore ? "-M, " : "-s, ") + c.fault);
    sh("rm -rf " + q(dest) + " && cp " + q(kept) + " " + q(state));
    const std::string name = "run" + std::to_string(++runs);
    const std::vector<std::string> args =
        c.restore ? restore_args("full1", dest, state)
                  : backup_args("-2", name, state);
    const std::size_t archiver_runs = recorded_runs().size();
    const Result r =
        run_module(args, env({{"PATH", search}, {"QV_TEST_LISTING", c.fault}}));
    EXPECT_EQ(2, r.exit_code) << r.out << r.err.substr(0, 4000);
    EXPECT_TRUE(contains(r.err, " --numeric-owner -tvzf ")) << r.err;
    EXPECT_TRUE(contains(r.err, c.cause)) << r.err.substr(0, 4000);
    EXPECT_TRUE(contains(r.err, "nothing of it is unpacked")) << r.err;
    EXPECT_EQ("", sh("cmp " + q(kept) + " " + q(state) + " 2>&1; true"))
        << "the client's state file changed or is gone";
    EXPECT_EQ(archiver_runs, recorded_runs().size()) << "the archiver ran";
    EXPECT_FALSE(contains(r.out, "MAIN ARCHIVE FILENAME:")) << r.out;
    EXPECT_FALSE(qv_test::lexists(work_ + "/client.snap_dir"));
    EXPECT_FALSE(qv_test::lexists(work_ + "/" + name + ".snap"));
    EXPECT_FALSE(qv_test::lexists(work_ + "/" + name + ".snap_dir"));
    EXPECT_FALSE(qv_test::lexists(dest));
    EXPECT_TRUE(qv_test::private_state_folders().empty());
    // Standard error quotes the end of the answer, not all of it.
    EXPECT_LT(r.err.size(), 64u << 10);

    const Result again = run_module(args, env({{"PATH", search}}));
    EXPECT_EQ(0, again.exit_code) << again.out << again.err;
  }
}

}  // namespace
