// Tests of the environment, terminal and host helpers: scoped environment
// variables, echo and single-key input on a real pseudo terminal, the login
// name and the hardware platform query against a stand-in dmidecode.
#include <fcntl.h>
#include <pty.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/qv_host_info.h"
#include "support/capture_output.h"
#include "support/files.h"
#include "support/log_text.h"

namespace {

using qv_utils_common::EnvironmentVariable;

// Tells an absent name from one set to the empty string, which getValue alone can't, since it
// gives "" for both.
bool is_set(const std::string& name) {
  return std::getenv(name.c_str()) != nullptr;
}

TEST(EnvironmentVariable, IsSetWhileAliveAndRemovedAfterwards) {
  struct Case {
    const char* name;
    bool had_value_before;
    bool with_value;
  };
  // The four cases cross whether the name already had a value with whether the object is given
  // one. In every case the name must be gone once the object's scope ends.
  const Case kCases[] = {
      {"with value", false, true},
      {"with value over an earlier one", true, true},
      {"name alone", false, false},
      {"name alone over an earlier one", true, false},
  };
  const std::string kName = "QV_TEST_ENV_VARIABLE";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The earlier value is overwritten here and never put back, so the check after the scope shows
    // that the destructor unsets the name rather than restoring "earlier".
    if (c.had_value_before) ::setenv(kName.c_str(), "earlier", 1);
    {
      // An object built from the name alone still sets the variable, to the empty string. That is
      // why want is "" while is_set stays true.
      EnvironmentVariable variable = c.with_value
                                         ? EnvironmentVariable(kName, "v a=l")
                                         : EnvironmentVariable(kName);
      const std::string want = c.with_value ? "v a=l" : "";
      EXPECT_TRUE(is_set(kName));
      EXPECT_EQ(want, std::string(std::getenv(kName.c_str())));
      EXPECT_EQ(want, variable.getValue());
      EXPECT_EQ(want, EnvironmentVariable::getValue(kName));
      EXPECT_EQ(kName, variable.getName());
      // setValue on the object changes the process environment itself, as the static getter on the
      // next line shows.
      variable.setValue("changed");
      EXPECT_EQ("changed", EnvironmentVariable::getValue(kName));
    }
    EXPECT_FALSE(is_set(kName));
  }
}

TEST(EnvironmentVariable, UnsetMemberAndStaticOperations) {
  const std::string kName = "QV_TEST_ENV_STATIC";
  EnvironmentVariable::setValue(kName, "one");
  EXPECT_EQ("one", EnvironmentVariable::getValue(kName));
  // After unset, the static getter gives an empty string for the absent name rather than throwing.
  EnvironmentVariable::unset(kName);
  EXPECT_FALSE(is_set(kName));
  EXPECT_EQ("", EnvironmentVariable::getValue(kName));
  {
    EnvironmentVariable variable(kName, "two");
    // The object stays alive after its member unset, and its destructor later removes the name a
    // second time without throwing.
    variable.unset();
    EXPECT_FALSE(is_set(kName));
  }  // removing an already removed variable is harmless
  EXPECT_FALSE(is_set(kName));
}

TEST(EnvironmentVariable, RefusedNamesThrowWithTheName) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> call;
    std::string want;
  };
  // An empty name, or one holding '=', is refused by both the set path and the unset path. Each
  // message quotes the name in double quotes and says which operation failed.
  const Case kCases[] = {
      {"", [](const std::string& n) { EnvironmentVariable v(n, "x"); },
       "environment variable \"\" set failure"},
      {"A=B", [](const std::string& n) { EnvironmentVariable v(n); },
       "environment variable \"A=B\" set failure"},
      {"A=B",
       [](const std::string& n) { EnvironmentVariable::setValue(n, "x"); },
       "environment variable \"A=B\" set failure"},
      {"", [](const std::string& n) { EnvironmentVariable::unset(n); },
       "environment variable \"\" unset failure"},
      {"C=D", [](const std::string& n) { EnvironmentVariable::unset(n); },
       "environment variable \"C=D\" unset failure"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    try {
      c.call(c.name);
      // Reached only when the call returned normally, which counts as a failure.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.want, e.what());
    }
  }
  // The refused "A=B" must not have left a variable named "A" behind.
  EXPECT_FALSE(is_set("A"));
}

// A pseudo terminal pair, closed on destruction.
struct Pty {
  int master = -1;
  int slave = -1;
  // openpty fills both descriptors. If it fails they stay -1, and the destructor's close calls
  // then only return EBADF.
  Pty() { EXPECT_EQ(0, ::openpty(&master, &slave, nullptr, nullptr, nullptr)); }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  // Reads the slave's local mode flags, where ECHO and ICANON live.
  tcflag_t lflag() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return t.c_lflag;
  }
};

TEST(Terminal, EchoOffAndOnOnAPseudoTerminal) {
  Pty pty;
  // A fresh pseudo terminal starts with echo on. Without this, the check that echo_off cleared
  // ECHO could pass when the flag had never been set.
  ASSERT_NE(0u, pty.lflag() & ECHO);
  termios saved{};
  // echo_off stores the attributes from before the change in saved, and echo_on later writes them
  // back.
  qv_utils_common::echo_off(pty.slave, &saved);
  EXPECT_EQ(0u, pty.lflag() & ECHO);
  EXPECT_NE(0u, saved.c_lflag & ECHO);
  EXPECT_NE(0u, pty.lflag() & ICANON);  // only echo changes
  EXPECT_EQ(0, qv_utils_common::echo_on(pty.slave, &saved));
  EXPECT_NE(0u, pty.lflag() & ECHO);
}

TEST(Terminal, EchoOffLeavesSavedAttributesOfANonTerminalAlone) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  termios saved{};
  // Filling saved with a byte pattern makes any write by echo_off visible. A pipe has no terminal
  // attributes, so the bytes must come back unchanged, and echo_on must return nonzero.
  std::memset(&saved, 0x5a, sizeof saved);
  termios before = saved;
  qv_utils_common::echo_off(fds[0], &saved);
  EXPECT_EQ(0, std::memcmp(&before, &saved, sizeof saved));
  EXPECT_NE(0, qv_utils_common::echo_on(fds[0], &saved));
  ::close(fds[0]);
  ::close(fds[1]);
}

// Runs `body` in a child process whose standard input is `stdin_fd` and
// whose standard output goes to a pipe; returns the child's exit status and
// what it wrote.  The child is stopped by an alarm if it blocks.
int run_child(int stdin_fd, const std::function<int()>& body,
              std::string* out) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  // Flushing before fork keeps the parent's buffered stdout from being written a second time by
  // the child.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  // In the child, alarm(20) ends a blocked body by SIGALRM. Descriptor 0 becomes stdin_fd and
  // descriptor 1 the pipe. _exit skips stdio flushing, so a body that prints must flush the output
  // itself.
  if (pid == 0) {
    ::alarm(20);
    ::close(fds[0]);
    ::dup2(stdin_fd, 0);
    ::dup2(fds[1], 1);
    ::_exit(body());
  }
  ::close(fds[1]);
  // Because the parent's write end is closed above, read returns 0 once the child exits. Otherwise
  // the loop would wait forever.
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out->append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Gives the child's exit code, or 200 when it didn't exit normally (for example after the
  // alarm). It gives -1 only when the pipe can't be made.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(Terminal, GetkeyReadsOneKeyWithoutLineEndAndRestoresTheTerminal) {
  Pty pty;
  // Kept so that, once the child ends, the test can confirm that getkey put back every local flag
  // it changed.
  const tcflag_t before = pty.lflag();
  // Without the line end a terminal in canonical mode would not hand out
  // the key at all.
  ASSERT_EQ(1, ::write(pty.master, "k", 1));
  std::string out;
  const int status = run_child(
      pty.slave, [] { return qv_utils_common::getkey() == 'k' ? 0 : 1; }, &out);
  EXPECT_EQ(0, status);
  EXPECT_EQ(before, pty.lflag());
}

TEST(Terminal, GetkeyOnAPipe) {
  struct Case {
    std::string input;
    int want;
  };
  // Empty input gives EOF because the write end is closed. "\xff" must come back as 255 and not as
  // a negative char that could compare equal to EOF.
  const Case kCases[] = {{"q", 'q'}, {"", EOF}, {"\xff", 0xff}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    ASSERT_EQ(static_cast<ssize_t>(c.input.size()),
              ::write(fds[1], c.input.data(), c.input.size()));
    ::close(fds[1]);
    std::string out;
    const int want = c.want;
    // The lambda runs in the child, so its result reaches the parent only through the exit status:
    // 0 on a match, 1 otherwise.
    EXPECT_EQ(0,
              run_child(
                  fds[0],
                  [want] { return qv_utils_common::getkey() == want ? 0 : 1; },
                  &out));
    ::close(fds[0]);
  }
}

TEST(Terminal, SecretInputReadsOneLineAndEndsTheScreenLine) {
  Pty pty;
  const tcflag_t before = pty.lflag();
  // The blanks must survive, so the whole line up to the newline is the secret. The newline itself
  // is not part of the expected value.
  const std::string kLine = "s3cret with blanks\n";
  ASSERT_EQ(static_cast<ssize_t>(kLine.size()),
            ::write(pty.master, kLine.data(), kLine.size()));
  std::string out;
  const int status = run_child(
      pty.slave,
      [] {
        std::string secret;
        qv_utils_common::get_client_secret_input(secret);
        std::cout.flush();
        return secret == "s3cret with blanks" ? 0 : 1;
      },
      &out);
  EXPECT_EQ(0, status);
  // With echo off, none of the secret reaches stdout. The one byte written is the newline that
  // ends the screen line the user typed on.
  EXPECT_EQ("\n", out);
  EXPECT_EQ(before, pty.lflag());
}

TEST(Host, LoginNameIsTheLoginOrTheEffectiveUser) {
  // The expected order is: getlogin first, then the password entry of the effective user, else an
  // empty string.
  const std::string name = qv_utils_common::get_loginname();
  const char* login = ::getlogin();
  const passwd* entry = ::getpwuid(::geteuid());
  if (login != nullptr) {
    EXPECT_EQ(login, name);
  } else if (entry != nullptr) {
    EXPECT_EQ(entry->pw_name, name);
  } else {
    EXPECT_EQ("", name);
  }
  EXPECT_FALSE(name.empty());
}

// PATH pointed at a directory holding grep and, when given, a stand-in
// dmidecode; the earlier PATH comes back on destruction.
class StandInPath {
 public:
  // grep is linked in so that the pipeline's second command still resolves when PATH holds only
  // this folder. An empty script leaves dmidecode absent, so the shell reports it not found.
  explicit StandInPath(const std::string& dmidecode_script) {
    // An unset PATH is saved as "" and is restored as an empty PATH, not removed.
    saved_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    EXPECT_EQ(0, ::symlink("/bin/grep", (dir_ / "grep").c_str()));
    if (!dmidecode_script.empty()) {
      qv_test::write_file(dir_ / "dmidecode", dmidecode_script);
      ::chmod((dir_ / "dmidecode").c_str(), 0755);
    }
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  ~StandInPath() { ::setenv("PATH", saved_.c_str(), 1); }
  // The script writes its arguments to a file named args beside itself, and this reads that file
  // back.
  std::string args() const { return qv_test::read_file(dir_ / "args"); }
  const qv_test::TempDir& dir() const { return dir_; }

 private:
  qv_test::TempDir dir_;
  std::string saved_;
};

TEST(HwPlatform, KeepsTheManufacturerAndProductLines) {
  StandInPath path(
      "#!/bin/sh\n"
      "echo \"$@\" > \"${0%/*}/args\"\n"
      "printf '# dmidecode 3.4\\nSystem Information\\n"
      "\\tManufacturer: Q Corp\\n\\tProduct Name: Box 9\\n"
      "\\tVersion: 1.0\\n\\tSerial Number: 42\\n\\tFamily: Boxes\\n'\n");
  // Starting with "kept|" shows that get_hw_platform appends to output and doesn't replace it.
  std::string output = "kept|";
  std::string stdout_text;
  {
    qv_test::CaptureFd capture(1);
    EXPECT_TRUE(qv_utils_common::get_hw_platform(output));
    stdout_text = capture.text();
  }
  EXPECT_EQ("kept|\tManufacturer: Q Corp\n\tProduct Name: Box 9\n", output);
  // dmidecode must be called with exactly "-t system".
  EXPECT_EQ("-t system\n", path.args());
  EXPECT_EQ("", stdout_text);
}

TEST(HwPlatform, FailureWritesTwoErrorRecords) {
  struct Case {
    const char* name;
    std::string script;  // "" means no dmidecode at all
    const char* in_output;
  };
  // Standard error is joined for the whole command line: dmidecode's and the
  // shell's complaints are in the output the second record shows, not on the
  // program's standard error (only grep's were, before).
  const Case kCases[] = {
      {"no dmidecode", "", "dmidecode: not found\n"},
      {"dmidecode refused",
       "#!/bin/sh\necho '/dev/mem: Permission denied' >&2\nexit 1\n",
       "/dev/mem: Permission denied\n"},
      {"no matching lines", "#!/bin/sh\necho 'System Information'\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case builds a fresh folder, so a dmidecode from an earlier case can't remain on PATH.
    StandInPath path(c.script);
    std::string output;
    std::string stdout_text;
    std::string stderr_text;
    bool ok = true;
    {
      qv_test::CaptureFd capture(1);
      qv_test::CaptureFd capture_err(2);
      ok = qv_utils_common::get_hw_platform(output);
      stdout_text = capture.text();
      stderr_text = capture_err.text();
    }
    EXPECT_FALSE(ok);
    EXPECT_NE(std::string::npos, output.find(c.in_output)) << output;
    // Standard error of the whole command line goes into output, so nothing may reach the
    // process's own stderr.
    EXPECT_EQ("", stderr_text);
    // Trailing newlines are stripped before the output is embedded in the second record. For
    // example, "x\n\n" shows as "x " before the reset code, and an empty output gets no space.
    std::string shown = output;
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    // Two colored records are written to stdout. The first names the function by its full
    // signature and the command it ran, and the second gives the joined output. without_timestamps
    // removes the time stamps so the comparison is exact.
    EXPECT_EQ(
        "[T] \033[1;31mError: bool qv_utils_common::get_hw_platform("
        "std::__cxx11::string&): the following command produced an error: "
        "dmidecode -t system|grep 'Manufacturer\\|Product' \033[0m\n"
        "[T] \033[1;31mError: command output: " +
            shown + (shown.empty() ? "" : " ") + "\033[0m\n",
        qv_test::without_timestamps(stdout_text));
  }
}

}  // namespace
