// The remote shell's quoting, the ssh and scp command lines, host names and
// the rule that tells whether a host is this one.
#include <string>

#include <gtest/gtest.h>

#include "common/qv_process.h"
#include "common/qv_remote_shell.h"
#include "common/qv_server_id.h"

namespace remote = quarvel::remote;

namespace {

// What the local shell and then the remote shell make of one word built
// here: the words the remote shell sees, one per line.
std::string through_both_shells(const std::string& local_word) {
  std::string remote_text;
  qv_utils_common::execute_command("printf %s " + local_word, remote_text);
  std::string out;
  qv_utils_common::execute_command("printf '%s\\n' " + remote_text, out);
  return out;
}

TEST(RemoteShell, WordsReachTheRemoteShellWhole) {
  struct Case {
    const char* text;
    remote::Wrap wrap;
    const char* spelled;
  };
  // The spellings of ordinary commands are the ones the command lines have
  // always had; the others only have to arrive whole.
  const Case kCases[] = {
      {"test -d /opt/w", remote::Wrap::kDoubleQuotes, "\"test -d /opt/w\""},
      {"rm /a /b", remote::Wrap::kApostrophes, "'rm /a /b'"},
      {"/opt/plain", remote::Wrap::kAsNeeded, "/opt/plain"},
      {"test -d '/a b'", remote::Wrap::kDoubleQuotes, "\"test -d '/a b'\""},
      {"echo $HOME \"x\"", remote::Wrap::kDoubleQuotes, nullptr},
      {"it's `id` $(id) \\", remote::Wrap::kAsNeeded, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::string word = remote::remote_shell_word(c.text, c.wrap);
    if (c.spelled != nullptr) {
      EXPECT_EQ(c.spelled, word);
    }
    // The local shell hands exactly the text on.
    std::string out;
    qv_utils_common::execute_command("printf %s " + word, out);
    EXPECT_EQ(c.text, out);
  }
  for (const std::string value : {"/plain/path", "/a b/it's $(id)", ""}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(value + "\n",
              through_both_shells(remote::remote_value_word(value)));
  }
  EXPECT_EQ("/plain/path", remote::remote_value_word("/plain/path"));
}

TEST(RemoteShell, CommandLinesCarryTheBoundedWaits) {
  const std::string bounded =
      " -o BatchMode=yes -o ConnectTimeout=5 -o ServerAliveInterval=5"
      " -o ServerAliveCountMax=3";
  EXPECT_EQ(bounded, remote::bounded_wait_options());
  EXPECT_EQ("/usr/bin/ssh" + bounded + " -q -l root kvm-b ",
            remote::ssh_prefix("/usr/bin/ssh", "root", "kvm-b",
                               remote::Login::kOption, true));
  EXPECT_EQ(
      "ssh" + bounded + " root@kvm-b ",
      remote::ssh_prefix("ssh", "root", "kvm-b", remote::Login::kAt, false));
  EXPECT_EQ(
      "ssh" + bounded + " -q root@::1 ",
      remote::ssh_prefix("ssh", "root", "[::1]", remote::Login::kAt, true));
  EXPECT_EQ(
      "/usr/bin/scp" + bounded + " /a 'root@[::1]:/b'",
      remote::scp_command("/usr/bin/scp", "/a",
                          remote::scp_remote_target("root", "::1", "/b")));
  EXPECT_EQ("'root@h:/a\\*b c'",
            remote::scp_remote_source("root", "h", "/a*b c"));
}

TEST(RemoteShell, HostNames) {
  struct Case {
    const char* host;
    bool valid;
    const char* ssh;
    const char* scp;
  };
  const Case kCases[] = {
      {"kvm-b", true, "kvm-b", "kvm-b"},
      {"10.0.0.7", true, "10.0.0.7", "10.0.0.7"},
      {"::1", true, "::1", "[::1]"},
      {"[::1]", true, "::1", "[::1]"},
      {"fe80::1%eth0", true, "fe80::1%eth0", "[fe80::1%eth0]"},
      {"", false, nullptr, nullptr},
      {"-oProxyCommand=x", false, nullptr, nullptr},
      {"a b", false, nullptr, nullptr},
      {"a:b", false, nullptr, nullptr},
      {"[::1", false, nullptr, nullptr},
      {"[kvm-b]", false, nullptr, nullptr},
      {"u@h", false, nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    std::string why;
    EXPECT_EQ(c.valid, remote::valid_host(c.host, why));
    EXPECT_EQ(c.valid, why.empty()) << why;
    if (!c.valid) continue;
    EXPECT_EQ(c.ssh, remote::ssh_host(c.host));
    EXPECT_EQ(c.scp, remote::scp_host(c.host));
  }
}

TEST(RemoteShell, ThisHostByNodeNameAndMachineId) {
  const std::string name = qv_utils_common::get_nodename();
  const std::string id = qv_utils_common::server::machine_id_line();
  ASSERT_FALSE(id.empty()) << "the test needs this host's machine id";
  struct Case {
    const char* what;
    remote::HostIdentity other;
    bool same;
  };
  const Case kCases[] = {
      {"same name and id", {name, id}, true},
      {"same name, id unknown", {name, ""}, true},
      {"same name, another id", {name, id + "0"}, false},
      // A different host with an empty /etc/machine-id was taken for this one.
      {"another name, id unknown", {name + "-other", ""}, false},
      {"another name, same id", {name + "-other", id}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.same, remote::is_this_host(c.other));
  }
  EXPECT_TRUE(remote::names_this_host(name));
  EXPECT_FALSE(remote::names_this_host(name + "-other"));
  EXPECT_FALSE(remote::names_this_host(""));
}

// A host that answered a housekeeping step without end grew the program's
// memory without end: the first MiB is kept, the rest cut with a note.
TEST(RemoteShell, StepOutputKeepsItsHeadOnly) {
  std::string output;
  EXPECT_EQ(0, quarvel::remote::run_step("head -c 3145728 /dev/zero", output));
  EXPECT_EQ(std::string(quarvel::remote::kStepOutputLimit, '\0'),
            output.substr(0, quarvel::remote::kStepOutputLimit));
  EXPECT_EQ(
      "\n... (output cut after 1048576 bytes; 2097152 more bytes not "
      "kept)",
      output.substr(quarvel::remote::kStepOutputLimit));
}

}  // namespace
