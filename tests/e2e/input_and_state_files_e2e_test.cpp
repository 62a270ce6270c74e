// The built program with a FIFO, a link to /dev/zero or a folder where it
// reads an input file (the logger configuration, the task secret, the -B
// list): it ends at once instead of waiting for a writer or reading without
// end; a link at the logger configuration's path is never written through;
// and the client's state file outlives a run killed at the very end of a
// successful incremental backup or restore.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_paths.h"
#include "common/qv_quoting.h"
#include "support/backup_run_fixture.h"
#include "support/btrfs_fixture.h"
#include "support/e2e_support.h"
#include "support/module_processes.h"
#include "support/non_regular_input.h"

namespace {

using qv_test::BtrfsFixture;
using qv_test::contains;

std::string sh(const std::string& cmd) { return BtrfsFixture::sh(cmd); }
std::string q(const std::string& v) { return quarvel::shell_quoted(v); }

// How a bounded run of the program ended.
struct Ended {
  int status = 0;
  bool in_time = false;
  std::string output;  // standard output and standard error together
};

// Runs the program and gives it `limit` to end; a run that is still going
// then is killed (and is not in time).
Ended run_within(std::chrono::milliseconds limit,
                 const std::vector<std::string>& args) {
  char tmpl[] = "/tmp/qv-e2e-input.XXXXXX";
  const int out = ::mkstemp(tmpl);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    qv_test::exec_module(args);
  }
  ::close(out);
  Ended ended;
  ended.in_time = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::waitpid(pid, &ended.status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &ended.status, 0);
      ended.in_time = false;
      break;
    }
    ::usleep(5000);
  }
  ended.output = qv_test::read_file(tmpl);
  ::unlink(tmpl);
  return ended;
}

class InputFilesE2e : public qv_test::BackupRunTest {
 protected:
  InputFilesE2e() : BackupRunTest("input files") {}

  // A full backup "base" into the work folder; returns a copy of its state
  // file kept aside, from which each case takes a fresh one.
  std::string back_up_base() {
    qv_test::install_logger_config();
    const qv_test::Result base = qv_test::run_module(backup_args("base"));
    EXPECT_EQ(0, base.exit_code) << base.out << base.err;
    const std::string kept = fs_.dir() + "/base.snap.kept";
    sh("cp " + q(work_ + "/base.snap") + " " + q(kept));
    return kept;
  }

  // An empty restore destination `dest` and a fresh copy of the kept state
  // file at `state_file`, for one case.
  static void lay_state_file(const std::string& kept, const std::string& dest,
                             const std::string& state_file) {
    sh("rm -rf " + q(dest) + " && mkdir -p " + q(dest) + " && cp " + q(kept) +
       " " + q(state_file));
  }

  // An incremental backup `name` from the state file of "base" in the work
  // folder.
  std::vector<std::string> incremental_from_base(const std::string& name) {
    return {"-2",
            "-b",
            data_,
            "-d",
            work_,
            "-n",
            name,
            "-m",
            "media",
            "-T",
            "7",
            "-s",
            work_ + "/base.snap"};
  }
  // A restore of "base" into `dest` with the state file dest/base.snap.
  static std::vector<std::string> restore_of_base(const std::string& dest) {
    return {"-r", "base", "-m", "media", "-T",
            "7",  "-d",   dest, "-M",    dest + "/base.snap"};
  }
};

// Each of these used to hold the run for good (a FIFO: open() waits for a
// writer) or to read until memory ran out (/dev/zero).
TEST_F(InputFilesE2e, InputThatIsNotARegularFileEndsTheRunAtOnce) {
  const std::string list = fs_.dir() + "/resources.json";
  struct Case {
    const char* title;
    std::string path;
    std::vector<std::string> args;
    int code;
    std::string said;
  };
  const std::vector<Case> kCases = {
      {"task secret", QV_INSTALL_ROOT "/var/tasks//task_secret_7",
       backup_args("x"), 14,
       ": can't open task secret file: " QV_INSTALL_ROOT
       "/var/tasks//task_secret_7"},
      {"-B list",
       list,
       {"-1", "-B", list, "-d", work_, "-n", "x", "-m", "media", "-T", "7"},
       14,
       "json parser error: Can't read '" + list + "': "},
      // The first log record reads it; the run goes on without it and
      // leaves what stands there alone.
      {"logger configuration",
       quarvel::path::kLoggerConfig,
       {"--no-such-option"},
       14,
       "Warning: QvLogStream config file is absent: Can't open file '" +
           std::string(quarvel::path::kLoggerConfig) + "'"},
  };
  for (const Case& c : kCases) {
    for (const std::string& kind : qv_test::non_regular_kinds()) {
      SCOPED_TRACE(std::string(c.title) + " as " + kind);
      qv_test::install_logger_config();
      qv_test::make_non_regular(kind, c.path);
      const Ended ended = run_within(qv_test::kInputRefusalLimit, c.args);
      ASSERT_TRUE(ended.in_time) << ended.output;
      ASSERT_TRUE(WIFEXITED(ended.status)) << ended.output;
      EXPECT_EQ(c.code, WEXITSTATUS(ended.status)) << ended.output;
      EXPECT_TRUE(contains(ended.output, c.said)) << ended.output;
      EXPECT_EQ("", sh("find " + q(work_) + " -mindepth 1"));
      sh("rm -rf " + q(c.path));
    }
  }
}

// A dangling link at the logger configuration's path used to make every
// run create the link's target; a link to a user's file rewrote that file.
TEST_F(InputFilesE2e, LinkAtTheLoggerConfigurationIsNeverWrittenThrough) {
  const std::string config = quarvel::path::kLoggerConfig;
  const std::string target = fs_.dir() + "/users-file";
  const std::string refused =
      "Warning: QvLogStream config file is not saved: Can't replace '" +
      config + "': a symbolic link is there; nothing is written through it";
  for (bool dangling : {true, false}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a user's file");
    sh("rm -f " + q(config) + " " + q(target) + " && ln -s " + q(target) + " " +
       q(config));
    if (!dangling) qv_test::write_file(target, "private\n");
    const qv_test::Result r =
        qv_test::run_module(backup_args(dangling ? "dangling" : "linked"));
    EXPECT_EQ(0, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, refused)) << r.err;
    EXPECT_EQ(dangling, !qv_test::lexists(target));
    if (!dangling) {
      EXPECT_EQ("private\n", qv_test::read_file(target));
    }
    EXPECT_EQ(target, sh("readlink " + q(config) + " | tr -d '\\n'"));
  }
}

// One byte and room for one descriptor: the message that hands the seccomp
// listener from the child to the test.  Not copyable (it points into
// itself).
struct DescriptorMessage {
  DescriptorMessage() {
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;

  char byte = 'l';
  iovec data = {&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header = {};
};

// What the test does when a process of the program's tree is about to
// remove a name: it gets the process that asks and the name as given (a
// path, or a name within a folder descriptor).  True: the program is killed
// there (SIGKILL) instead.
using AtUnlink = std::function<bool(pid_t asking, const std::string& name)>;

// Runs the program with a seccomp filter that hands each unlink and unlinkat
// of its process tree to `at_unlink` while it waits, then lets it go ahead
// unless the program is killed there.  Standard output and error go to
// `output` (a file), or nowhere when it is empty.  Returns the program's
// wait status.
int run_watching_unlinks(const std::vector<std::string>& args,
                         const std::string& output, const AtUnlink& at_unlink) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int out = output.empty() ? ::open("/dev/null", O_WRONLY)
                                   : ::open(output.c_str(),
                                            O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlink, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlinkat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    sock_fprog program = {static_cast<unsigned short>(std::size(filter)),
                          filter};
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    const int listener =
        static_cast<int>(::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER,
                                   SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
    if (listener < 0) ::_exit(126);
    DescriptorMessage message;
    cmsghdr* header = CMSG_FIRSTHDR(&message.header);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &listener, sizeof(int));
    if (::sendmsg(pair[1], &message.header, 0) != 1) ::_exit(126);
    ::close(listener);
    qv_test::exec_module(args);
  }
  ::close(pair[1]);
  int listener = -1;
  {
    DescriptorMessage message;
    if (::recvmsg(pair[0], &message.header, 0) == 1) {
      cmsghdr* header = CMSG_FIRSTHDR(&message.header);
      if (header && header->cmsg_type == SCM_RIGHTS)
        std::memcpy(&listener, CMSG_DATA(header), sizeof(int));
    }
    ::close(pair[0]);
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    pollfd entry = {listener, POLLIN, 0};
    if (listener < 0 || ::poll(&entry, 1, 50) <= 0 || !(entry.revents & POLLIN))
      continue;
    seccomp_notif request = {};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
    // The name's address: unlink(name), unlinkat(dir, name, flags).
    const unsigned long long name_at = request.data.nr == __NR_unlink
                                           ? request.data.args[0]
                                           : request.data.args[1];
    char name[4096] = {};
    const int memory = ::open(
        ("/proc/" + std::to_string(request.pid) + "/mem").c_str(), O_RDONLY);
    if (memory >= 0) {
      ::pread(memory, name, sizeof name - 1, static_cast<off_t>(name_at));
      ::close(memory);
    }
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &request.id) == 0 &&
        at_unlink(static_cast<pid_t>(request.pid), name)) {
      ::kill(pid, SIGKILL);
      continue;
    }
    seccomp_notif_resp answer = {};
    answer.id = request.id;
    answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
  }
  if (listener >= 0) ::close(listener);
  return status;
}

// The first removal of a lock file is answered by a SIGKILL of the program.
int run_killed_at_lock_file_removal(const std::vector<std::string>& args,
                                    bool& killed) {
  killed = false;
  return run_watching_unlinks(
      args, "", [&killed](pid_t, const std::string& name) {
        if (killed || name.find("Quarvel_MOD_mutex_") == std::string::npos)
          return false;
        killed = true;
        return true;
      });
}

// A successful incremental backup or restore used to delete the client's
// state file first and only then its lock files: killed in between, the
// client had a failed run and no state file, and every rerun ended with 2.
TEST_F(InputFilesE2e, KillAtTheLockFilesRemovalKeepsTheClientsStateFile) {
  const std::string kept = back_up_base();
  ASSERT_FALSE(HasFailure());
  const std::string dest = fs_.dir() + "/dest";
  struct Case {
    const char* title;
    std::string state_file;
    std::vector<std::string> args;
    std::vector<std::string> rerun;  // the same task again
  };
  const auto incremental = [&](const std::string& name) {
    return incremental_from_base(name);
  };
  const std::vector<std::string> restore = restore_of_base(dest);
  const Case kCases[] = {
      {"incremental", work_ + "/base.snap", incremental("inc"),
       incremental("inc-again")},
      {"restore", dest + "/base.snap", restore, restore},
  };
  const std::string digest = sh("sha256sum < " + q(kept));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    lay_state_file(kept, dest, c.state_file);
    bool killed = false;
    const int status = run_killed_at_lock_file_removal(c.args, killed);
    ASSERT_TRUE(killed) << "no lock file was removed";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
    EXPECT_EQ(digest, sh("sha256sum < " + q(c.state_file)));
    // The rerun the client makes succeeds, and consumes the state file.
    const qv_test::Result rerun = qv_test::run_module(c.rerun);
    EXPECT_EQ(0, rerun.exit_code) << rerun.out << rerun.err;
    EXPECT_FALSE(qv_test::lexists(c.state_file));
  }
}

// What the program's process shows at a moment: its open descriptors (number
// and what each leads to) and its blocked signals.
struct ProcessView {
  std::map<int, std::string> descriptors;
  unsigned long long blocked = 0;
};

ProcessView view_of(pid_t pid) {
  ProcessView view;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  std::istringstream entries(sh("ls " + q(fd_dir)));
  std::string entry;
  while (std::getline(entries, entry)) {
    char target[4096] = {};
    const std::string link = fd_dir + "/" + entry;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0)
      view.descriptors[std::stoi(entry)] = target;
  }
  const std::string status =
      qv_test::read_file("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("SigBlk:\t");
  if (at != std::string::npos)
    view.blocked = std::stoull(status.substr(at + 8, 16), nullptr, 16);
  return view;
}

bool blocks(const ProcessView& view, int sig) {
  return (view.blocked >> (sig - 1)) & 1U;
}

// The client's state file used to go about twenty system calls before the
// exit (signal resets, closes, the buffered write of the last records): a
// SIGKILL there gave the client 137 with the file gone.  Now everything the
// run does comes before the deletion: at that moment every line is written,
// no lock file is left, only the standard descriptors and the file's folder
// are open and every signal that could end or stop the process is held;
// afterwards nothing more is written.
TEST_F(InputFilesE2e, TheStateFileGoesLastAndOnlyTheExitFollows) {
  const std::string kept = back_up_base();
  ASSERT_FALSE(HasFailure());
  const std::string dest = fs_.dir() + "/dest";
  struct Case {
    const char* title;
    std::string state_file;
    std::vector<std::string> args;
    std::vector<std::string> lines;  // written before the deletion
  };
  const Case kCases[] = {
      {"incremental",
       work_ + "/base.snap",
       incremental_from_base("inc"),
       {"MAIN ARCHIVE FILENAME:" + work_ + "/inc.snap",
        "MAIN ARCHIVE SIGN FILENAME:" + work_ + "/inc.signature",
        "an incremental backup of resource '" + data_ +
            "' completed successfully",
        "Info: Removing obsolete snapshot file: " + work_ + "/base.snap"}},
      {"restore",
       dest + "/base.snap",
       restore_of_base(dest),
       {"Info: Removing obsolete snapshot file: " + dest + "/base.snap"}},
  };
  const std::string output = fs_.dir() + "/output";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    lay_state_file(kept, dest, c.state_file);
    bool seen = false;
    std::string written;
    std::string locks;
    ProcessView view;
    const int status = run_watching_unlinks(
        c.args, output, [&](pid_t asking, const std::string& name) {
          if (seen || name != "base.snap") return false;
          seen = true;
          written = qv_test::read_file(output);
          locks = sh("ls -A " QV_INSTALL_ROOT
                     "/var/quarvel-modules | grep "
                     "Quarvel_MOD_mutex_ || true");
          view = view_of(asking);
          return false;
        });
    ASSERT_TRUE(seen) << "the state file was not removed";
    ASSERT_TRUE(WIFEXITED(status)) << written;
    EXPECT_EQ(0, WEXITSTATUS(status)) << written;
    EXPECT_FALSE(qv_test::lexists(c.state_file));
    for (const std::string& line : c.lines)
      EXPECT_TRUE(contains(written, line)) << line << "\n" << written;
    EXPECT_EQ(written, qv_test::read_file(output)) << "written after it";
    EXPECT_EQ("", locks);
    ASSERT_EQ(4u, view.descriptors.size());
    EXPECT_EQ(
        (std::vector<int>{0, 1, 2}),
        (std::vector<int>{view.descriptors.begin()->first,
                          std::next(view.descriptors.begin())->first,
                          std::next(view.descriptors.begin(), 2)->first}));
    const std::string folder = c.state_file.substr(0, c.state_file.rfind('/'));
    EXPECT_EQ(sh("realpath " + q(folder) + " | tr -d '\\n'"),
              view.descriptors.rbegin()->second);
    for (int sig :
         {SIGTERM, SIGINT, SIGHUP, SIGTSTP, SIGTTOU, SIGPIPE, SIGALRM, SIGUSR1})
      EXPECT_TRUE(blocks(view, sig)) << strsignal(sig);
  }
}

}  // namespace
