// The restore, replica-application and deletion roads with a test module
// whose hooks can refuse, over a real backup of the archiving-tool stand-in:
// exit codes, the hooks called, the command line the tool received, and
// what is left on disk.  Runs in the sandbox.
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/qv_paths.h"
#include "common/qv_quoting.h"
#include "common/qv_remove_tree.h"
#include "module/module_private_state.h"
#include "support/archiver_args.h"
#include "support/capture_output.h"
#include "support/descriptor_limit.h"
#include "support/forked_child.h"
#include "support/plain_lines.h"
#include "support/private_states.h"
#include "support/restore_test_module.h"
#include "support/storage_file.h"

using qv_test::RestoreTestModule;

namespace {

namespace fs = boost::filesystem;
using Calls = std::vector<std::string>;

// The result is the raw wait status from std::system, so it is 0 only when the shell exits with 0;
// every caller therefore compares it with 0 and nothing else.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// The arguments of the stand-in's last run, from its run record.
std::vector<std::string> last_qvfd_args() {
  // The run record holds a "qvfd run" line for each run, followed by its "arg " lines. Clearing at
  // each marker keeps only the last run: "qvfd run", "arg -a", "qvfd run", "arg -R" gives {"-R"}.
  std::istringstream in(qv_test::read_file(qv_test::kRuns));
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) {
    if (line == "qvfd run") args.clear();
    if (line.compare(0, 4, "arg ") == 0) args.push_back(line.substr(4));
  }
  return args;
}

// One run of a road: how the module is set up, the tool's exit status, and
// the exit code and hook calls expected.
struct RoadCase {
  // Shown by SCOPED_TRACE, so a failing expectation names its case.
  const char* title;
  // Changes the module's answers or options before the run.
  std::function<void(RestoreTestModule&)> setup;
  const char* qvfd_exit;
  unsigned code;
  // The hook names the module records, in the order they were called.
  Calls calls;
};

// Each test starts from an emptied var folder, a task secret, a small source tree and one real
// backup whose state is packed into keep.snap. run() copies keep.snap to rec1.snap each time,
// because a successful restore deletes rec1.snap.
class RestoreRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp deletes everything below QV_INSTALL_ROOT/var, so it asserts on the sandbox marker
    // before touching anything.
    const char* sandbox = std::getenv("QV_IN_SANDBOX");
    ASSERT_TRUE(sandbox && std::string(sandbox) == "1")
        << "run through scripts/sandbox.sh";
    // This removes the run record, the lock files and the private state folders of earlier tests,
    // then makes the tasks folder the secret is written to.
    ASSERT_EQ(0, sh("rm -rf " QV_INSTALL_ROOT
                    "/var/*; mkdir -p " QV_INSTALL_ROOT "/var/tasks"));
    // Task "T" is the one both the backup (-T T -s ...) and the restore options name.
    qv_test::write_task_secret("T", "s\n");
    fs::create_directories(work_ / "src/sub");
    qv_test::write_file(work_ / "src/sub/file", "content");
    fs::create_directories(work_ / "state");
    // One real backup by the stand-in; its state packed as the client keeps it.
    ASSERT_EQ(
        0, sh("cd / && " QV_INSTALL_ROOT "/bin/qvfd -a sha2 -2 -b 16384 -c " +
              work_ / "src" +
              " -x " QV_INSTALL_ROOT "/keys/master-key -M media -N rec1 -T T "
              "-s " QV_INSTALL_ROOT "/var/tasks//task_secret_T -m " +
              work_ / "state/rec1.meta >/dev/null && tar czf " +
              work_ / "keep.snap" + " -C " + work_ / "state" + " ."));
    destination_ = work_ / "dest it's";
    // The stand-in's work folders go below the test's own folder.
    fs::create_directories(work_ / "tmp");
    ::setenv("TMPDIR", (work_ / "tmp").c_str(), 1);
    fs::create_directories(destination_);
  }

  // TMPDIR is set per test and removed again, so it never points into a TempDir that has already
  // been deleted.
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // tmp_operation_directory is the restore destination. meta_file is the client's state file,
  // which run() recreates from keep.snap before every run.
  QvModuleOptions options(QvModuleOperations op) const {
    QvModuleOptions o;
    o.operation = op;
    o.record_id = "rec1";
    o.media_server = "media";
    o.task_id = "T";
    o.tmp_operation_directory = destination_;
    o.meta_file = work_ / "rec1.snap";
    return o;
  }

  // Runs the road once with a fresh copy of the state file.
  unsigned run(RestoreTestModule& module, const char* qvfd_exit = nullptr) {
    // A fresh copy is needed on every run, because a successful restore removes rec1.snap and a
    // failing one may leave it changed.
    EXPECT_EQ(0, sh("cp " + work_ / "keep.snap" + " " + work_ / "rec1.snap"));
    // The variable is unset right after the run, so a status set for one case never reaches the
    // next.
    if (qvfd_exit) ::setenv("QVFD_EXIT", qvfd_exit, 1);
    qv_test::CaptureOutput capture;
    // Everything the module prints during the run goes to the capture, so log_ holds exactly this
    // run's output.
    const unsigned code = module.run();
    ::unsetenv("QVFD_EXIT");
    log_ = capture.out.text();
    return code;
  }

  qv_test::TempDir work_;
  std::string destination_;
  std::string log_;
};

TEST_F(RestoreRoad, RestoresWithTheExactCommandAndCleansUp) {
  RestoreTestModule module(options(OP_RESTORE));
  EXPECT_EQ(0u, run(module)) << log_;
  // On a clean restore the four hooks come in this order, with no last-file or deployment hooks.
  EXPECT_EQ((Calls{"define_restore_directory", "before_restore",
                   "after_restore", "close_restore"}),
            module.calls);
  EXPECT_EQ("content", qv_test::read_file(destination_ + "/src/sub/file"));
  // The reference directory lay in a private folder of the run's, never in
  // the destination, where a restored entry of its name would land; both
  // are gone again.  The state file was the client's copy for this restore.
  EXPECT_FALSE(fs::exists(destination_ + "/rec1.snap_dir"));
  EXPECT_FALSE(fs::exists(work_ / "rec1.snap"));

  const std::vector<std::string> args = last_qvfd_args();
  // The 17 arguments are eight option/value pairs plus the lone "-2". Counting from 0 (-a, sha2,
  // -2, -b, 16384, -R, rec1, -M, media, -T, T, -s, secret, -m), index 14 is the state path.
  ASSERT_EQ(17u, args.size());
  const std::string meta = args[14];
  // The private folder is named by the run that made it.
  const std::string own = std::string(quarvel::path::kPrivateStatesDirectory) +
                          "/qv-state." + std::to_string(::getpid()) + "-";
  ASSERT_EQ(0u, meta.find(own)) << meta;
  const std::string::size_type end = meta.find('/', own.size());
  ASSERT_NE(std::string::npos, end) << meta;
  // The state was unpacked into a folder named after the state file plus "_dir", inside the
  // private folder.
  EXPECT_EQ("/rec1.snap_dir/rec1.meta", meta.substr(end)) << meta;
  // The private folder itself is removed by the end of the run.
  EXPECT_FALSE(fs::exists(meta.substr(0, end)));
  // The state path is compared against itself, since it varies per run. The destination is passed
  // as one argument, with its space and apostrophe intact.
  EXPECT_EQ((std::vector<std::string>{
                "-a", "sha2", "-2", "-b", "16384", "-R", "rec1", "-M", "media",
                "-T", "T", "-s", QV_INSTALL_ROOT "/var/tasks/task_secret_T",
                "-m", meta, "-d", destination_}),
            args);
  // The logged command is matched as written, including its spacing and the doubled slash in the
  // secret's path, not as the argument vector the tool received.
  EXPECT_NE(std::string::npos,
            log_.find(":qvfd command: /opt/quarvel/bin/qvfd -a sha2 -2  -b "
                      "16384 -R rec1 -M media -T T -s "
                      "/opt/quarvel/var/tasks//task_secret_T -m "))
      << log_;
  // In the log, dots, spaces and apostrophes appear escaped with backslashes. Only the tail of the
  // state path is searched, because its head depends on the process id.
  EXPECT_NE(std::string::npos, log_.find("rec1\\.snap_dir/rec1\\.meta -d "))
      << log_;
  EXPECT_NE(std::string::npos, log_.find("/dest\\ it\\'s 2>&1")) << log_;
  EXPECT_NE(
      std::string::npos,
      log_.find("Info: The archive 'rec1' has been unpacked successfully"));
}

// The client's state file used to be deleted inside the road, before the
// lock files went: a run killed in between had failed for the client and
// left no state file, so every rerun ended with 2.  Now the deletion is the
// run's last act, after the lock file was deleted.
TEST_F(RestoreRoad, StateFileIsDeletedAfterTheLockFile) {
  const std::string locks = quarvel::path::kLocksDirectory;
  for (QvModuleOperations op : {OP_RESTORE, OP_APPLY_REPLICA}) {
    SCOPED_TRACE(op);
    fs::create_directories(locks);
    // The watch is non-blocking, so the read loop ends (read returns -1) once the queued events
    // are drained instead of waiting for more.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Both watches feed one queue. The order of events across the locks folder and work_ is
    // therefore the order in which the files were deleted.
    ASSERT_GE(::inotify_add_watch(watch, locks.c_str(), IN_DELETE), 0);
    ASSERT_GE(::inotify_add_watch(watch, work_.path().c_str(), IN_DELETE), 0);
    {
      QvModuleOptions o = options(op);
      o.single_data_source = true;
      o.module_name = "/usr/bin/qv_btrfs";
      RestoreTestModule module(o);
      // The module is destroyed when this block ends, before any event is read, so deletions made
      // during its teardown are counted too.
      ASSERT_EQ(0u, run(module)) << log_;
    }
    // The names deleted, in the order they went.
    std::vector<std::string> deleted;
    // The buffer is aligned for inotify_event so the header can be read in place at each offset.
    alignas(inotify_event) char buffer[8192];
    ssize_t got = 0;
    while ((got = ::read(watch, buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        // Events without a name are skipped, since there is no file name to record.
        if (event->len > 0) deleted.emplace_back(event->name);
        // Each event is a fixed header followed by len bytes of padded name; stepping by both
        // reaches the next header.
        at += sizeof(inotify_event) + event->len;
      }
    }
    ::close(watch);
    // Exactly two deletions are expected: the lock file named "Quarvel_MOD_mutex_..." first, then
    // the state file.
    ASSERT_EQ(2u, deleted.size());
    EXPECT_EQ(0u, deleted[0].rfind("Quarvel_MOD_mutex_", 0));
    EXPECT_EQ("rec1.snap", deleted[1]);
    EXPECT_TRUE(fs::is_empty(locks));
  }
}

TEST_F(RestoreRoad, EachFailingStepEndsWithItsCode) {
  const std::string kDefine = "define_restore_directory";
  // A tool exit of 100 comes back as 100, while exits 1 and 2 both become 7. A refused
  // configuration gives 2 before any hook runs. Once define_restore_directory has succeeded,
  // close_restore follows every later failure.
  const std::vector<RoadCase> kCases = {
      {"last file",
       [](RestoreTestModule& m) { m.last = true; },
       nullptr,
       0,
       {kDefine, "before_restore", "after_restore", "after_restore_last_file",
        "deployment(false)", "close_restore"}},
      {"defect",
       [](RestoreTestModule&) {},
       "100",
       100,
       {kDefine, "before_restore", "after_restore", "close_restore"}},
      {"configuration",
       [](RestoreTestModule& m) { m.config_answer = false; },
       nullptr,
       2,
       {}},
      {"no destination",
       [](RestoreTestModule& m) { m.options_.tmp_operation_directory.clear(); },
       nullptr,
       7,
       {}},
      {"restore directory",
       [](RestoreTestModule& m) { m.directory_answer = 1; },
       nullptr,
       7,
       {kDefine}},
      {"before",
       [](RestoreTestModule& m) { m.before = false; },
       nullptr,
       7,
       {kDefine, "before_restore", "close_restore"}},
      {"archiver",
       [](RestoreTestModule&) {},
       "1",
       7,
       {kDefine, "before_restore", "after_restore", "close_restore"}},
      {"archiver other status",
       [](RestoreTestModule&) {},
       "2",
       7,
       {kDefine, "before_restore", "after_restore", "close_restore"}},
      {"after",
       [](RestoreTestModule& m) { m.after = false; },
       nullptr,
       7,
       {kDefine, "before_restore", "after_restore", "close_restore"}},
      {"last file hook",
       [](RestoreTestModule& m) {
         m.last = true;
         m.last_file = false;
       },
       nullptr,
       7,
       {kDefine, "before_restore", "after_restore", "after_restore_last_file",
        "close_restore"}},
      {"deployment",
       [](RestoreTestModule& m) {
         m.last = true;
         m.deploy = false;
       },
       nullptr,
       7,
       {kDefine, "before_restore", "after_restore", "after_restore_last_file",
        "deployment(false)", "close_restore"}},
      {"without deployment",
       [](RestoreTestModule& m) {
         m.last = true;
         m.without_deployment_restore = true;
         m.deploy = false;
       },
       nullptr,
       0,
       {kDefine, "before_restore", "after_restore", "after_restore_last_file"}},
  };
  for (const RoadCase& c : kCases) {
    SCOPED_TRACE(c.title);
    RestoreTestModule module(options(OP_RESTORE));
    c.setup(module);
    EXPECT_EQ(c.code, run(module, c.qvfd_exit)) << log_;
    EXPECT_EQ(c.calls, module.calls);
    // Whatever the step that failed, no reference directory is left in the destination.
    EXPECT_FALSE(fs::exists(destination_ + "/rec1.snap_dir")) << log_;
  }
}

TEST_F(RestoreRoad, StateFileThatFailsToUnpackLeavesNoDirectory) {
  RestoreTestModule module(options(OP_RESTORE));
  EXPECT_EQ(0, sh("cp " + work_ / "keep.snap" + " " + work_ / "keep.good"));
  // The garbage in keep.snap is what run() copies to rec1.snap, so unpacking fails after the first
  // hook. The code is 2, the error names the state file, and nothing reaches the destination.
  qv_test::write_file(work_ / "keep.snap", "not a tar file");
  EXPECT_EQ(2u, run(module));
  EXPECT_EQ((Calls{"define_restore_directory"}), module.calls);
  EXPECT_NE(std::string::npos,
            log_.find("Error: Unable to unpack snapshot file: \"" +
                      work_ / "rec1.snap" + "\"."));
  EXPECT_TRUE(fs::is_empty(destination_)) << log_;
}

// A relative destination is taken from where the module was started.
TEST_F(RestoreRoad, RelativeDestinationIsMadeAbsoluteOnce) {
  RestoreTestModule module(options(OP_RESTORE));
  module.options_.tmp_operation_directory = "dest it's";
  // The working directory is restored right after the run, before any assertion can end the test.
  // Otherwise a failure would leave the process inside a folder that is about to be deleted.
  ASSERT_EQ(0, ::chdir(work_.path().c_str()));
  const unsigned code = run(module);
  ASSERT_EQ(0, ::chdir("/"));
  EXPECT_EQ(0u, code) << log_;
  EXPECT_EQ("content", qv_test::read_file(destination_ + "/src/sub/file"));
  // The tool's last argument equals the absolute destination, so the relative name was joined to
  // the starting directory exactly once.
  EXPECT_EQ(destination_, last_qvfd_args().back());
}

TEST_F(RestoreRoad, BaseRestoreDirectoryRefusesRecordIdsThatLeaveIt) {
  // Each id either contains a slash or is "..", so it would name a path outside the base
  // directory. Each is refused with 7 after the first hook, with no close_restore and nothing
  // created.
  for (const char* id : {"../up", "a/b", ".."}) {
    SCOPED_TRACE(id);
    RestoreTestModule module(options(OP_RESTORE));
    module.use_base_directory = true;
    module.options_.record_id = id;
    EXPECT_EQ(7u, run(module));
    EXPECT_EQ((Calls{"define_restore_directory"}), module.calls);
    EXPECT_NE(std::string::npos, log_.find("can't name a directory")) << log_;
  }
  EXPECT_TRUE(fs::is_empty(destination_));
}

TEST_F(RestoreRoad, ReplicaApplication) {
  // Replica application never calls define_restore_directory or close_restore, and its deployment
  // hook is called with true.
  const Calls kAll = {"before_restore", "apply_replica", "after_restore",
                      "after_restore_last_file", "deployment(true)"};
  const std::vector<RoadCase> kCases = {
      {"applied", [](RestoreTestModule&) {}, nullptr, 0, kAll},
      {"defect", [](RestoreTestModule&) {}, "100", 100, kAll},
      {"no state file",
       [](RestoreTestModule& m) { m.options_.meta_file.clear(); },
       nullptr,
       2,
       {}},
      {"no destination",
       [](RestoreTestModule& m) { m.options_.tmp_operation_directory.clear(); },
       nullptr,
       7,
       {}},
      {"before",
       [](RestoreTestModule& m) { m.before = false; },
       nullptr,
       7,
       {"before_restore"}},
      {"archiver",
       [](RestoreTestModule&) {},
       "1",
       7,
       {"before_restore", "apply_replica", "after_restore"}},
      {"after",
       [](RestoreTestModule& m) { m.after = false; },
       nullptr,
       7,
       {"before_restore", "apply_replica", "after_restore"}},
      {"last file hook",
       [](RestoreTestModule& m) { m.last_file = false; },
       nullptr,
       7,
       {"before_restore", "apply_replica", "after_restore",
        "after_restore_last_file"}},
      {"deployment", [](RestoreTestModule& m) { m.deploy = false; }, nullptr, 7,
       kAll},
  };
  for (const RoadCase& c : kCases) {
    SCOPED_TRACE(c.title);
    RestoreTestModule module(options(OP_APPLY_REPLICA));
    c.setup(module);
    EXPECT_EQ(c.code, run(module, c.qvfd_exit)) << log_;
    EXPECT_EQ(c.calls, module.calls);
    EXPECT_FALSE(fs::exists(destination_ + "/rec1.snap_dir")) << log_;
    // Successful runs end the tool's command line with "-E".
    if (c.code == 0) {
      EXPECT_EQ("-E", last_qvfd_args().back());
    }
  }
}

TEST_F(RestoreRoad, DeletionFromAClientDefinedStorage) {
  struct Case {
    const char* title;
    std::string json;
    std::string meta_file;
    unsigned code;
    const char* log;
  };
  // Codes: an empty request gives 14, an unparsable one 12, and a state file that fails to unpack
  // 2. A request without a state file still succeeds, logging a different type number.
  const std::vector<Case> kCases = {
      {"deleted", R"({"a":"local-directory:/d/x"})", work_ / "rec1.snap", 0,
       "Warning: Type: 1 /d/x"},
      {"without state file", "{}", "", 0, "Warning: Type: 3 "},
      {"empty request", "", work_ / "rec1.snap", 14,
       "Error: Empty json content"},
      {"unparsable request", "{\"a\":", work_ / "rec1.snap", 12,
       "Error: unsigned int QvModuleUniversal::run(): can't parse json"},
      {"state file of another kind", "{}", work_ / "rec1.tar", 2,
       "Error: Unable to unpack snapshot file: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    QvModuleOptions o = options(OP_DELETE_FROM_CDS);
    o.cds_delete_json = c.json;
    o.meta_file = c.meta_file;
    o.tmp_operation_directory.clear();  // never needed: nothing goes to "/"
    RestoreTestModule module(o);
    EXPECT_EQ(c.code, run(module)) << log_;
    EXPECT_NE(std::string::npos, log_.find(c.log)) << log_;
    // The client's state file stays; nothing was unpacked where it stays.
    EXPECT_TRUE(fs::exists(work_ / "rec1.snap"));
    EXPECT_FALSE(fs::exists("/rec1.snap_dir"));
    // No case leaves a private state folder behind.
    EXPECT_TRUE(qv_test::private_state_folders().empty());
  }
}

}  // namespace

namespace {

// Autonomous restores name the archive file itself; one kept in the module's
// default storage is not the tool's to restore.
TEST_F(RestoreRoad, AutonomousRestoreSources) {
  // A second backup, named by -n, gives an archive file that an autonomous restore can point at
  // directly.
  ASSERT_EQ(0,
            sh("cd / && " QV_INSTALL_ROOT "/bin/qvfd -a sha2 -2 -b 16384 -c " +
               work_ / "src" + " -x " QV_INSTALL_ROOT "/keys/master-key -n " +
               work_ / "own.qvfd" + " -m " + work_ / "state/own.meta" +
               " >/dev/null"));
  struct Case {
    const char* title;
    std::string archive_name;
    bool with_storage;
    bool tool_runs;
  };
  // With no storage registered, the name is passed through unchanged. With a storage registered,
  // the "local-directory@...@" prefix is stripped; a name in the default storage makes the module
  // skip the tool and still return 0.
  const Case kCases[] = {
      {"no storages: the name as given", work_ / "own.qvfd", false, true},
      {"local directory: the name without its storage",
       "local-directory@4@" + work_ / "own.qvfd", true, true},
      {"default storage: nothing to run", "default@4@own", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    // Removing the run record lets a skipped run show as the record's absence, and emptying the
    // destination keeps restored files from one case out of the next.
    ASSERT_EQ(0, sh("rm -rf " QV_INSTALL_ROOT "/var/qvfd-runs.log " +
                    quarvel::shell_quoted(destination_) + "/*"));
    QvModuleOptions o = options(OP_RESTORE);
    o.autonomous = true;
    o.archive_name = c.archive_name;
    o.meta_file.clear();
    RestoreTestModule module(o);
    if (c.with_storage) {
      QvModuleUniversal::ClientDefinedStorageInfo storage;
      storage.type = 1;
      module.client_defined_storages.push_back(storage);
    }
    EXPECT_EQ(0u, run(module)) << log_;
    if (c.tool_runs) {
      // The fixed options -a sha2 -2 -b 16384 take indices 0 to 4, so the restore option and the
      // archive path come at 5 and 6.
      EXPECT_EQ("-r", last_qvfd_args()[5]);
      EXPECT_EQ(work_ / "own.qvfd", last_qvfd_args()[6]);
      EXPECT_EQ("content", qv_test::read_file(destination_ + "/src/sub/file"));
    } else {
      EXPECT_FALSE(fs::exists(qv_test::kRuns));
      EXPECT_NE(std::string::npos,
                log_.find("Info: Module default storage. Skipping qvfd run."));
    }
  }
}

// A private folder that could not be held for want of a descriptor was
// reported as a made-up "Input/output error" and stayed for good.  At every
// limit the folder is either made and held, or the Error names the folder
// and the true cause and nothing of it stays.
TEST(PrivateState, NoDescriptorLeftIsNamedAndNothingStays) {
#if QV_SANITIZED_BUILD
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  ASSERT_TRUE(std::getenv("QV_IN_SANDBOX")) << "run through scripts/sandbox.sh";
  bool made = false;
  bool refused = false;
  // Spare counts from 0 to 5 cover both outcomes: at the low end the folder cannot be held, and at
  // the high end it is made. Each count runs in a forked child, so the lowered descriptor limit
  // never reaches the test process.
  for (int spare = 0; spare < 6; ++spare) {
    SCOPED_TRACE(spare);
    ASSERT_EQ(
        0, sh(std::string("rm -rf ") + quarvel::path::kPrivateStatesDirectory));
    qv_test::ForkedChild child([spare] {
      qv_test::leave_spare_descriptors(spare);
      try {
        // On success the held folder is removed again by this run, so an empty private states
        // folder is expected in both outcomes.
        const quarvel::HeldFolder held = quarvel::module::private_state::make();
        std::cout << "made" << std::endl;
        quarvel::remove_tree(held, quarvel::TreeOwner::kThisRun);
      } catch (const fs::filesystem_error& e) {
        std::cout << "refused: " << e.what() << std::endl;
      }
    });
    // The child catches the filesystem error itself and exits 0 either way; the outcome is read
    // from its output.
    ASSERT_EQ(0, child.wait()) << child.output();
    const std::string out = child.output();
    // After every attempt, successful or refused, the private states folder must be empty.
    EXPECT_EQ(std::vector<std::string>{}, qv_test::private_state_folders())
        << out;
    if (out.find("made") != std::string::npos) {
      made = true;
      // A made folder needs no further checks; the error checks below apply only to refusals.
      continue;
    }
    refused = true;
    EXPECT_NE(std::string::npos, out.find("Too many open files")) << out;
    EXPECT_NE(std::string::npos,
              out.find(quarvel::path::kPrivateStatesDirectory))
        << out;
    EXPECT_EQ(std::string::npos, out.find("Input/output error")) << out;
  }
  // Both outcomes must have occurred at least once across the spare counts.
  EXPECT_TRUE(made);
  EXPECT_TRUE(refused);
}

}  // namespace
