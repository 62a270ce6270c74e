// Backups run on another host through the real ssh and scp, against a real
// sshd in namespaces of its own (tests/support/remote_host.sh): what reaches
// the remote host, what comes back, what is cleaned up, what is refused, and
// how pause and termination act on a remote run.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/qv_paths.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "common/qv_remote_shell.h"
#include "module/module_remote_run.h"
#include "module/qv_module_signal_handler.h"
#include "support/archiver_args.h"
#include "support/capture_output.h"
#include "support/e2e_support.h"
#include "support/forked_child.h"
#include "support/plain_lines.h"
#include "support/test_module.h"

using qv_test::TestModule;

namespace fs = boost::filesystem;
using qv_test::read_file;
using qv_test::write_file;

namespace {

constexpr char kHost[] = "127.0.0.1";
constexpr char kSecret[] = QV_INSTALL_ROOT "/var/tasks//task_secret_17";
constexpr char kSource[] = QV_INSTALL_ROOT "/var/src/vol";
const std::string kKeys =
    std::string(quarvel::path::kMasterKey) + "," + quarvel::path::kSecretKey;
// The ssh command prefix of the runs, and the options every ssh and scp run
// starts with.
const std::string kSshLine =
    "/usr/bin/ssh -o BatchMode=yes -o ConnectTimeout=5 -o "
    "ServerAliveInterval=5 -o ServerAliveCountMax=3 -q -l root 127.0.0.1";
// The connect timeout the fixture's ssh takes instead of the program's: a
// hang guard against an sshd that never answers, not a verdict.
constexpr int kFixtureConnectTimeout = 120;
const std::vector<std::string> kBounded = {
    "-o", "BatchMode=yes",         "-o", "ConnectTimeout=5",
    "-o", "ServerAliveInterval=5", "-o", "ServerAliveCountMax=3"};

// A module whose preparation writes the archiver's list file as a real
// module does: D/N/qvfd.list naming the resource.
class RemoteTestModule : public TestModule {
 public:
  using TestModule::TestModule;
  bool prepare_resource_before_backup(const bool& replica) override {
    TestModule::prepare_resource_before_backup(replica);
    const std::string work =
        options_.tmp_operation_directory + "/" + options_.archive_name;
    fs::create_directories(work);
    options_.resource_list_file = work + "/qvfd.list";
    return add_to_qvfd_list_file(options_.resource_list_file,
                                 {{options_.resource, "vol"}}, false);
  }
};

// One recorded run of a program: its arguments.
using Args = std::vector<std::string>;

// The runs in a record file: each starts with the line `marker`, followed by
// one "arg " line per argument.
std::vector<Args> recorded_runs(const std::string& log,
                                const std::string& marker = "qvfd run") {
  std::vector<Args> runs;
  std::istringstream in(read_file(log));
  std::string line;
  while (std::getline(in, line)) {
    if (line == marker) runs.emplace_back();
    if (!runs.empty() && line.rfind("arg ", 0) == 0)
      runs.back().push_back(line.substr(4));
  }
  return runs;
}

int system_quiet(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Output of a local command.
std::string command_output(const std::string& command) {
  std::string out;
  qv_utils_common::execute_command(command, out);
  return out;
}

class RemoteBackup : public ::testing::Test {
 protected:
  void SetUp() override { start(""); }

  // Starts the remote host (`identity` "same-identity" keeps this host's
  // node name and machine id), joins its network namespace only, hands ssh
  // the key and known_hosts through a private tmpfs over /root, and puts
  // recording wrappers over /usr/bin/ssh and /usr/bin/scp that run copies
  // of the real programs.
  void start(const std::string& identity) {
    ASSERT_TRUE(qv_test::in_sandbox()) << "run through scripts/sandbox.sh";
    ::umask(022);
    const std::string script =
        std::string(QV_SOURCE_DIR) + "/tests/support/remote_host.sh";
    std::string out;
    ASSERT_EQ(0,
              qv_utils_common::execute_command(
                  script + " start " + dir_.path() + "/host " + identity, out))
        << out;
    host_pid_ = std::stoi(out);
    started_ = true;

    own_net_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int net =
        ::open(("/proc/" + std::to_string(host_pid_) + "/ns/net").c_str(),
               O_RDONLY | O_CLOEXEC);
    ASSERT_GE(net, 0);
    ASSERT_EQ(0, ::setns(net, CLONE_NEWNET));
    ::close(net);

    const std::string real = dir_ / "real";
    fs::create_directories(real);
    for (const char* program : {"ssh", "scp"}) {
      fs::copy_file(std::string("/usr/bin/") + program, real + "/" + program);
      // scp starts /usr/bin/ssh itself: only the module's own runs count.
      write_file(
          dir_ / (std::string(program) + "-wrapper"),
          std::string("#!/bin/sh\n") +
              "if [ \"$(cat /proc/$PPID/comm)\" != scp ]; then\n"
              "  { echo run; for a in \"$@\"; do printf 'arg %s\\n' "
              "\"$a\"; done; } >>" +
              dir_ / (std::string(program) + "-runs.log") + "\n" + "fi\n" +
              // A case may hold the shared-storage check here.
              "if [ -e " + dir_ / "hold-probe" +
              " ]; then case \"$*\" in *qv-remote-probe*) sleep 600 ;; "
              "esac; fi\n" +
              // ... or a run whose words hold the text in
              // hold-local (a copy that does not end).
              "if [ -s " + dir_ / "hold-local" +
              " ]; then case \"$*\" "
              "in *\"$(cat " +
              dir_ / "hold-local" + ")\"*) exec sleep 600 ;; esac; fi\n" +
              // ... or the removal of the folders.
              "if [ -e " + dir_ / "hold-rmdir" +
              " ]; then case \"$*\" in *rmdir*) : >" + dir_ / "at-rmdir" +
              "; sleep 600 ;; esac; fi\n" +
              // This host's sshd, started anew for each session, may take
              // longer than the program's 5 s to answer on a busy machine:
              // the fixture's own connect timeout comes first and wins
              // (what the program passes is recorded above as it is).
              "exec " + real + "/" + program +
              (std::string(program) == "ssh"
                   ? " -o ConnectTimeout=" +
                         std::to_string(kFixtureConnectTimeout)
                   : "") +
              " \"$@\"\n");
      fs::permissions(dir_ / (std::string(program) + "-wrapper"),
                      fs::owner_all | fs::group_read | fs::others_read);
      ASSERT_EQ(0, system_quiet("mount --bind " +
                                dir_ / (std::string(program) + "-wrapper") +
                                " /usr/bin/" + program));
    }
    ASSERT_EQ(0, system_quiet("mount -t tmpfs -o mode=0700 qv-root /root"));
    fs::create_directories("/root/.ssh");
    fs::copy_file(dir_.path() + "/host/client_key", "/root/.ssh/id_ed25519");
    fs::permissions("/root/.ssh/id_ed25519", fs::owner_read | fs::owner_write);
    fs::copy_file(dir_.path() + "/host/known_hosts", "/root/.ssh/known_hosts");

    // What the archiver backs up lives on the remote host.
    fs::create_directories(remote(kSource));
    write_file(remote(kSource) + "/file.txt", "remote data\n");
    fs::create_directories(remote(QV_INSTALL_ROOT "/var/w"));
    fs::create_directories(QV_INSTALL_ROOT "/var/w");
    write_file(kSecret, "secret\n");
  }

  void TearDown() override {
    for (const char* mount_point :
         {"/root", quarvel::path::kSsh, quarvel::path::kScp})
      system_quiet(std::string("umount ") + mount_point);
    if (own_net_ >= 0) {
      ::setns(own_net_, CLONE_NEWNET);
      ::close(own_net_);
    }
    if (started_)
      system_quiet(std::string(QV_SOURCE_DIR) +
                   "/tests/support/remote_host.sh stop " + dir_.path() +
                   "/host");
  }

  // A path on the remote host, as this process reaches it.
  std::string remote(const std::string& path) const {
    return "/proc/" + std::to_string(host_pid_) + "/root" + path;
  }
  // Settings of the stand-in archiver on the remote host.
  void remote_env(const std::string& lines) {
    write_file(remote(QV_INSTALL_ROOT "/etc/remote-test.env"), lines);
  }
  std::vector<Args> ssh_runs() const {
    return recorded_runs(dir_ / "ssh-runs.log", "run");
  }
  std::vector<Args> scp_runs() const {
    return recorded_runs(dir_ / "scp-runs.log", "run");
  }

  QvModuleOptions options(const std::string& dir = QV_INSTALL_ROOT "/var/w") {
    QvModuleOptions o;
    o.operation = OP_BACKUP;
    o.resource = kSource;
    o.tmp_operation_directory = dir;
    o.archive_name = "arch";
    o.task_id = "17";
    o.media_server = "ms1";
    o.remote_backup_host = kHost;
    o.single_data_source = false;
    return o;
  }

  // Runs the backup road with its output captured into `out`.
  static unsigned run_captured(QvModuleUniversal& m, std::string& out) {
    qv_test::CaptureOutput capture;
    const unsigned code = m.run();
    out = capture.out.text() + capture.err.text();
    return code;
  }
  static bool remote_backup_captured(QvModuleUniversal& m, std::string& out) {
    qv_test::CaptureOutput capture;
    const bool ok = m.make_backup_remotely();
    out = capture.out.text() + capture.err.text();
    return ok;
  }

  // The remote host holds none of the files the run copied there.  (The
  // tool's own state beside the meta file stays, and with it the state
  // directory: only the copies are removed.)
  void expect_remote_cleaned(const std::string& dir = QV_INSTALL_ROOT
                             "/var/w") {
    EXPECT_FALSE(fs::exists(remote(kSecret)));
    EXPECT_FALSE(fs::exists(remote(dir + "/arch/qvfd.list")));
    EXPECT_FALSE(fs::exists(remote(dir + "/arch.snap_dir/arch.meta")));
    EXPECT_FALSE(fs::exists(remote(dir + "/arch.snap_dir/restrict.list")));
  }

  // No probe file of the shared-folder check is left on either side.
  void expect_no_probe_marks() const {
    for (const char* folder :
         {QV_INSTALL_ROOT "/var/w", QV_INSTALL_ROOT "/var/w/arch",
          QV_INSTALL_ROOT "/var/w/arch.snap_dir",
          QV_INSTALL_ROOT "/var/tasks"}) {
      for (const std::string& dir : {std::string(folder), remote(folder)}) {
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir))
          EXPECT_NE(0u, entry.path().filename().string().rfind(
                            ".qv-remote-probe-", 0))
              << entry.path();
      }
    }
  }

  // Runs a command in the remote host's mount namespace.
  int in_remote_mounts(const std::string& command) const {
    return system_quiet("nsenter -t " + std::to_string(host_pid_) + " -m -- " +
                        command);
  }

  // The processes of the remote host (its mount namespace): pid and name.
  std::vector<std::pair<pid_t, std::string>> remote_processes() const {
    std::vector<std::pair<pid_t, std::string>> found;
    const std::string ns =
        fs::read_symlink("/proc/" + std::to_string(host_pid_) + "/ns/mnt")
            .string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      boost::system::error_code ec;
      if (fs::read_symlink(entry.path() / "ns/mnt", ec).string() != ns || ec)
        continue;
      if (!qv_test::is_alive(std::stoi(name))) continue;
      std::string comm = read_file((entry.path() / "comm").string());
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      found.emplace_back(std::stoi(name), comm);
    }
    return found;
  }

  // The process id of the latest tool run on the remote host, from its
  // record; 0 when there is none.
  pid_t remote_tool_pid() const {
    std::istringstream in(read_file(remote(qv_test::kRuns)));
    std::string line;
    pid_t pid = 0;
    while (std::getline(in, line))
      if (line.rfind("pid ", 0) == 0) pid = std::stoi(line.substr(4));
    return pid;
  }

  // Starts the backup road in a forked child with the signal handlers
  // installed and waits for the remote tool's pid line; `tool` gets the
  // tool's process id there (0 when the line did not come).
  std::unique_ptr<qv_test::ForkedChild> start_run(pid_t& tool) {
    const QvModuleOptions o = options();
    auto child = std::make_unique<qv_test::ForkedChild>([o] {
      RemoteTestModule module(o);
      module.signal_handler = QvModuleSignalHandler::init(&module);
      const int code = static_cast<int>(module.run());
      std::cout.flush();
      ::_exit(code);
    });
    tool = child->read_until("QVFD PID: ") ? remote_tool_pid() : 0;
    return child;
  }

  // Starts a run whose tool there sleeps and SIGKILLs the module once the
  // tool is running, after the checks of `at_kill`.  `tool` gets the tool's
  // process id there, `group` the killed child's process group.
  void kill_run_with_sleeping_tool(
      pid_t& tool, pid_t& group,
      const std::function<void()>& at_kill = nullptr) {
    remote_env("export QVFD_SLEEP=600\n");
    const std::unique_ptr<qv_test::ForkedChild> child = start_run(tool);
    group = child->pid();
    ASSERT_GT(tool, 0) << child->output();
    if (at_kill) at_kill();
    ::kill(child->pid(), SIGKILL);
  }

  static void expect_exit_code(qv_test::ForkedChild& child, int code) {
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status)) << child.output();
    EXPECT_EQ(code, WEXITSTATUS(status)) << child.output();
  }

  // The remote host holds nothing of an ended run: neither the task secret
  // nor the list file, and no process but those of the host itself.  Waits a
  // few seconds for it.
  void expect_remote_run_gone(pid_t tool) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto gone = [&] {
      for (const auto& process : remote_processes())
        if (!is_host_frame(process.second)) return false;
      return !fs::exists(remote(kSecret)) &&
             !fs::exists(remote(QV_INSTALL_ROOT "/var/w/arch/qvfd.list")) &&
             !qv_test::is_alive(tool);
    };
    while (!gone() && std::chrono::steady_clock::now() < deadline)
      ::usleep(20000);
    EXPECT_FALSE(fs::exists(remote(kSecret)));
    EXPECT_FALSE(fs::exists(remote(QV_INSTALL_ROOT "/var/w/arch/qvfd.list")));
    EXPECT_FALSE(qv_test::is_alive(tool));
    for (const auto& process : remote_processes())
      EXPECT_TRUE(is_host_frame(process.second))
          << process.first << " " << process.second;
  }
  // The processes that make the remote host itself: its sshd (and those of
  // sessions still closing) and the namespaces' holder.
  static bool is_host_frame(const std::string& name) {
    return name.rfind("sshd", 0) == 0 || name == "unshare";
  }

  // This host's record of task 17's runs on the remote host, as the host
  // answers now.
  std::string record_file() const {
    std::string machine_id = read_file(dir_.path() + "/host/machine-id");
    if (!machine_id.empty() && machine_id.back() == '\n') machine_id.pop_back();
    return quarvel::module::remote_run::record_path(
        "17", {"qv-remote-host", machine_id});
  }

  // This host's record of a run of task 17 there whose process no longer
  // runs and that copied nothing yet.
  void record_a_dead_run() const {
    namespace run = quarvel::module::remote_run;
    run::Record killed;
    killed.owner = {1, 1};
    killed.salt = "00";
    std::string error;
    ASSERT_TRUE(run::save(record_file(), killed, error)) << error;
  }

  // Runs the incremental backup `name` on top of the state `reference`.
  unsigned run_incremental(const std::string& name,
                           const std::string& reference, std::string& out) {
    QvModuleOptions o = options();
    o.archive_name = name;
    o.backup_type = 2;
    o.reference_snapshot = QV_INSTALL_ROOT "/var/w/" + reference + ".snap";
    RemoteTestModule module(o);
    return run_captured(module, out);
  }

  // Restores the backup `name` there with the stand-in, from the meta file in
  // its state file here, and compares it with the source there.
  void expect_restores_equal(const std::string& name) {
    const std::string meta =
        command_output("tar xzOf " QV_INSTALL_ROOT "/var/w/" + name +
                       ".snap ./" + name + ".meta");
    ASSERT_NE(std::string::npos, meta.find("QVFD meta")) << meta;
    write_file(remote(QV_INSTALL_ROOT "/var/" + name + ".meta"), meta);
    write_file(remote(QV_INSTALL_ROOT "/var/secret"), "secret\n");
    const std::string restored = "/opt/quarvel/var/restored-" + name;
    ASSERT_EQ(0,
              in_remote_mounts("/opt/quarvel/bin/qvfd -a sha2 -2 -b 16384 -d " +
                               restored + " -R " + name +
                               " -M ms1 -T 17 -s /opt/quarvel/var/secret -m "
                               "/opt/quarvel/var/" +
                               name + ".meta"));
    EXPECT_EQ(0, system_quiet("diff -r --no-dereference " + remote(kSource) +
                              " " + remote(restored + "/vol")));
  }

  // After the full backup "arch": the source changes there, the incremental
  // "arch2" on top of it ends with 0, and the chain restores the source as
  // the incremental saw it.
  void expect_incremental_restores_equal() {
    write_file(remote(kSource) + "/file.txt", "changed\n");
    write_file(remote(kSource) + "/new.txt", "added\n");
    std::string out;
    ASSERT_EQ(0u, run_incremental("arch2", "arch", out)) << out;
    expect_restores_equal("arch2");
  }

  qv_test::TempDir dir_{"/tmp", "qv-remote-%%%%-%%%%"};
  int host_pid_ = 0;
  bool started_ = false;
  int own_net_ = -1;
};

TEST_F(RemoteBackup, BacksUpOnTheRemoteHostAndBringsTheMetaFileBack) {
  RemoteTestModule module(options());
  module.options_.local_restrictions = true;
  module.options_.restriction_list_location =
      QV_INSTALL_ROOT "/etc/restrict.list";
  write_file(QV_INSTALL_ROOT "/etc/restrict.list",
             QV_INSTALL_ROOT "/var/src/vol/x\n");
  std::string out;
  ASSERT_EQ(0u, run_captured(module, out)) << out;

  // The three result lines; the state file holds the meta file copied back.
  const std::string lines = qv_test::plain_lines(out);
  EXPECT_NE(std::string::npos, lines.find("QVFD PID: ")) << lines;
  EXPECT_NE(std::string::npos,
            lines.find("MAIN ARCHIVE FILENAME:/opt/quarvel/var/w/arch.snap\n"
                       "MAIN SNAPSHOT FILENAME:/opt/quarvel/var/w/arch.snap\n"
                       "MAIN ARCHIVE SIGN FILENAME:"))
      << lines;
  EXPECT_NE(std::string::npos,
            command_output("tar tzf " QV_INSTALL_ROOT "/var/w/arch.snap")
                .find("./arch.meta"));
  EXPECT_EQ(0, module.qvfd_pid);
  EXPECT_FALSE(module.qvfd_on_remote_host);

  // The tool ran there, not here, with the copied files.
  EXPECT_FALSE(fs::exists(qv_test::kRuns));
  const std::vector<Args> remote_runs = recorded_runs(remote(qv_test::kRuns));
  ASSERT_EQ(1u, remote_runs.size());
  const Args want_tool = qv_test::archiver_args(
      QV_INSTALL_ROOT "/var/w/arch",
      {"-M", "ms1", "-N", "arch", "-T", "17", "-s", kSecret, "-m",
       QV_INSTALL_ROOT "/var/w/arch.snap_dir/arch.meta", "-X",
       QV_INSTALL_ROOT "/var/w/arch.snap_dir/restrict.list"},
      QV_INSTALL_ROOT "/var/src/vol/x");
  EXPECT_EQ(want_tool, remote_runs[0]);
  EXPECT_TRUE(fs::exists(remote(QV_INSTALL_ROOT "/var/qvfd-store/arch.qvfd")));
  expect_remote_cleaned();
  EXPECT_TRUE(fs::exists(kSecret));  // the local task secret stays

  // The runner's command: ssh and the whole tool command in double quotes.
  EXPECT_NE(std::string::npos,
            out.find(":qvfd command: " + kSshLine +
                     " \"cd / "
                     "&& /opt/quarvel/bin/qvfd -a sha2 -2  -b 16384 -c "
                     "/opt/quarvel/var/w/arch/qvfd.list -x " +
                     kKeys +
                     ",/opt/quarvel/var/src/vol/x -z None -M ms1 -N arch -T "
                     "17 -s /opt/quarvel/var/tasks//task_secret_17 -m "
                     "/opt/quarvel/var/w/arch.snap_dir/arch.meta -X "
                     "/opt/quarvel/var/w/arch.snap_dir/restrict.list 2>&1\"\n"))
      << out;
  // Every ssh run in order: connection test, identity, directory test, the
  // survey of shared folders and existing files and the removal of its
  // marks, directories (the list file's among them), the tool, meta test,
  // clean-up (the work directory D/N the run made there included).  Each
  // carries the options that bound its waits.
  const std::vector<Args> ssh = ssh_runs();
  auto with_head = [](const Args& rest) {
    Args run = kBounded;
    for (const char* word : {"-q", "-l", "root", kHost}) run.push_back(word);
    run.insert(run.end(), rest.begin(), rest.end());
    return run;
  };
  ASSERT_EQ(11u, ssh.size());
  EXPECT_EQ(with_head({"test -d /opt/quarvel/var/w"}), ssh[2]);
  EXPECT_EQ(with_head({"mkdir -p /opt/quarvel/var/w/arch.snap_dir "
                       "/opt/quarvel/var/w/arch /opt/quarvel/var/tasks/"}),
            ssh[5]);
  EXPECT_EQ(with_head({"test -f /opt/quarvel/var/w/arch.snap_dir/arch.meta"}),
            ssh[7]);
  EXPECT_EQ(with_head({"rm -f /opt/quarvel/var/w/arch/qvfd.list "
                       "/opt/quarvel/var/tasks//task_secret_17 "
                       "/opt/quarvel/var/w/arch.snap_dir/arch.meta "
                       "/opt/quarvel/var/w/arch.snap_dir/restrict.list"}),
            ssh[8]);
  EXPECT_EQ(with_head({"rmdir /opt/quarvel/var/w/arch.snap_dir"}), ssh[9]);
  EXPECT_EQ(with_head({"rmdir /opt/quarvel/var/w/arch"}), ssh[10]);
  EXPECT_FALSE(fs::exists(remote(QV_INSTALL_ROOT "/var/w/arch")));
  for (const Args& run : ssh)
    EXPECT_EQ(kBounded, Args(run.begin(), run.begin() + kBounded.size()));
  auto scp = [](const std::string& from, const std::string& to) {
    Args run = kBounded;
    run.push_back(from);
    run.push_back(to);
    return run;
  };
  const std::vector<Args> want_scp = {
      scp(kSecret, std::string("root@127.0.0.1:") + kSecret),
      scp(QV_INSTALL_ROOT "/var/w/arch/qvfd.list",
          "root@127.0.0.1:" QV_INSTALL_ROOT "/var/w/arch/qvfd.list"),
      scp(QV_INSTALL_ROOT "/etc/restrict.list",
          "root@127.0.0.1:" QV_INSTALL_ROOT "/var/w/arch.snap_dir"),
      scp("root@127.0.0.1:" QV_INSTALL_ROOT "/var/w/arch.snap_dir/arch.meta",
          QV_INSTALL_ROOT "/var/w/arch.snap_dir/arch.meta")};
  EXPECT_EQ(want_scp, scp_runs());
  expect_no_probe_marks();
}

// The connection test carries the timeout and the three settings as
// options, batch mode included: ssh itself reads them so.
TEST_F(RemoteBackup, ConnectionTestSetsTimeoutAndBatchMode) {
  RemoteTestModule module(options());
  std::string out;
  ASSERT_EQ(0u, run_captured(module, out)) << out;
  const std::vector<Args> ssh = ssh_runs();
  ASSERT_FALSE(ssh.empty());
  Args want = kBounded;
  for (const char* word :
       {"-q", "-l", "root", kHost, "-o", "ConnectTimeout=5", "-o",
        "PasswordAuthentication=no", "-o", "PubkeyAuthentication=yes", "-o",
        "BatchMode=yes", "exit 0"})
    want.push_back(word);
  EXPECT_EQ(want, ssh[0]);
  std::string options_seen;
  for (std::size_t i = 0; i + 1 < want.size(); ++i)
    options_seen += " " + quarvel::shell_quoted(want[i]);
  const std::string config =
      command_output(dir_ / "real/ssh -G" + options_seen);
  for (const char* line :
       {"batchmode yes\n", "connecttimeout 5\n", "passwordauthentication no\n",
        "pubkeyauthentication true\n", "serveraliveinterval 5\n",
        "serveralivecountmax 3\n"})
    EXPECT_NE(std::string::npos, config.find(line)) << line << config;
}

TEST_F(RemoteBackup, RemoteArchiverFailureCleansTheRemoteHost) {
  remote_env("export QVFD_EXIT=1\n");
  RemoteTestModule module(options());
  std::string out;
  EXPECT_EQ(6u, run_captured(module, out)) << out;
  EXPECT_NE(std::string::npos,
            out.find("Error: bool QvModuleUniversal::make_backup_remotely(): "
                     "remote QVFD command " +
                     kSshLine +
                     " "
                     "\"cd / && "))
      << out;
  EXPECT_NE(std::string::npos, out.find("Info: Cleaning remote host")) << out;
  EXPECT_EQ(std::string::npos, out.find("MAIN ARCHIVE FILENAME:")) << out;
  EXPECT_FALSE(module.backup_succeeded);
  EXPECT_EQ(1u, recorded_runs(remote(qv_test::kRuns)).size());
  expect_remote_cleaned();
  EXPECT_FALSE(fs::exists(QV_INSTALL_ROOT "/var/w/arch.snap_dir/arch.meta"));
}

// The tool's own state beside the meta file stays there, and with it the
// state directory: rmdir fails, which is only a Warning.
TEST_F(RemoteBackup, FailingRmdirIsOnlyAWarning) {
  RemoteTestModule module(options());
  std::string out;
  ASSERT_EQ(0u, run_captured(module, out)) << out;
  EXPECT_NE(std::string::npos,
            out.find("Warning: bool QvModuleUniversal::cleanup_remote_host("
                     "const string&): the following command produced an "
                     "error: " +
                     kSshLine +
                     " \"rmdir "
                     "/opt/quarvel/var/w/arch.snap_dir\""))
      << out;
  EXPECT_NE(std::string::npos,
            out.find("command output: rmdir: failed to remove "
                     "'/opt/quarvel/var/w/arch.snap_dir': Directory not empty"))
      << out;
  EXPECT_NE(std::string::npos,
            out.find("Warning: bool QvModuleUniversal::make_backup_remotely(): "
                     "unable to cleanup remote host: 127.0.0.1"))
      << out;
  EXPECT_EQ(std::string::npos, out.find("Error:")) << out;
  EXPECT_TRUE(module.backup_succeeded);
  EXPECT_FALSE(
      fs::exists(remote(QV_INSTALL_ROOT "/var/w/arch.snap_dir/arch.meta")));
  EXPECT_FALSE(fs::exists(remote(kSecret)));
}

TEST_F(RemoteBackup, RefusesUnsupportedModesBeforeAnyRemoteCommand) {
  struct Case {
    const char* name;
    void (*set)(QvModuleOptions&);
    const char* error;
  };
  const Case kCases[] = {
      {"autonomous", [](QvModuleOptions& o) { o.autonomous = true; },
       "Autonomous mode is not supported for remote backup qvfd mode"},
      {"signature", [](QvModuleOptions& o) { o.make_signature = true; },
       "Digital signature is not supported for remote backup qvfd mode"},
      {"cipher",
       [](QvModuleOptions& o) {
         o.crypto_algorithm = "kuznyechik";
         o.key_file = quarvel::path::kMasterKey;
       },
       "Encrytping signature is not supported for remote backup qvfd mode"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RemoteTestModule module(options());
    c.set(module.options_);
    ASSERT_TRUE(module.prepare_resource_before_backup(false));
    std::string out;
    EXPECT_FALSE(remote_backup_captured(module, out));
    EXPECT_NE(
        std::string::npos,
        out.find(std::string("Error: bool "
                             "QvModuleUniversal::make_backup_remotely(): ") +
                 c.error))
        << out;
    EXPECT_FALSE(module.backup_succeeded);
  }
  EXPECT_TRUE(ssh_runs().empty());
  EXPECT_TRUE(scp_runs().empty());
}

// Nothing listens there: the connection test fails at once, and nothing
// else is tried.
TEST_F(RemoteBackup, UnreachableHostFailsTheConnectionTest) {
  RemoteTestModule module(options());
  module.options_.remote_backup_host = "127.0.0.2";
  ASSERT_TRUE(module.prepare_resource_before_backup(false));
  std::string out;
  EXPECT_FALSE(remote_backup_captured(module, out));
  EXPECT_NE(std::string::npos,
            out.find("Error: bool QvModuleUniversal::make_backup_remotely(): "
                     "the ssh unable to connect. command output: "))
      << out;
  EXPECT_NE(std::string::npos, out.find("ssh connection failed to: 127.0.0.2"))
      << out;
  EXPECT_EQ(1u, ssh_runs().size());
  EXPECT_TRUE(scp_runs().empty());
}

// Directory names holding shell characters reach both hosts whole, and
// nothing in them runs: a blank alone (the remote command keeps its double
// quotes around the apostrophe-quoted value), an apostrophe with command
// substitutions, and a double quote with a backslash.
TEST_F(RemoteBackup, DirectoryWithShellCharactersArrivesWhole) {
  const char* const kDirectories[] = {
      "/opt/quarvel/var/a b",
      "/opt/quarvel/var/it's w$(touch /opt/quarvel/var/pwned)`touch "
      "/opt/quarvel/var/pwned2`",
      "/opt/quarvel/var/q\"uo\\te",
  };
  for (const std::string dir : kDirectories) {
    SCOPED_TRACE(dir);
    fs::remove(remote(qv_test::kRuns));
    fs::remove(remote(QV_INSTALL_ROOT "/var/qvfd-store/arch.qvfd"));
    fs::create_directories(dir);
    fs::create_directories(remote(dir));
    RemoteTestModule module(options(dir));
    std::string out;
    ASSERT_EQ(0u, run_captured(module, out)) << out;
    EXPECT_NE(
        std::string::npos,
        command_output("tar tzf " + quarvel::shell_quoted(dir + "/arch.snap"))
            .find("./arch.meta"));
    for (const char* made :
         {QV_INSTALL_ROOT "/var/pwned", QV_INSTALL_ROOT "/var/pwned2"}) {
      EXPECT_FALSE(fs::exists(made)) << made;
      EXPECT_FALSE(fs::exists(remote(made))) << made;
    }
    const std::vector<Args> runs = recorded_runs(remote(qv_test::kRuns));
    ASSERT_EQ(1u, runs.size());
    ASSERT_GE(runs[0].size(), 7u);
    EXPECT_EQ(dir + "/arch/qvfd.list", runs[0][6]);
    EXPECT_EQ(dir + "/arch.snap_dir/arch.meta", runs[0].back());
    expect_remote_cleaned(dir);
  }
  // The blank alone keeps the double quotes of the remote commands.
  const std::vector<Args> ssh = ssh_runs();
  ASSERT_GT(ssh.size(), 2u);
  EXPECT_EQ("test -d '/opt/quarvel/var/a b'", ssh[2].back());
}

// Reached as localhost, the "remote" host is this host by identity (same
// node name and machine id, though here with /opt/quarvel of its own): the
// run is refused before anything is copied.
class SameHostBackup : public RemoteBackup {
 protected:
  void SetUp() override { start("same-identity"); }
};

TEST_F(SameHostBackup, RefusesThisHostBeforeCopying) {
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    RemoteTestModule module(options());
    module.options_.remote_backup_host = host;
    ASSERT_TRUE(module.prepare_resource_before_backup(false));
    std::string out;
    EXPECT_FALSE(remote_backup_captured(module, out));
    EXPECT_NE(std::string::npos,
              out.find("Error: bool QvModuleUniversal::make_backup_remotely(): "
                       "remote host " +
                       host + " is this host (node name " +
                       qv_utils_common::get_nodename()))
        << out;
  }
  EXPECT_EQ(4u, ssh_runs().size());  // each: the connection test, the identity
  EXPECT_TRUE(scp_runs().empty());
  EXPECT_FALSE(fs::exists(remote(kSecret)));
  EXPECT_TRUE(fs::exists(kSecret));
}

// The remote tool's process id is a process on that host; here it names a
// bystander that is not the run's tool, which neither pause nor termination
// may touch: they act on the local ssh child.
TEST_F(RemoteBackup, PauseAndTerminationActOnTheLocalSshChild) {
  const pid_t bystander = ::fork();
  ASSERT_GE(bystander, 0);
  if (bystander == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  remote_env("export QVFD_SLEEP=600 QVFD_PID_TEXT=" +
             std::to_string(bystander) + "\n");
  const QvModuleOptions o = options();
  qv_test::ForkedChild child([&o] {
    RemoteTestModule module(o);
    module.signal_handler = QvModuleSignalHandler::init(&module);
    std::cout << "exit code " << module.run() << std::endl;
  });
  ASSERT_TRUE(child.read_until("QVFD PID: " + std::to_string(bystander)))
      << child.output();
  const int ssh = qv_utils_common::find_descendant(child.pid(), "ssh");
  ASSERT_GT(ssh, 0);

  // The id names no tool there: the log says the remote run can't be
  // paused, and the local ssh client is stopped instead.
  ::kill(child.pid(), SIGTSTP);
  ASSERT_TRUE(child.read_until(" put on pause")) << child.output();
  EXPECT_NE(std::string::npos,
            child.output().find("the remote QVFD run on remote host 127.0.0.1 "
                                "can't be paused"))
      << child.output();
  EXPECT_TRUE(qv_test::reaches_state(ssh, 'T'));
  EXPECT_NE('T', qv_test::process_state(bystander));
  ::kill(child.pid(), SIGCONT);
  ASSERT_TRUE(child.read_until(" continue working")) << child.output();

  ::kill(child.pid(), SIGTERM);
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status)) << child.output();
  EXPECT_EQ(17, WEXITSTATUS(status)) << child.output();
  EXPECT_NE(std::string::npos, child.output().find("Module was terminated."));
  EXPECT_TRUE(qv_test::ends(ssh));
  EXPECT_TRUE(qv_test::is_alive(bystander));
  EXPECT_NE('T', qv_test::process_state(bystander));
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
}

// A host sharing a folder of the run with this one (network storage): its
// clean-up removed this host's files by path (the list file, the meta file,
// and with the shared tasks folder the task secret) and the run ended with 0.
TEST_F(RemoteBackup, RefusesSharedStorageBeforeCopying) {
  for (const std::string folder :
       {QV_INSTALL_ROOT "/var/w", QV_INSTALL_ROOT "/var"}) {
    SCOPED_TRACE(folder);
    const std::string shared =
        dir_ / ("shared" + std::to_string(folder.size()));
    fs::create_directories(shared);
    ASSERT_EQ(0, system_quiet("cp -a " + folder + "/. " + shared));
    ASSERT_EQ(0, system_quiet("mount --bind " + shared + " " + folder));
    ASSERT_EQ(0, in_remote_mounts("mount --bind " + shared + " " + folder));
    write_file(folder + "/mine.txt", "this host's\n");

    RemoteTestModule module(options());
    std::string out;
    EXPECT_EQ(6u, run_captured(module, out)) << out;
    EXPECT_NE(std::string::npos,
              out.find("Error: bool QvModuleUniversal::make_backup_remotely(): "
                       "remote host 127.0.0.1 shares files with this host"))
        << out;
    EXPECT_TRUE(scp_runs().empty());
    // Each shared folder is named once, however many of the run's paths
    // spell it (the tasks folder is the secret's folder too).
    const std::string::size_type from = out.find("the other) in: ");
    ASSERT_NE(std::string::npos, from) << out;
    std::istringstream names(
        out.substr(from + 15, out.find("; its clean-up", from) - from - 15));
    std::vector<std::string> seen;
    for (std::string name; std::getline(names, name, ',');) {
      if (!name.empty() && name.front() == ' ') name.erase(0, 1);
      EXPECT_TRUE(std::find(seen.begin(), seen.end(), name) == seen.end())
          << name << " twice: " << out;
      seen.push_back(name);
    }
    EXPECT_EQ("this host's\n", read_file(folder + "/mine.txt"));
    EXPECT_EQ("secret\n", read_file(kSecret));
    expect_no_probe_marks();

    in_remote_mounts("umount " + folder);
    system_quiet("umount " + folder);
  }
}

// Files the remote host already had at the paths the run copies to (its own
// task secret, its own list file) were overwritten, then removed.
TEST_F(RemoteBackup, KeepsRemoteFilesThatWereThereBefore) {
  for (const std::string& file :
       {std::string(kSecret),
        std::string(QV_INSTALL_ROOT "/var/w/arch/qvfd.list"),
        std::string(QV_INSTALL_ROOT "/var/w/arch.snap_dir/arch.meta")}) {
    SCOPED_TRACE(file);
    fs::create_directories(fs::path(remote(file)).parent_path());
    write_file(remote(file), "theirs\n");
    RemoteTestModule module(options());
    std::string out;
    EXPECT_EQ(6u, run_captured(module, out)) << out;
    EXPECT_NE(std::string::npos,
              out.find("remote host 127.0.0.1 already has a file the run "
                       "would write there: \"" +
                       file + "\""))
        << out;
    EXPECT_EQ("theirs\n", read_file(remote(file)));
    fs::remove(remote(file));
  }
  EXPECT_TRUE(scp_runs().empty());
  expect_no_probe_marks();
}

// A termination during the tool's run left the task secret and the list
// file on the remote host, and the tool running there.
TEST_F(RemoteBackup, TerminationEndsTheRemoteToolAndCleansUp) {
  remote_env("export QVFD_SLEEP=600\n");
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    fs::remove(remote(qv_test::kRuns));
    pid_t tool = 0;
    const std::unique_ptr<qv_test::ForkedChild> child = start_run(tool);
    ASSERT_GT(tool, 0) << child->output();
    ASSERT_TRUE(fs::exists(remote(kSecret)));

    ::kill(child->pid(), sig);
    expect_exit_code(*child, 17);
    expect_remote_run_gone(tool);
  }
}

// A pause stopped only the local ssh client: the remote tool went on and
// the backup completed while the module said it was paused.
TEST_F(RemoteBackup, PauseStopsTheRemoteToolUntilTheResume) {
  remote_env("export QVFD_SLEEP=600\n");
  pid_t tool = 0;
  const std::unique_ptr<qv_test::ForkedChild> child = start_run(tool);
  ASSERT_GT(tool, 0) << child->output();
  const int ssh = qv_utils_common::find_descendant(child->pid(), "ssh");
  ASSERT_GT(ssh, 0);

  ::kill(child->pid(), SIGTSTP);
  ASSERT_TRUE(child->read_until(" put on pause")) << child->output();
  EXPECT_EQ('T', qv_test::process_state(tool)) << child->output();
  EXPECT_NE(std::string::npos,
            child->output().find("Remote QVFD process " + std::to_string(tool) +
                                 " on remote host 127.0.0.1 stopped"))
      << child->output();
  // The local client keeps the session alive meanwhile.
  EXPECT_NE('T', qv_test::process_state(ssh));

  ::kill(child->pid(), SIGCONT);
  ASSERT_TRUE(child->read_until(" continue working")) << child->output();
  ASSERT_TRUE(child->read_until(" continued")) << child->output();
  EXPECT_NE('T', qv_test::process_state(tool));

  ::kill(child->pid(), SIGINT);
  expect_exit_code(*child, 17);
  expect_remote_run_gone(tool);
}

// A pause and its resume that came while the minute's look at the remote
// tool was under way ended the run with 6: the host's answer showed the stop
// the pause had made there, taken for a stop nobody asked for.  And the
// resume line came seconds before the tool there was continued.
TEST_F(RemoteBackup, PauseDuringTheLookAtTheToolIsNoStop) {
  remote_env("export QVFD_SLEEP=600\n");
  // The session's shell there reads root's .bashrc: each look at the tool's
  // state says it began and waits for the test's word before it looks; when
  // it has looked, it says so.
  const std::string started = QV_INSTALL_ROOT "/var/look-started";
  const std::string go = QV_INSTALL_ROOT "/var/look-go";
  const std::string looked = QV_INSTALL_ROOT "/var/look-done";
  write_file(remote("/root/.bashrc"),
             "qv_at=" QV_INSTALL_ROOT
             "/var\n"
             "case \"${BASH_EXECUTION_STRING:-}\" in *'cat /proc/$p/stat'*)\n"
             "  : >$qv_at/look-started; i=0\n"
             "  while [ ! -e $qv_at/look-go ] && [ $i -lt 6000 ]; do\n"
             "    sleep 0.05; i=$((i+1)); done\n"
             "  rm -f $qv_at/look-go; trap \": >$qv_at/look-done\" EXIT ;;\n"
             "esac\n");
  pid_t tool = 0;
  // The look comes at the shipped interval: once a minute.
  const std::unique_ptr<qv_test::ForkedChild> child = start_run(tool);
  ASSERT_GT(tool, 0) << child->output();
  // Waits for a file there while the run lasts (the bound is a hang guard:
  // the first look comes a minute after the tool started).
  const auto appears = [&](const std::string& file) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!fs::exists(remote(file)) && qv_test::is_alive(child->pid()) &&
           std::chrono::steady_clock::now() < deadline)
      ::usleep(20000);
    if (fs::exists(remote(file))) return true;
    // The run ended: its whole output for the message.
    if (!qv_test::is_alive(child->pid())) child->wait();
    return false;
  };
  const std::string me = std::to_string(child->pid());
  const std::string there = "Remote QVFD process " + std::to_string(tool) +
                            " on remote host " + kHost;
  std::size_t at = 0;
  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE("look " + std::to_string(cycle));
    ASSERT_TRUE(appears(started)) << child->output();
    fs::remove(remote(started));
    ::kill(child->pid(), SIGTSTP);
    ASSERT_TRUE(child->read_until(" put on pause", at)) << child->output();
    ASSERT_TRUE(qv_test::reaches_state(tool, 'T'));
    write_file(remote(go), "");
    ASSERT_TRUE(appears(looked)) << child->output();
    fs::remove(remote(looked));
    ::kill(child->pid(), SIGCONT);
    ASSERT_TRUE(child->read_until(" continue working", at)) << child->output();
    // Each line after the act it reports.
    for (const std::string& line :
         {there + " stopped\n", "Module pid: " + me + " put on pause\n",
          there + " continued\n",
          "Module pid: " + me + " continue working\n"}) {
      SCOPED_TRACE(line);
      const std::size_t found = child->output().find(line, at);
      ASSERT_NE(std::string::npos, found) << child->output().substr(at);
      at = found + line.size();
    }
  }
  // The tool's wait there ends: it does its work, and the backup completes.
  fs::remove(remote("/root/.bashrc"));
  for (const auto& process : remote_processes()) {
    if (process.second != "sleep") continue;
    const std::string stat =
        read_file("/proc/" + std::to_string(process.first) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t parent = 0;
    if (fields >> state >> parent && parent == tool)
      ::kill(process.first, SIGTERM);
  }
  expect_exit_code(*child, 0);
  EXPECT_EQ(std::string::npos,
            child->output().find("without the module asking for it"))
      << child->output();
  expect_remote_cleaned();
}

// Runs the backup road in a forked child with the signal handlers installed
// and the remote tool looked at every `look_every`; its last output line
// gives the peak resident size in KiB of the child and of every process it
// waited for (ssh, the commands it ran).
std::unique_ptr<qv_test::ForkedChild> run_measured(
    const QvModuleOptions& o,
    std::chrono::milliseconds look_every = std::chrono::minutes(1)) {
  return std::make_unique<qv_test::ForkedChild>([o, look_every] {
    qv_utils_common::set_still_running_interval(look_every);
    RemoteTestModule module(o);
    module.signal_handler = QvModuleSignalHandler::init(&module);
    const int code = static_cast<int>(module.run());
    qv_test::print_peak_kib();
    ::_exit(code);
  });
}

std::vector<std::string> remote_run_records();

// A tool that stopped itself there held the run until someone sent SIGTERM:
// the local child is ssh, which never stops.  Now its state there is looked
// at with the "still running" interval; a stop the module did not make ends
// the tool and the run (6), and the next run backs up.  (A SIGTSTP there
// never stops it: under sshd without a terminal its process group is
// orphaned, and the kernel discards the signal.)
TEST_F(RemoteBackup, RemoteToolThatStopsItselfEndsTheRun) {
  for (const char* sig : {"STOP"}) {
    SCOPED_TRACE(sig);
    fs::remove(remote(QV_INSTALL_ROOT "/var/qvfd-store/arch.qvfd"));
    fs::remove(remote(qv_test::kRuns));
    remote_env(std::string("export QVFD_STOP_SIGNAL=") + sig + "\n");
    const auto child = run_measured(options(), std::chrono::milliseconds(300));
    expect_exit_code(*child, 6);
    const std::string out = child->output();
    EXPECT_NE(std::string::npos,
              out.find("Error: bool QvModuleUniversal::make_backup_remotely(): "
                       "the remote QVFD process " +
                       std::to_string(remote_tool_pid()) +
                       " on remote host 127.0.0.1 stopped by SIG" + sig +
                       " without the module asking for it; it and its "
                       "process group were ended: " +
                       kSshLine))
        << out;
    expect_remote_run_gone(remote_tool_pid());

    remote_env("");
    fs::remove(remote(QV_INSTALL_ROOT "/var/qvfd-store/arch.qvfd"));
    const auto rerun = run_measured(options());
    expect_exit_code(*rerun, 0);
    EXPECT_TRUE(remote_run_records().empty()) << rerun->output();
  }
}

// 512 MiB of tool output were kept whole in memory (1.58 GB peak without a
// line end; 1.37 GB and still reading after 600 s in 1 KiB lines with the
// tool failing).  Now only the protocol lines and a tail of a few KiB are kept:
// the run and all it waited for stay under 64 MiB, the tool's status
// decides, and a failure's Error shows the bounded tail.
TEST_F(RemoteBackup, HugeToolOutputStaysInBoundedMemory) {
  struct Case {
    const char* what;
    const char* env;
    int code;
  };
  const Case kCases[] = {
      {"one line, success", "export QVFD_OUTPUT_BYTES=536870912\n", 0},
      {"1 KiB lines, failure",
       "export QVFD_OUTPUT_BYTES=536870912 QVFD_OUTPUT_LINES=1 QVFD_EXIT=1\n",
       6},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    fs::remove(remote(QV_INSTALL_ROOT "/var/qvfd-store/arch.qvfd"));
    remote_env(c.env);
    const auto child = run_measured(options());
    expect_exit_code(*child, c.code);
    const std::string out = child->output();
    const long peak = qv_test::printed_peak_kib(out);
    EXPECT_GT(peak, 0) << out.substr(0, 4096);
    EXPECT_LT(peak, qv_test::kReaderPeakBoundKib);
    EXPECT_LT(out.size(), 1u << 20);
    if (c.code == 0) {
      EXPECT_NE(std::string::npos, out.find("MAIN ARCHIVE FILENAME:"));
    } else {
      EXPECT_NE(std::string::npos, out.find("qvfd out: (the first "))
          << out.substr(0, 4096);
      EXPECT_NE(std::string::npos,
                out.find(" bytes of qvfd output are not kept here"));
    }
  }
}

// Each "QVFD PID: " line saved the remote record again (100,000 lines: 53 s
// became 472 s), and the drain bound then dropped the tool's own last lines
// with a Warning about a process holding the output that did not exist.
// Now the same id saves nothing (the records' folder is never locked again
// during the tool's run), every line arrives, and no Warning.
TEST_F(RemoteBackup, RepeatedPidLinesSaveTheRecordOnce) {
  remote_env("export QVFD_PID_REPEAT=100000\n");
  const auto child = run_measured(options());
  ASSERT_TRUE(child->read_until("QVFD PID: ")) << child->output();
  // The tool's id is recorded before its line is passed on.  From here on
  // the records' folder is locked as a save locks it: a save of the same
  // id again would wait (20 s each) and then warn that the id is not
  // recorded.
  const int folder = ::open(quarvel::path::kRemoteRunsDirectory,
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(0, ::flock(folder, LOCK_EX));
  const bool ran = child->read_until("Remote QVFD execution finished");
  ::close(folder);
  EXPECT_TRUE(ran);
  expect_exit_code(*child, 0);
  const std::string out = child->output();
  EXPECT_EQ(std::string::npos, out.find("is not recorded"))
      << out.substr(0, 4096);
  std::size_t pid_lines = 0;
  for (std::size_t at = 0;
       (at = out.find("\nQVFD PID: ", at)) != std::string::npos; ++at)
    ++pid_lines;
  EXPECT_EQ(100001u, pid_lines);
  EXPECT_EQ(std::string::npos, out.find("still holds its output"))
      << out.substr(0, 4096);
}

// A session whose peer stopped answering held the run until it was killed.
TEST_F(RemoteBackup, SilentSessionEndsTheRunWithinAMinute) {
  remote_env("export QVFD_SLEEP=600\n");
  pid_t tool = 0;
  const std::unique_ptr<qv_test::ForkedChild> child = start_run(tool);
  ASSERT_GT(tool, 0) << child->output();
  // The session's sshd processes, not the one that listens.
  const pid_t listener = std::stoi(read_file(dir_.path() + "/host/sshd.pid"));
  std::vector<pid_t> stopped;
  for (const auto& process : remote_processes())
    if (process.second == "sshd" && process.first != listener)
      stopped.push_back(process.first);
  ASSERT_FALSE(stopped.empty());
  for (const pid_t pid : stopped) ::kill(pid, SIGSTOP);

  const auto begin = std::chrono::steady_clock::now();
  expect_exit_code(*child, 6);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
  for (const pid_t pid : stopped) ::kill(pid, SIGKILL);
  expect_remote_run_gone(tool);
}

// A truly different host with an empty machine id (usual in minimal images)
// was refused as if it were this one.
TEST_F(RemoteBackup, EmptyMachineIdOnAnotherHostBacksUp) {
  write_file(dir_.path() + "/host/machine-id", "");
  ASSERT_EQ("", read_file(remote("/etc/machine-id")));
  RemoteTestModule module(options());
  std::string out;
  EXPECT_EQ(0u, run_captured(module, out)) << out;
  expect_remote_cleaned();
}

// IPv6 literal hosts: "::1" reached ssh but not scp, "[::1]" not even ssh.
// A host name with a colon that is no such literal is refused up front.
TEST_F(RemoteBackup, Ipv6LiteralHostsWork) {
  if (!fs::exists("/proc/net/if_inet6")) GTEST_SKIP() << "no IPv6 here";
  for (const std::string host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    fs::remove(remote(QV_INSTALL_ROOT "/var/qvfd-store/arch.qvfd"));
    RemoteTestModule module(options());
    module.options_.remote_backup_host = host;
    std::string out;
    EXPECT_EQ(0u, run_captured(module, out)) << out;
    expect_remote_cleaned();
  }
  const std::vector<Args> scp = scp_runs();
  ASSERT_FALSE(scp.empty());
  EXPECT_EQ(std::string("root@[::1]:") + kSecret, scp.front().back());
  const std::size_t ssh_before = ssh_runs().size();
  for (const std::string host : {"[::1", "a:b", "[kvm-b]"}) {
    SCOPED_TRACE(host);
    RemoteTestModule module(options());
    module.options_.remote_backup_host = host;
    ASSERT_TRUE(module.prepare_resource_before_backup(false));
    std::string out;
    EXPECT_FALSE(remote_backup_captured(module, out));
    EXPECT_NE(std::string::npos, out.find("must be an IPv6 address")) << out;
  }
  EXPECT_EQ(ssh_before, ssh_runs().size());
}

// Without a remote host the backup runs here, as always.
TEST_F(RemoteBackup, EmptyHostRunsTheLocalBackup) {
  fs::create_directories(kSource);
  write_file(std::string(kSource) + "/file.txt", "local data\n");
  QvModuleOptions o = options();
  o.remote_backup_host.clear();
  RemoteTestModule module(o);
  std::string out;
  ASSERT_EQ(0u, run_captured(module, out)) << out;
  EXPECT_EQ(1u, recorded_runs(qv_test::kRuns).size());
  EXPECT_FALSE(fs::exists(remote(qv_test::kRuns)));
  EXPECT_TRUE(ssh_runs().empty());
  EXPECT_TRUE(scp_runs().empty());
  EXPECT_NE(std::string::npos,
            out.find(":qvfd command: cd / && /opt/quarvel/bin/qvfd -a sha2"))
      << out;
}

// Ends the processes a killed run's module left behind (its shell and ssh
// children, in the forked child's process group) when the case is over.
class LeftGroup {
 public:
  explicit LeftGroup(pid_t group) : group_(group) {}
  LeftGroup(const LeftGroup&) = delete;
  LeftGroup& operator=(const LeftGroup&) = delete;
  ~LeftGroup() { ::kill(-group_, SIGKILL); }

 private:
  pid_t group_;
};

// The record keeps every path as it was, line feeds and blanks included,
// and a record that can't be read is reported as such, not taken for none.
TEST(RemoteRunRecord, KeepsEveryPathWholeAndRefusesAGarbledOne) {
  namespace run = quarvel::module::remote_run;
  run::Record record;
  record.owner = run::this_process();
  record.salt = run::new_salt();
  record.copies = {
      {"/opt/quarvel/var/a b\nc", run::salted_hash(record.salt, "x")},
      {"/opt/quarvel/var/tasks//task_secret_17",
       run::salted_hash(record.salt, "secret\n")}};
  record.meta = "/opt/quarvel/var/w/it's.snap_dir/it's.meta";
  record.directories = {"/opt/quarvel/var/w/d\n", "/opt/quarvel/var/tasks/"};
  const std::string path = run::record_path("17", {"node", "id"});
  EXPECT_NE(path, run::record_path("17", {"node", "other id"}));
  EXPECT_NE(path, run::record_path("18", {"node", "id"}));
  std::string error;
  ASSERT_TRUE(run::save(path, record, error)) << error;
  run::Record back;
  ASSERT_EQ(1, run::load(path, back, error)) << error;
  EXPECT_EQ(record.owner.pid, back.owner.pid);
  EXPECT_EQ(record.owner.start, back.owner.start);
  EXPECT_EQ(record.salt, back.salt);
  EXPECT_EQ(record.copies, back.copies);
  EXPECT_EQ(record.meta, back.meta);
  EXPECT_EQ(record.directories, back.directories);
  EXPECT_TRUE(run::is_running(back.owner));

  // Damaged lines, a number too large for what it names among them; the
  // message quotes the line with its control characters escaped, so the
  // line can't rewrite what a terminal shows of the log.
  const std::string whole = read_file(path);
  for (const std::string& damaged :
       {std::string("copy zz 12\n"),
        std::string("owner 99999999999999999999 1\n"),
        std::string("owner 1 99999999999999999999\n"),
        std::string("dir x\rQVFD PID: 1\x1b[2K\n")}) {
    SCOPED_TRACE(damaged);
    write_file(path, whole + damaged);
    EXPECT_EQ(-1, run::load(path, back, error));
    EXPECT_EQ(std::string::npos, error.find_first_of("\r\x1b")) << error;
  }
  run::forget(path);
  EXPECT_EQ(0, run::load(path, back, error));
}

// A record is read only as the regular file at its path (a link there is
// refused, not followed), and the temporary file of a save cut short by a
// kill is removed by the next run's reading of a record.
TEST(RemoteRunRecord, ReadsOnlyItsOwnFileAndClearsUnfinishedSaves) {
  namespace run = quarvel::module::remote_run;
  run::Record record;
  record.owner = run::this_process();
  record.salt = run::new_salt();
  const std::string path = run::record_path("17", {"node", "id"});
  std::string error;
  ASSERT_TRUE(run::save(path, record, error)) << error;
  const std::string folder = fs::path(path).parent_path().string();
  const std::string name = fs::path(path).filename().string();
  struct Entry {
    std::string name;
    bool left_by_a_save;
  };
  const Entry kEntries[] = {
      {"." + name + ".Ab3xZ9", true}, {"." + name + ".000000", true},
      {"." + name + ".Ab3xZ", false},  // not a temporary's name
      {name + ".Ab3xZ9", false},      {"notes.txt", false},
  };
  for (const Entry& e : kEntries) write_file(folder + "/" + e.name, "x\n");
  run::Record back;
  ASSERT_EQ(1, run::load(path, back, error)) << error;
  for (const Entry& e : kEntries)
    EXPECT_EQ(!e.left_by_a_save, fs::exists(folder + "/" + e.name)) << e.name;

  const std::string elsewhere = folder + "/elsewhere";
  fs::rename(path, elsewhere);
  fs::create_symlink(elsewhere, path);
  EXPECT_EQ(-1, run::load(path, back, error));
  EXPECT_NE(std::string::npos, error.find(path)) << error;
  run::forget(path);
  EXPECT_TRUE(fs::exists(elsewhere));
  for (const Entry& e : kEntries) fs::remove(folder + "/" + e.name);
  fs::remove(elsewhere);
}

// A run of the task still under way (its process alive here) keeps what it
// copied there: the next run is refused without touching it.
TEST_F(RemoteBackup, ARunStillUnderWayKeepsItsFiles) {
  namespace run = quarvel::module::remote_run;
  const std::string record = record_file();
  write_file(remote(kSecret), "secret\n");
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    run::Record mine;
    mine.owner = run::this_process();
    mine.salt = "00";
    mine.copies = {{kSecret, run::salted_hash("00", "secret\n")}};
    std::string error;
    if (!run::save(record, mine, error)) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline)
    ::usleep(10000);
  RemoteTestModule module(options());
  std::string out;
  EXPECT_EQ(6u, run_captured(module, out)) << out;
  EXPECT_NE(std::string::npos,
            out.find("a run of task 17 (process " + std::to_string(other) +
                     ") still works on remote host 127.0.0.1; nothing copied"))
      << out;
  EXPECT_EQ("secret\n", read_file(remote(kSecret)));
  EXPECT_TRUE(scp_runs().empty());
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// The files this host keeps of its remote runs.
std::vector<std::string> remote_run_records() {
  std::vector<std::string> found;
  boost::system::error_code ec;
  for (fs::directory_iterator it(quarvel::path::kRemoteRunsDirectory, ec), end;
       !ec && it != end; it.increment(ec))
    found.push_back(it->path().string());
  return found;
}

// A SIGKILL of the module while the tool ran left the task secret and the
// list file there, and the tool running with them: every later run of the
// task ended with 6 ("already has a file the run would write there").  Now
// the rerun knows them by this host's record: it ends that tool, removes its
// copies and goes on.  A copy whose content someone changed since is not
// the run's: refused, with the advice to remove it by hand, and then the
// task runs again.
TEST_F(RemoteBackup, RerunTakesBackWhatAKilledRunLeft) {
  pid_t tool = 0;
  pid_t group = 0;
  ASSERT_NO_FATAL_FAILURE(kill_run_with_sleeping_tool(
      tool, group, [&] { ASSERT_TRUE(fs::exists(remote(kSecret))); }));
  const LeftGroup left(group);
  ASSERT_TRUE(qv_test::is_alive(tool));
  ASSERT_EQ(1u, remote_run_records().size());
  remote_env("");

  // Someone else's content at a recorded path.
  const std::string list = QV_INSTALL_ROOT "/var/w/arch/qvfd.list";
  write_file(remote(list), "theirs\n");
  {
    RemoteTestModule module(options());
    std::string out;
    EXPECT_EQ(6u, run_captured(module, out)) << out;
    EXPECT_NE(
        std::string::npos,
        out.find("already has a file the run would write there: \"" + list +
                 "\"; it is kept, nothing copied (it is not a "
                 "copy this host recorded; if it is left from an "
                 "earlier run, remove it on 127.0.0.1 by hand)"))
        << out;
    EXPECT_EQ("theirs\n", read_file(remote(list)));
    EXPECT_FALSE(fs::exists(remote(kSecret)));  // that one was the run's
    EXPECT_TRUE(qv_test::ends(tool));
  }
  fs::remove(remote(list));

  RemoteTestModule module(options());
  std::string out;
  EXPECT_EQ(0u, run_captured(module, out)) << out;
  expect_remote_cleaned();
  EXPECT_FALSE(fs::exists(remote(QV_INSTALL_ROOT "/var/w/arch")));
  EXPECT_TRUE(remote_run_records().empty());
  EXPECT_TRUE(fs::exists(kSecret));
}

// What a killed run left on the remote host stayed there for good: killed
// between the removal of its copies and of its folders, its folders (the
// record was dropped with the copies); followed by a run under another
// archive name, the folders of the killed run (only the new name's were
// removed).  The recovery put the salt and the salted hash of the task
// secret on command lines on both hosts, and signalled the process group of
// any process whose arguments named the tool and the meta file, whoever
// owned it.  Now a rerun under a new name leaves nothing of the killed run
// there, no command line carries the salt or a hash, and another user's
// process naming the meta file is left alone.
TEST_F(RemoteBackup, RerunUnderANewNameLeavesNothingOfAKilledRun) {
  namespace run = quarvel::module::remote_run;
  const std::string work = QV_INSTALL_ROOT "/var/w";
  struct Case {
    const char* what;
    const char* name;
    bool hold_rmdir;  // else killed while the tool runs
  };
  const Case kCases[] = {
      {"killed between rm and rmdir", "killed1", true},
      {"killed while the tool ran", "killed2", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string meta =
        work + "/" + c.name + ".snap_dir/" + c.name + ".meta";
    // A process of another user there that names the tool and the meta file.
    const std::string other_pid_file = dir_ / (std::string(c.name) + ".other");
    ASSERT_EQ(0, std::system(("nsenter -t " + std::to_string(host_pid_) +
                              " -m -- setsid setpriv --reuid=65534 "
                              "--regid=65534 --clear-groups sh -c 'echo $$; "
                              "sleep 600; :' /opt/quarvel/bin/qvfd -m " +
                              meta + " >" + other_pid_file +
                              " 2>/dev/null </dev/null &")
                                 .c_str()));
    remote_env(c.hold_rmdir ? "export QVFD_CHECK_ONLY=1\n"
                            : "export QVFD_CHECK_ONLY=1 QVFD_SLEEP=600\n");
    if (c.hold_rmdir) write_file(dir_ / "hold-rmdir", "");
    QvModuleOptions o = options();
    o.archive_name = c.name;
    pid_t group = 0;
    pid_t tool = 0;
    {
      qv_test::ForkedChild child([o] {
        RemoteTestModule module(o);
        module.signal_handler = QvModuleSignalHandler::init(&module);
        ::_exit(static_cast<int>(module.run()));
      });
      group = child.pid();
      ASSERT_TRUE(child.read_until("QVFD PID: ")) << child.output();
      tool = remote_tool_pid();
      if (c.hold_rmdir) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(dir_ / "at-rmdir") &&
               std::chrono::steady_clock::now() < deadline)
          ::usleep(20000);
        ASSERT_TRUE(fs::exists(dir_ / "at-rmdir")) << child.output();
        EXPECT_FALSE(fs::exists(remote(kSecret)));  // the copies are gone
      }
      ::kill(child.pid(), SIGKILL);
    }
    const LeftGroup left(group);
    fs::remove(dir_ / "hold-rmdir");
    fs::remove(dir_ / "at-rmdir");
    ASSERT_TRUE(fs::is_directory(remote(work + "/" + c.name)));
    const std::vector<std::string> records = remote_run_records();
    ASSERT_EQ(1u, records.size());
    run::Record killed;
    std::string error;
    ASSERT_EQ(1, run::load(records[0], killed, error)) << error;
    pid_t other = 0;
    {
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while ((other = std::atoi(read_file(other_pid_file).c_str())) == 0 &&
             std::chrono::steady_clock::now() < deadline)
        ::usleep(20000);
    }
    ASSERT_GT(other, 0);
    const LeftGroup other_left(other);

    remote_env("export QVFD_CHECK_ONLY=1\n");
    o.archive_name = std::string("again-") + c.name;
    RemoteTestModule module(o);
    std::string out;
    EXPECT_EQ(0u, run_captured(module, out)) << out;
    EXPECT_NE(std::string::npos,
              out.find("Removing what an interrupted run of task 17 left on "
                       "remote host: 127.0.0.1"))
        << out;
    for (const std::string& name : {std::string(c.name), o.archive_name})
      for (const std::string& left_there :
           {work + "/" + name, work + "/" + name + ".snap_dir"})
        EXPECT_FALSE(fs::exists(remote(left_there))) << left_there;
    EXPECT_FALSE(fs::exists(remote(kSecret)));
    EXPECT_TRUE(remote_run_records().empty());
    if (tool > 0) {
      EXPECT_TRUE(qv_test::ends(tool));
    }
    EXPECT_TRUE(qv_test::is_alive(other));

    // Neither the salt nor a salted hash stood on any command line.
    const std::string lines =
        read_file(dir_ / "ssh-runs.log") + read_file(dir_ / "scp-runs.log");
    ASSERT_FALSE(killed.salt.empty());
    EXPECT_EQ(std::string::npos, lines.find(killed.salt));
    for (const auto& copy : killed.copies)
      EXPECT_EQ(std::string::npos, lines.find(copy.second)) << copy.first;
  }
}

// A host without /proc shows no process: whether the killed run's tool
// still uses its files can't be told there, so they are kept and the run is
// refused with an Error that names them and this host's record of them.
// Following its advice (the tool ended there, the files removed by hand)
// every later run still ended with the same Error, as the record stayed.
// Now the next run sees that none of the recorded files stands there, drops
// the record and backs up, still without /proc there; the chain restores
// equal.
TEST_F(RemoteBackup, NoProcessesThereKeepsAKilledRunsFilesUntilRemovedByHand) {
  pid_t tool = 0;
  pid_t group = 0;
  ASSERT_NO_FATAL_FAILURE(kill_run_with_sleeping_tool(tool, group));
  const LeftGroup left(group);
  remote_env("");
  const std::string list = QV_INSTALL_ROOT "/var/w/arch/qvfd.list";
  // The recovery's session there sees an empty /proc (the stand-in tool
  // needs one of its own).  The session's shell there reads root's .bashrc
  // (it runs for sshd).
  write_file(
      remote("/root/.bashrc"),
      "case \"${BASH_EXECUTION_STRING:-}\" in *no-processes*)\n"
      "  if [ -z \"${QV_NO_PROC:-}\" ]; then QV_NO_PROC=1 exec unshare -m "
      "--propagation private sh -c 'mount -t tmpfs qv-no-proc /proc && exec "
      "bash -c \"$0\"' \"$BASH_EXECUTION_STRING\"; fi ;;\n"
      "esac\n");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    RemoteTestModule module(options());
    std::string out;
    EXPECT_EQ(6u, run_captured(module, out)) << out;
    EXPECT_NE(std::string::npos,
              out.find("on remote host 127.0.0.1 no process can be seen (no "
                       "/proc there), so whether the tool of an interrupted "
                       "run of task 17 still uses the files it left can't be "
                       "told; they are kept, nothing copied: " +
                       std::string(run == 0 ? "\"" + std::string(kSecret) +
                                                  "\", \"" + list + "\""
                                            : "\"" + list + "\"") +
                       " (once that run's tool has ended there, remove them "
                       "on 127.0.0.1 by hand; this host's record of them, \"" +
                       record_file() + "\", then goes with the next run)"))
        << out;
    EXPECT_TRUE(fs::exists(remote(list)));
    EXPECT_TRUE(qv_test::is_alive(tool));
    EXPECT_TRUE(fs::exists(record_file()));
    // Only a part removed by hand: the rest still refuses the run.
    fs::remove(remote(kSecret));
  }
  // The rest of the advice: the tool ended there, the last file removed.
  ::kill(tool, SIGKILL);
  EXPECT_TRUE(qv_test::ends(tool));
  fs::remove(remote(list));
  {
    RemoteTestModule module(options());
    std::string out;
    EXPECT_EQ(0u, run_captured(module, out)) << out;
    EXPECT_NE(std::string::npos,
              out.find("None of the files an interrupted run of task 17 left "
                       "on remote host 127.0.0.1 stands there any more; its "
                       "record goes: " +
                       record_file()))
        << out;
  }
  expect_remote_cleaned();
  EXPECT_TRUE(remote_run_records().empty());
  ASSERT_NO_FATAL_FAILURE(expect_incremental_restores_equal());
}

// With /proc back there, the rerun ends the killed run's tool and takes its
// files back.
TEST_F(RemoteBackup, NoProcessesThereThenProcBackTakesTheFilesBack) {
  pid_t tool = 0;
  pid_t group = 0;
  ASSERT_NO_FATAL_FAILURE(kill_run_with_sleeping_tool(tool, group));
  const LeftGroup left(group);
  remote_env("");
  ASSERT_EQ(0, in_remote_mounts("mount -t tmpfs qv-no-proc /proc"));
  {
    RemoteTestModule module(options());
    std::string out;
    EXPECT_EQ(6u, run_captured(module, out)) << out;
    EXPECT_EQ("secret\n", read_file(remote(kSecret)));
  }
  ASSERT_EQ(0, in_remote_mounts("umount /proc"));
  RemoteTestModule module(options());
  std::string out;
  EXPECT_EQ(0u, run_captured(module, out)) << out;
  EXPECT_TRUE(qv_test::ends(tool));
  expect_remote_cleaned();
  EXPECT_TRUE(remote_run_records().empty());
}

// After the remote host's node name or machine id changed, the rerun called
// the killed run's copies "not a copy this host recorded" and the old record
// stayed, named nowhere.  Now the Error says the host's identity changed,
// old and new, names what the killed run left there and the old record, and
// nothing is taken back by an identity that no longer matches; after its
// advice is followed, the task backs up again.
TEST_F(RemoteBackup, ChangedHostIdentityIsNamedAsSuch) {
  struct Case {
    const char* what;
    bool new_name;  // else a new machine id
  };
  const Case kCases[] = {{"machine id changed", false},
                         {"node name changed", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    pid_t tool = 0;
    pid_t group = 0;
    ASSERT_NO_FATAL_FAILURE(kill_run_with_sleeping_tool(tool, group));
    const LeftGroup left(group);
    remote_env("");
    fs::remove(dir_ / "scp-runs.log");
    const std::string old_record = record_file();
    ASSERT_TRUE(fs::exists(old_record));
    std::string old_id = read_file(dir_.path() + "/host/machine-id");
    old_id.pop_back();
    std::string new_id = old_id;
    std::string new_name = "qv-remote-host";
    if (c.new_name) {
      new_name = "qv-renamed";
      ASSERT_EQ(0, std::system(("nsenter -t " + std::to_string(host_pid_) +
                                " -u hostname " + new_name)
                                   .c_str()));
    } else {
      new_id = std::string(32, 'e');
      write_file(dir_.path() + "/host/machine-id", new_id + "\n");
    }
    const std::string list = QV_INSTALL_ROOT "/var/w/arch/qvfd.list";
    {
      RemoteTestModule module(options());
      std::string out;
      EXPECT_EQ(6u, run_captured(module, out)) << out;
      EXPECT_NE(
          std::string::npos,
          out.find("the identity of remote host 127.0.0.1 changed since a run "
                   "of task 17 was interrupted there: then node name "
                   "\"qv-remote-host\", machine id \"" +
                   old_id + "\", now node name \"" + new_name +
                   "\", machine id \"" + new_id +
                   "\"; another host may answer to that name, so what that "
                   "run left there (\"" +
                   std::string(kSecret) + "\", \"" + list +
                   "\", \"" QV_INSTALL_ROOT
                   "/var/w/arch.snap_dir/arch.meta\") is not taken back, "
                   "nothing copied (if it is the same host and those files "
                   "are the task's, remove them on 127.0.0.1 by hand, then "
                   "this host's record of them, \"" +
                   old_record + "\")"))
          << out;
      EXPECT_EQ("secret\n", read_file(remote(kSecret)));
      EXPECT_TRUE(qv_test::is_alive(tool));
      EXPECT_TRUE(fs::exists(old_record));
      EXPECT_TRUE(scp_runs().empty());
    }
    // The advice followed: the files there and the old record removed (the
    // killed run's tool ended as well).
    ::kill(tool, SIGKILL);
    EXPECT_TRUE(qv_test::ends(tool));
    fs::remove(remote(kSecret));
    fs::remove(remote(list));
    fs::remove(old_record);
    {
      RemoteTestModule module(options());
      std::string out;
      EXPECT_EQ(0u, run_captured(module, out)) << out;
    }
    expect_remote_cleaned();
    EXPECT_TRUE(remote_run_records().empty());
    // The host as it was, for the next case.
    write_file(dir_.path() + "/host/machine-id", old_id + "\n");
    ASSERT_EQ(0, std::system(("nsenter -t " + std::to_string(host_pid_) +
                              " -u hostname qv-remote-host")
                                 .c_str()));
    fs::remove(remote(QV_INSTALL_ROOT "/var/qvfd-store/arch.qvfd"));
    fs::remove(dir_ / "ssh-runs.log");
    fs::remove(dir_ / "scp-runs.log");
  }
}

// A recovery that failed there showed its 2 KB command, but neither the
// exit status nor the cause.  Now its Error gives both; the record stays,
// and the next run takes it back.
TEST_F(RemoteBackup, FailedRecoveryNamesTheStatusAndTheCause) {
  ASSERT_NO_FATAL_FAILURE(record_a_dead_run());
  write_file(remote("/root/.bashrc"),
             "case \"${BASH_EXECUTION_STRING:-}\" in *no-processes*) echo "
             "'sha256sum: not found' >&2; exit 7 ;; esac\n");
  {
    RemoteTestModule module(options());
    std::string out;
    EXPECT_EQ(6u, run_captured(module, out)) << out;
    EXPECT_NE(
        std::string::npos,
        out.find("Error: bool QvModuleUniversal::make_backup_remotely(): "
                 "the recovery of what an interrupted run of task 17 "
                 "left on remote host 127.0.0.1 failed with exit status "
                 "7: sha256sum: not found; nothing copied. The command: " +
                 kSshLine))
        << out;
    EXPECT_TRUE(fs::exists(record_file()));
    EXPECT_TRUE(scp_runs().empty());
  }
  fs::remove(remote("/root/.bashrc"));
  RemoteTestModule module(options());
  std::string out;
  EXPECT_EQ(0u, run_captured(module, out)) << out;
  EXPECT_TRUE(remote_run_records().empty());
}

// A SIGKILL during the shared-storage check left the module's probe files
// in D, D/N, D/N.snap_dir and the tasks folder, and the module's own folder
// check refused every later run ("holds what the module did not make").  A
// rerun under another archive name left them in the killed run's D/N and
// D/N.snap_dir.  Now the rerun removes them whatever its name; a probe file
// of a run still going, one behind a mount or a link, and any other file
// stay.
TEST_F(RemoteBackup, RerunAfterAKillDuringTheSharedStorageCheck) {
  namespace run = quarvel::module::remote_run;
  const std::string work = QV_INSTALL_ROOT "/var/w";
  const std::string state = work + "/arch.snap_dir";
  auto marks_in = [](const std::string& folder) {
    std::vector<std::string> marks;
    boost::system::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec))
      if (it->path().filename().string().rfind(".qv-remote-probe-", 0) == 0)
        marks.push_back(it->path().filename().string());
    return marks;
  };
  struct Case {
    const char* what;
    const char* rerun_name;
  };
  const Case kCases[] = {{"rerun under the same name", "arch"},
                         {"rerun under a new name", "again"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The check's ssh waits until the module is killed.
    write_file(dir_ / "hold-probe", "");
    pid_t group = 0;
    {
      const QvModuleOptions o = options();
      qv_test::ForkedChild child([o] {
        RemoteTestModule module(o);
        module.signal_handler = QvModuleSignalHandler::init(&module);
        ::_exit(static_cast<int>(module.run()));
      });
      group = child.pid();
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // The tasks folder's probe file is the last one made here.
      while (marks_in(QV_INSTALL_ROOT "/var/tasks").empty() &&
             std::chrono::steady_clock::now() < deadline)
        ::usleep(20000);
      ASSERT_EQ(1u, marks_in(QV_INSTALL_ROOT "/var/tasks").size());
      ::kill(child.pid(), SIGKILL);
    }
    const LeftGroup left(group);
    fs::remove(dir_ / "hold-probe");
    const std::vector<std::string> killed = marks_in(state);
    ASSERT_EQ(1u, killed.size());
    ASSERT_EQ(1u, marks_in(work + "/arch").size());
    std::string there = killed[0];
    ASSERT_EQ(".here", there.substr(there.size() - 5));
    there.replace(there.size() - 5, 5, ".there");
    // The remote side's mark of that run, as a kill after the remote part
    // of the check leaves it.
    write_file(remote(work + "/" + there), "");
    // What stays: a probe file of a run still going (this one), the killed
    // run's name behind a mount and behind a link, another name.
    const std::string live = run::probe_token() + ".here";
    write_file(work + "/arch/" + live, "");
    fs::create_directories(work + "/mounted");
    ASSERT_EQ(0,
              system_quiet("mount -t tmpfs qv-mounted " + work + "/mounted"));
    write_file(work + "/mounted/" + killed[0], "");
    fs::create_directories(QV_INSTALL_ROOT "/var/elsewhere");
    write_file(QV_INSTALL_ROOT "/var/elsewhere/" + killed[0], "");
    fs::create_symlink(QV_INSTALL_ROOT "/var/elsewhere", work + "/linked");
    const std::string foreign = ".qv-remote-probe-of-someone-else.here";
    write_file(work + "/arch/" + foreign, "");

    QvModuleOptions o = options();
    o.archive_name = c.rerun_name;
    RemoteTestModule module(o);
    std::string out;
    EXPECT_EQ(0u, run_captured(module, out)) << out;
    expect_remote_cleaned(work);
    std::vector<std::string> kept = marks_in(work + "/arch");
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> expected = {foreign, live};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, kept);
    EXPECT_TRUE(marks_in(state).empty());
    EXPECT_TRUE(marks_in(work).empty());
    EXPECT_TRUE(marks_in(remote(work)).empty());
    EXPECT_TRUE(marks_in(QV_INSTALL_ROOT "/var/tasks").empty());
    EXPECT_EQ(std::vector<std::string>{killed[0]}, marks_in(work + "/mounted"));
    EXPECT_EQ(std::vector<std::string>{killed[0]},
              marks_in(QV_INSTALL_ROOT "/var/elsewhere"));
    system_quiet("umount " + work + "/mounted");
    for (const std::string& made :
         {work + "/mounted", work + "/linked", work + "/arch/" + live,
          work + "/arch/" + foreign,
          std::string(QV_INSTALL_ROOT "/var/elsewhere")})
      fs::remove_all(made);
    fs::remove(remote(QV_INSTALL_ROOT "/var/qvfd-store/arch.qvfd"));
  }
}

// A remote incremental had no reference there ("meta file ... does not
// exist", 6), and a file standing at the reference's path there was used
// unchecked: 0, with the state recording the wrong chain.  Now the reference
// is copied to its path there (the command line unchanged) and removed with
// the other copies; the chain restores byte for byte; a file already at that
// path is refused before anything is copied.
TEST_F(RemoteBackup, IncrementalTakesItsReferenceToTheRemoteHost) {
  const std::string work = QV_INSTALL_ROOT "/var/w";
  const std::string source = remote(kSource);
  write_file(source + "/gone.txt", "removed before the incremental\n");
  {
    RemoteTestModule module(options());
    std::string out;
    ASSERT_EQ(0u, run_captured(module, out)) << out;
  }
  const std::string full_meta =
      command_output("tar xzOf " + work + "/arch.snap ./arch.meta");
  ASSERT_NE(std::string::npos, full_meta.find("QVFD meta")) << full_meta;
  write_file(source + "/file.txt", "changed\n");
  write_file(source + "/new.txt", "added\n");
  fs::remove(source + "/gone.txt");

  std::string out;
  ASSERT_EQ(0u, run_incremental("arch2", "arch", out)) << out;
  const std::string reference = work + "/arch.snap_dir/arch.meta";
  const std::vector<Args> runs = recorded_runs(remote(qv_test::kRuns));
  ASSERT_EQ(2u, runs.size());
  const auto s = std::find(runs[1].begin(), runs[1].end(), "-S");
  ASSERT_NE(runs[1].end(), s);
  EXPECT_EQ(reference, *(s + 1));
  EXPECT_NE(std::string::npos,
            out.find(" -S " + reference + " -z None -M ms1 -N arch2 "))
      << out;
  EXPECT_FALSE(fs::exists(remote(reference)));
  expect_remote_cleaned();

  // The chain restored there is the source as the incremental saw it.
  expect_restores_equal("arch2");

  // Another chain's meta file at the reference's path there.
  const std::string foreign = work + "/arch2.snap_dir/arch2.meta";
  fs::create_directories(remote(work + "/arch2.snap_dir"));
  write_file(remote(foreign), full_meta);
  const std::size_t copies_before = scp_runs().size();
  const std::size_t tool_runs_before =
      recorded_runs(remote(qv_test::kRuns)).size();
  EXPECT_EQ(6u, run_incremental("arch3", "arch2", out)) << out;
  EXPECT_NE(std::string::npos,
            out.find("already has a file the run would write there: \"" +
                     foreign + "\""))
      << out;
  EXPECT_EQ(copies_before, scp_runs().size());
  EXPECT_EQ(full_meta, read_file(remote(foreign)));
  EXPECT_EQ(tool_runs_before, recorded_runs(remote(qv_test::kRuns)).size());
}

// A remote host that kept the session open but did not answer held the run
// at each housekeeping step until someone sent SIGTERM.  Now each step ends
// within its bound: ssh is ended, the Error names the step and the host,
// what the run recorded of its copies there stays, and the next run (each
// case's run is the next run of the case before) takes it back.  A step of
// the clean-up after a complete backup only warns: the backup stands.  Once
// the host answers again, the task's chain backs up and restores equal.
TEST_F(RemoteBackup, EveryHousekeepingStepEndsWithinItsBound) {
  using Clock = std::chrono::steady_clock;
  // This machine's pace, measured here and again before each case (the load
  // may change while the test runs): the slowest of two ordinary steps, and
  // an ordinary run.  The bound is well above an ordinary step, so that only
  // the hung one meets it; a run ends within the bound and a few ordinary
  // runs, scaled by how much slower a step got since the ordinary run.
  auto slowest_step = [] {
    Clock::duration step{};
    for (int i = 0; i < 2; ++i) {
      const auto begin = Clock::now();
      std::string out;
      EXPECT_EQ(0, quarvel::remote::run_step(kSshLine + " 'uname -n'", out))
          << out;
      step = std::max(step, Clock::now() - begin);
    }
    return step;
  };
  auto bound_for = [](Clock::duration step) {
    return std::max(std::chrono::seconds(2),
                    std::chrono::ceil<std::chrono::seconds>(8 * step));
  };
  const Clock::duration first_step = slowest_step();
  quarvel::remote::set_step_bound(bound_for(first_step));
  Clock::duration ordinary{};
  {
    RemoteTestModule module(options());
    std::string out;
    const auto begin = Clock::now();
    ASSERT_EQ(0u, run_captured(module, out)) << out;
    ordinary = Clock::now() - begin;
  }

  const std::string work = QV_INSTALL_ROOT "/var/w";
  const std::string meta = work + "/hung.snap_dir/hung.meta";
  struct Case {
    const char* step;
    // Text of the remote command that hangs there (in the remote shell), or
    // of the local ssh or scp words that hang here (`local`).
    std::string hang;
    bool local;
    bool killed_run_before;  // a record of a killed run to take back first
    unsigned code;
    bool recorded_after;  // the run's record stays
  };
  const Case kCases[] = {
      {"connection test", "exit 0", false, false, 6, false},
      {"identity query", "uname -n", false, false, 6, false},
      {"folder test", "test -d " + work, false, false, 6, false},
      {"survey", "echo shared", false, false, 6, false},
      {"recovery", "no-processes", false, true, 6, true},
      {"folders' creation", "mkdir -p", false, false, 6, true},
      {"copy", "root@127.0.0.1:" QV_INSTALL_ROOT "/var/tasks", true, false, 6,
       true},
      {"meta file test", "test -f " + meta, false, false, 6, true},
      {"meta file's copy", "root@127.0.0.1:" + meta + " ", true, false, 6,
       true},
      {"removal of the copies", "rm -f " + work + "/hung/", false, false, 0,
       true},
      {"removal of the folders", "rmdir " + work + "/hung.snap_dir", false,
       false, 0, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.step);
    // Measured before the step is hung.
    const Clock::duration step = slowest_step();
    const auto bound = bound_for(step);
    quarvel::remote::set_step_bound(bound);
    const auto allowed = bound + std::chrono::seconds(2) +
                         3 * ordinary * std::max(1.0, 1.0 * step / first_step);
    // The stand-in keeps one record per archive name there.
    fs::remove(remote(QV_INSTALL_ROOT "/var/qvfd-store/hung.qvfd"));
    if (c.killed_run_before) {
      ASSERT_NO_FATAL_FAILURE(record_a_dead_run());
    }
    if (c.local) {
      write_file(dir_ / "hold-local", c.hang);
    } else {
      // The session's shell there reads root's .bashrc (it runs for sshd).
      write_file(remote("/root/.bashrc"),
                 "case \"${BASH_EXECUTION_STRING:-}\" in *" +
                     quarvel::shell_quoted(c.hang) + "*) sleep 600 ;; esac\n");
    }
    QvModuleOptions o = options();
    o.archive_name = "hung";
    RemoteTestModule module(o);
    std::string out;
    const auto begin = Clock::now();
    EXPECT_EQ(c.code, run_captured(module, out)) << out;
    // Without the bound the hang lasts 600 s.
    EXPECT_LT(Clock::now() - begin, allowed) << out;
    EXPECT_NE(
        std::string::npos,
        out.find(std::string(c.code == 0 ? "Warning: " : "Error: ") +
                 "bool QvModuleUniversal::make_backup_remotely(): the " +
                 c.step + " on remote host 127.0.0.1 did not end within " +
                 std::to_string(bound.count()) + " s; ssh was ended"))
        << out;
    EXPECT_EQ(c.recorded_after, !remote_run_records().empty()) << out;
    // Nothing went to the host after the step that did not answer.
    EXPECT_EQ(std::string::npos,
              out.find("cleanup_remote_host(const string&): the following"))
        << out;
    fs::remove(dir_ / "hold-local");
    fs::remove(remote("/root/.bashrc"));
  }

  // The host answers again: the next run takes back what the last one left,
  // and the chain on top of the first full backup restores equal.
  ASSERT_NO_FATAL_FAILURE(expect_incremental_restores_equal());
  expect_remote_cleaned();
  EXPECT_TRUE(remote_run_records().empty());
  quarvel::remote::set_step_bound(
      std::chrono::seconds(quarvel::remote::kStepBoundSeconds));
}

}  // namespace
