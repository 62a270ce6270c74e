// Making sure a process sent SIGTSTP really stops, on real processes: the
// kernel discards SIGTSTP in an orphaned process group (a daemon's, after
// setsid), and a process may ignore it; SIGSTOP must follow then, and only
// then.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/qv_process.h"
#include "support/capture_output.h"
#include "support/forked_child.h"

namespace {

enum class Group { kOwn, kNewSession, kIgnoresTstp };

// `sleep 600` in a process group of its own (never orphaned: its parent, this
// test, is in the same session), in a session of its own (an orphaned
// group), or ignoring SIGTSTP.  Returns once it runs the new program.
pid_t start_sleeper(Group group) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (group == Group::kNewSession) {
      ::setsid();
    } else {
      ::setpgid(0, 0);
    }
    if (group == Group::kIgnoresTstp) ::signal(SIGTSTP, SIG_IGN);
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  char byte;
  while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  return pid;
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(MakeSureStopped, SendsSigstopOnlyWhenSigtstpDidNotStopTheProcess) {
  struct Case {
    const char* name;
    Group group;
    bool sigstop_sent;
  };
  const Case kCases[] = {
      {"stops by itself", Group::kOwn, false},
      {"orphaned group: the kernel discards SIGTSTP", Group::kNewSession, true},
      {"ignores SIGTSTP", Group::kIgnoresTstp, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = start_sleeper(c.group);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(0, ::kill(pid, SIGTSTP));
    std::string out;
    bool stopped = false;
    {
      qv_test::CaptureOutput capture;
      stopped = qv_utils_common::make_sure_stopped(pid);
      out = capture.out.text();
    }
    EXPECT_TRUE(stopped);
    EXPECT_EQ('T', qv_test::process_state(pid));
    EXPECT_EQ(c.sigstop_sent
                  ? "sent signal " + std::to_string(SIGSTOP) +
                        " to the process: " + std::to_string(pid) + "\n"
                  : "",
              out);
    // SIGCONT resumes it however it was stopped.
    ASSERT_EQ(0, ::kill(pid, SIGCONT));
    EXPECT_TRUE(qv_test::reaches_state(pid, 'S'));
    end(pid);
  }
}

TEST(MakeSureStopped, NoProcessIsNeverSignalled) {
  qv_test::CaptureOutput capture;
  EXPECT_FALSE(qv_utils_common::make_sure_stopped(0));
  EXPECT_FALSE(qv_utils_common::make_sure_stopped(-1));
  // An ended process not yet reaped (a zombie) cannot stop.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ASSERT_TRUE(qv_test::reaches_state(pid, 'Z'));
  EXPECT_FALSE(qv_utils_common::make_sure_stopped(pid));
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ("", capture.out.text());
}

}  // namespace
