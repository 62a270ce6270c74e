// The names of the remote run's probe files: which of them a later run may
// take for a killed run's left-overs.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "module/module_remote_run.h"
#include "module/module_resource_path.h"

namespace remote_run = quarvel::module::remote_run;

namespace {

// A process id that names no process any more.
long ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A run's probe file is stale only when its maker, told by pid and start
// time, no longer runs on this host: a live run's files and those of other
// hosts stay, whatever their age.
TEST(ProbeMarks, StaleOnlyWhenTheRunThatMadeThemIsGone) {
  const std::string token = remote_run::probe_token();
  const remote_run::ProcessIdentity self = remote_run::this_process();
  // token: prefix, host tag, "-" pid "-" start "-" random.
  const std::string own_pid =
      "-" + std::to_string(self.pid) + "-" + std::to_string(self.start) + "-";
  const std::string::size_type at = token.find(own_pid);
  ASSERT_NE(std::string::npos, at) << token;
  const std::string head = token.substr(0, at);
  const std::string random = token.substr(at + own_pid.size());
  auto name = [&](const std::string& pid_and_start, const std::string& side) {
    return head + "-" + pid_and_start + "-" + random + side;
  };
  const std::string self_id =
      std::to_string(self.pid) + "-" + std::to_string(self.start);
  struct Case {
    std::string name;
    bool stale;
  };
  const Case cases[] = {
      {token + ".here", false},
      {token + ".there", false},
      {name(std::to_string(ended_pid()) + "-" + std::to_string(self.start),
            ".here"),
       true},
      // The same id, reused by a later process.
      {name(std::to_string(self.pid) + "-" + std::to_string(self.start + 1),
            ".there"),
       true},
      // Another host's run, whatever its id.
      {".qv-remote-probe-00000000-" + std::to_string(ended_pid()) + "-1-" +
           random + ".here",
       false},
      {name(self_id, ".other"), false},
      {name("x-1", ".here"), false},
      {head + "-" + std::to_string(ended_pid()) + "-1-not hex.here", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.stale, remote_run::is_stale_probe_mark(c.name));
  }
}

// A probe file is the module's own only in a remote run, and only when it
// is a stale one of this host: a local run (which never makes one) takes no
// probe file for its own, so its folder checks refuse a folder holding one,
// and nothing packs or removes it.
TEST(ProbeMarks, OnlyARemoteRunTakesAKilledRunsProbeFileForItsOwn) {
  const std::string token = remote_run::probe_token();
  const remote_run::ProcessIdentity self = remote_run::this_process();
  const std::string own_pid = std::to_string(self.pid) + "-";
  const std::string::size_type at = token.find("-" + own_pid);
  ASSERT_NE(std::string::npos, at) << token;
  const std::string killed = token.substr(0, at) + "-" +
                             std::to_string(ended_pid()) +
                             token.substr(at + own_pid.size());
  struct Case {
    std::string name;
    bool remote_run;
    bool own;
  };
  const Case cases[] = {
      {killed + ".here", true, true},
      {killed + ".there", true, true},
      {killed + ".here", false, false},
      {killed + ".there", false, false},
      // A live run's, and another host's.
      {token + ".here", true, false},
      {".qv-remote-probe-00000000-" + std::to_string(ended_pid()) +
           "-1-ab.here",
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.remote_run ? " remote" : " local"));
    EXPECT_EQ(c.own, quarvel::module::state_folder_files("arch", c.remote_run)(
                         c.name, quarvel::EntryKind::kFile));
    EXPECT_EQ(c.own, quarvel::module::work_directory_files(c.remote_run)(
                         c.name, quarvel::EntryKind::kFile));
  }
  // What the folders hold of the module's own stays its own either way.
  for (const bool remote : {false, true}) {
    EXPECT_TRUE(quarvel::module::state_folder_files("arch", remote)(
        "arch.meta", quarvel::EntryKind::kFile));
    EXPECT_TRUE(quarvel::module::work_directory_files(remote)(
        "qvfd.list", quarvel::EntryKind::kFile));
  }
}

}  // namespace
