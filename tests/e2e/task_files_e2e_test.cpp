// What an ordinary user (uid 65534, for the whole run) can lay where the
// program reads a task's files: a key of theirs at the name of a public key
// that is missing, and, in a tasks folder left sticky and open to all, a
// storage file or signature file of theirs at a task's names.  The built
// program runs in the sandbox on real BTRFS.  No check trusts the user's
// key, nothing of theirs blocks a task without naming them, and ordinary
// runs with root's files go on as before.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_paths.h"
#include "support/backup_run_fixture.h"
#include "support/e2e_runs.h"
#include "support/forked_child.h"

namespace {

using qv_test::BtrfsFixture;
using qv_test::contains;
using qv_test::lexists;

constexpr char kTasks[] = QV_INSTALL_ROOT "/var/tasks";

std::string q(const std::string& s) { return BtrfsFixture::q(s); }
std::string sh(const std::string& command) { return BtrfsFixture::sh(command); }

// The user nobody's shell command line.
std::string as_user(const std::string& command) {
  return "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c " +
         q(command);
}

std::string mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
  return text;
}

// The run's exit code (-1 when it had to be ended by the hang guard) and its
// merged output.
struct Ended {
  int code = -1;
  std::string out;
};

Ended run_guarded(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {}) {
  const qv_test::Running running = qv_test::start_module(args, env);
  const auto deadline = std::chrono::steady_clock::now() + qv_test::kHangGuard;
  int status = 0;
  while (::waitpid(running.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(running.pid, SIGKILL);
      ::waitpid(running.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Ended ended;
  ended.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ended.out = qv_test::read_file(running.out_path);
  ::unlink(running.out_path.c_str());
  return ended;
}

class TaskFilesTest : public qv_test::BackupRunTest {
 protected:
  TaskFilesTest() : BackupRunTest("task files") {}

  void SetUp() override {
    BackupRunTest::SetUp();
    if (HasFatalFailure()) return;
    // Root's keys, the archive and the state file in a folder of root's;
    // the user's own key pair in a folder of the user's.
    const std::string r = root_.path();
    const std::string u = user_.path();
    sh("chown 65534:65534 " + q(u) + " && chmod 0755 " + q(u) +
       " && chmod 0711 " + q(r) + " && cd " + q(r) +
       " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256"
       " -out key.pem 2>/dev/null && openssl pkey -in key.pem -pubout -out"
       " pub.pem && chmod 0644 pub.pem && printf 'archive bytes' > "
       "archive.qvfd && mkdir state && printf meta > state/n.meta && tar czf "
       "n.snap -C state . && printf 'root-only-7c1d\\n' > root-only && chmod "
       "0600 root-only");
    sh(as_user("cd " + q(u) +
               " && openssl genpkey -algorithm EC -pkeyopt "
               "ec_paramgen_curve:P-256 -out key.pem 2>/dev/null && openssl "
               "pkey -in key.pem -pubout -out pub.pem"));
    root_only_ = qv_test::read_file(root_.path() + "/root-only");
  }

  // A verification request for the archive, signed with the private key
  // `signer` (the archive's and the state file's signatures).
  std::string request(const std::string& signer) {
    const std::string r = root_.path();
    const auto signature = [&](const std::string& file) {
      return sh("openssl dgst -sha256 -sign " + q(signer) + " " + q(file) +
                " | od -An -v -tx1 | tr -d ' \\n'");
    };
    return "{\"archive_name\":\"local-directory@1@" + r +
           "/archive.qvfd\",\"archive_sign\":\"" +
           signature(r + "/archive.qvfd") + "\",\"snapshot_sign\":\"" +
           signature(r + "/n.snap") + "\"}";
  }
  std::vector<std::string> verify_args(const std::string& key,
                                       const std::string& json) {
    return {"--verify_in_client_defined_storage",
            "-T",
            "7",
            "-k",
            key,
            "--sign_hash",
            "sha256",
            "-M",
            root_.path() + "/n.snap",
            "--esign",
            json};
  }

  qv_test::TempDir root_;
  qv_test::TempDir user_;
  std::string root_only_;
};

// A public key missing when the check opened it was handed to the checks by
// its name: the user laid their own key there once the signature files
// appeared, and their signatures were "Trusted", exit 0.  A missing key now
// ends the check at once, naming it; root's own key is trusted as before.
TEST_F(TaskFilesTest, KeyLaidAtAMissingPublicKeysNameIsNeverTrusted) {
  const std::string laid = "/tmp/qv-missing-key-" + std::to_string(::getpid());
  struct Case {
    const char* title;
    std::string key;
    std::string signer;
    int code;
  };
  const Case kCases[] = {
      {
          "root's key",
          root_.path() + "/pub.pem",
          root_.path() + "/key.pem",
          0,
      },
      {"missing key, the user's laid there", laid, user_.path() + "/key.pem",
       12},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    sh("rm -f " + q(laid) + " " + q(user_.path() + "/go") + " " +
       q(user_.path() + "/stop"));
    // The user watches for the state file's signature file, lays their key
    // at the missing key's name and lets the held tool go on; they give up
    // once the run is over.
    const std::string watch =
        "i=0; while [ ! -e " + std::string(kTasks) +
        "/task_7.snapshot.sign ] && [ ! -e stop ] && [ $i -lt 12000 ]; do "
        "sleep 0.01; i=$((i+1)); done; [ -e stop ] || cp pub.pem " +
        q(laid) + "; touch go";
    const pid_t user = ::fork();
    if (user == 0) {
      ::execl("/bin/sh", "sh", "-c",
              as_user("cd " + q(user_.path()) + " && " + watch).c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const Ended ended =
        run_guarded(verify_args(c.key, request(c.signer)),
                    {{"QVFD_HOLD_UNTIL", user_.path() + "/go"}});
    sh("touch " + q(user_.path() + "/stop"));
    ::waitpid(user, nullptr, 0);
    EXPECT_EQ(c.code, ended.code) << ended.out;
    if (c.code == 0) {
      EXPECT_TRUE(contains(ended.out, "VERIFICATION RESULT:Trusted\n"))
          << ended.out;
      // The tool read the signature file the run made and the key it
      // checked, through their descriptors.
      const std::string runs = qv_test::read_file(qv_test::kRuns);
      EXPECT_TRUE(contains(runs, "arg -g\narg " + std::string(kTasks) +
                                     "/task_7.archive.sign\nvia /proc/"))
          << runs;
      EXPECT_TRUE(
          contains(runs, "arg --public-key\narg " + c.key + "\nvia /proc/"))
          << runs;
    } else {
      EXPECT_FALSE(contains(ended.out, "VERIFICATION RESULT:")) << ended.out;
      EXPECT_TRUE(contains(ended.out,
                           "verify_in_client_defined_storage(): the public "
                           "key file \"" +
                               laid + "\" does not exist"))
          << ended.out;
    }
    EXPECT_FALSE(lexists(std::string(kTasks) + "/task_7.archive.sign"));
    EXPECT_FALSE(lexists(std::string(kTasks) + "/task_7.snapshot.sign"));
  }
  sh("rm -f " + q(laid));
}

// In a tasks folder left sticky and open to all, the user's file or link at
// a signature file's name blocked every signature check of the task.  The
// folder is narrowed, what the user left there goes with a Warning naming
// them, nothing is written through their link, and root's key is trusted.
TEST_F(TaskFilesTest, UsersEntriesAtTheSignatureNamesGoAndTheCheckRuns) {
  const std::string root_only = root_.path() + "/root-only";
  sh("chmod 1777 " + q(kTasks));
  sh(as_user("cd " + std::string(kTasks) +
             " && printf x > task_7.archive.sign && ln -s " + q(root_only) +
             " task_7.snapshot.sign"));
  const Ended ended = run_guarded(verify_args(
      root_.path() + "/pub.pem", request(root_.path() + "/key.pem")));
  EXPECT_EQ(0, ended.code) << ended.out;
  EXPECT_TRUE(contains(ended.out, "VERIFICATION RESULT:Trusted\n"))
      << ended.out;
  EXPECT_TRUE(contains(ended.out, "task file " + std::string(kTasks) +
                                      "/task_7.archive.sign: a file of user "
                                      "65534 (owner uid 65534, mode "))
      << ended.out;
  EXPECT_TRUE(contains(ended.out, "task file " + std::string(kTasks) +
                                      "/task_7.snapshot.sign: a symbolic link "
                                      "to \"" +
                                      root_only + "\" of user 65534"))
      << ended.out;
  EXPECT_EQ("0755", mode_of(kTasks));
  EXPECT_EQ(root_only_, qv_test::read_file(root_only));
  EXPECT_FALSE(lexists(std::string(kTasks) + "/task_7.archive.sign"));
  EXPECT_FALSE(lexists(std::string(kTasks) + "/task_7.snapshot.sign"));
}

// In a tasks folder left sticky and open to all, the user's storage file
// ended every backup and restore of the task with 14 without naming them
// (a 1500 MiB sparse one was read for minutes).  The folder is narrowed and
// what the user left goes, with a Warning naming them: the backup runs.
// Where the tasks folder is the admin's link to a folder others share it
// is not narrowed, and the user's file is refused naming its owner.
TEST_F(TaskFilesTest, UsersStorageFileNeverBlocksTheTaskUnnamed) {
  const std::string storage =
      std::string(kTasks) + "/7.client_defined_storages";
  const std::string root_only = root_.path() + "/root-only";
  struct Case {
    const char* title;
    std::string plant;  // the user's command in the tasks folder
    std::string kind;   // what the Warning calls it
    bool linked;        // the tasks folder is a link to a shared folder
  };
  const Case kCases[] = {
      {"a file", "head -c 64 /dev/urandom > 7.client_defined_storages",
       "a file", false},
      {"a link to /dev/zero", "ln -s /dev/zero 7.client_defined_storages",
       "a symbolic link to \"/dev/zero\"", false},
      {"a link to a root-only file",
       "ln -s " + q(root_only) + " 7.client_defined_storages",
       "a symbolic link to \"" + root_only + "\"", false},
      {"a 1500 MiB sparse file", "truncate -s 1500M 7.client_defined_storages",
       "a file", false},
      {"a 1500 MiB sparse file in a shared folder",
       "truncate -s 1500M 7.client_defined_storages", "a file", true},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    const std::string shared = root_.path() + "/shared";
    sh("rm -rf " + q(kTasks) + " " + q(shared) + " && mkdir -m 1777 " +
       q(c.linked ? shared : std::string(kTasks)));
    if (c.linked) sh("ln -s " + q(shared) + " " + q(kTasks));
    qv_test::write_private_file(std::string(kTasks) + "//task_secret_7",
                                "secret\n");
    sh(as_user("cd " + std::string(kTasks) + "/ && " + c.plant));
    const Ended ended = run_guarded(backup_args("b" + std::to_string(++n)));
    EXPECT_EQ(root_only_, qv_test::read_file(root_only));
    if (c.linked) {
      EXPECT_EQ(14, ended.code) << ended.out;
      EXPECT_TRUE(contains(ended.out,
                           "load_client_defined_storages(): the storage file " +
                               storage + " (owner uid 65534, mode "))
          << ended.out;
      EXPECT_EQ("1777", mode_of(shared));
      EXPECT_TRUE(lexists(storage));
      continue;
    }
    EXPECT_EQ(0, ended.code) << ended.out;
    EXPECT_TRUE(contains(ended.out, "task file " + storage + ": " + c.kind +
                                        " of user 65534 (owner uid 65534"))
        << ended.out;
    EXPECT_TRUE(contains(ended.out, "the tasks folder " + std::string(kTasks) +
                                        "/ (owner uid 0, mode 1777) could be "
                                        "changed by other users; it was "
                                        "narrowed to mode 0755"))
        << ended.out;
    EXPECT_EQ("0755", mode_of(kTasks));
    EXPECT_FALSE(lexists(storage));
  }
  sh("rm -rf " + q(kTasks) + " && mkdir -m 0755 " + q(kTasks));
}

}  // namespace
