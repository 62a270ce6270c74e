// The archiver runner against small shell commands: which lines reach
// standard output and which the output text, line ends, exit statuses and
// signals, the process-id line; and the two helpers beside it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/qv_outside_text.h"
#include "common/qv_quoting.h"
#include "module/qv_module_archiver.h"
#include "support/capture_output.h"
#include "support/files.h"
#include "support/forked_child.h"
#include "support/plain_lines.h"
#include "support/test_module.h"

using qv_test::TestModule;

namespace {

struct RunResult {
  bool ok = false;
  std::string output;
  std::string progress;
  std::string out;  // all of standard output
  std::string err;
  pid_t pid = -7;
};

RunResult run(TestModule& module, const std::string& cmd) {
  RunResult r;
  qv_test::CaptureOutput capture;
  r.ok = module.run_qvfd_command(cmd, r.output, r.pid, r.progress);
  r.out = capture.out.text();
  r.err = capture.err.text();
  return r;
}

// The runner has the shell "exec" its command, so the tool is the program's
// own child; a test's compound command is therefore one inner shell's,
// whose $$ is then the tool's own process id.
std::string tool(const std::string& body) {
  return "sh -c " + quarvel::shell_quoted(body);
}

// `text` with the number of each "QVFD PID: " line written as "<pid>".
std::string hide_pid(std::string text) {
  const std::string prefix = "QVFD PID: ";
  for (auto at = text.find(prefix); at != std::string::npos;
       at = text.find(prefix, at + 1)) {
    const auto digits = text.find_first_not_of(' ', at + prefix.size());
    const auto end = text.find_first_not_of("0123456789", digits);
    text.replace(digits, end - digits, "<pid>");
  }
  return text;
}

TEST(ArchiverRunner, SortsLinesBetweenStandardOutputAndOutputText) {
  struct Case {
    const char* name;
    const char* printed;  // printf format text
    const char* echoed;   // what reaches standard output unchanged
    const char* output;
    const char* progress;
  };
  const Case kCases[] = {
      {"four prefixes",
       "QVFD PID: %s\\nplain\\nPacked: 1 MB\\n"
       "Unpacked: 2\\nTransferred: 3 of 3\\nlast\\n",
       "QVFD PID: <pid>\nPacked: 1 MB\nUnpacked: 2\nTransferred: 3 of 3\n",
       "plain\nlast\n", "3 of 3"},
      {"prefixes are case-sensitive and need their blank",
       "packed: 1\\nQVFD PID:12\\nPacked:2\\n", "",
       "packed: 1\nQVFD PID:12\nPacked:2\n", ""},
      {"carriage returns end lines too", "Packed: 1\\rPacked: 2\\rtext\\r",
       "Packed: 1\nPacked: 2\n", "text\n", "2"},
      {"CR LF leaves an empty line in the output",
       "a\\r\\nPacked: 5\\r\\nb\\r\\n", "Packed: 5\n", "a\n\n\nb\n\n", "5"},
      {"an unterminated last line is dropped", "one\\nPacked: 9", "", "one\n",
       ""},
      {"empty lines are output", "\\n\\n", "", "\n\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestModule module;
    // The pid line names the tool itself: printf, run by "exec".
    const std::string pid_argument =
        std::string(c.printed).find("%s") != std::string::npos ? " $$" : "";
    RunResult r =
        run(module, std::string("printf '") + c.printed + "'" + pid_argument);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(c.echoed, hide_pid(qv_test::plain_lines(r.out)));
    EXPECT_EQ(c.output, r.output);
    EXPECT_EQ(c.progress, r.progress);
    EXPECT_EQ(0, r.pid);
    EXPECT_EQ(0, module.qvfd_pid);
  }
}

TEST(ArchiverRunner, OutputIsAppendedToWhatTheCallerHolds) {
  TestModule module;
  std::string output = "before\n";
  std::string progress = "old";
  pid_t pid = 0;
  qv_test::CaptureOutput capture;
  EXPECT_TRUE(module.run_qvfd_command("echo after", output, pid, progress));
  EXPECT_EQ("before\nafter\n", output);
  EXPECT_EQ("old", progress);
}

// The echoed lines must already have reached the file descriptor when the
// runner returns: the parent follows the progress while the tool runs.
TEST(ArchiverRunner, EchoedLinesAreFlushedAtOnce) {
  qv_test::TempDir dir;
  const std::string file = dir / "stdout";
  std::cout.flush();
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 1);
  TestModule module;
  std::string output, progress;
  pid_t pid = 0;
  const bool ok = module.run_qvfd_command(
      "printf 'QVFD PID: %s\\nPacked: 1\\n' $$", output, pid, progress);
  const std::string seen = qv_test::read_file(file);  // no flush before
  std::cout.flush();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  EXPECT_TRUE(ok);
  EXPECT_NE(std::string::npos,
            hide_pid(seen).find("\nQVFD PID: <pid>\nPacked: 1\n"))
      << seen;
}

TEST(ArchiverRunner, ExitStatusesAndSignals) {
  struct Case {
    const char* cmd;
    bool ok;
    bool defect;
    const char* warning;  // empty: no Warning record at all
  };
  const Case kCases[] = {
      {"exit 0", true, false, ""},
      {"exit 1", false, false, "Warning: qvfd finished with an error flag"},
      {"exit 2", false, false, ""},
      {"exit 100", true, true, "Warning: qvfd finished with a defect flag"},
      {"kill -9 $$", false, false,
       "Warning: qvfd process terminates with 0x9 signal."},
      {"kill -15 $$", false, false,
       "Warning: qvfd process terminates with 0xf signal."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cmd);
    TestModule module;
    RunResult r =
        run(module, tool(std::string("echo \"QVFD PID: $$\"; ") + c.cmd));
    EXPECT_EQ(c.ok, r.ok);
    EXPECT_EQ(c.defect, module.defect);
    EXPECT_EQ(0, r.pid);
    EXPECT_EQ(0, module.qvfd_pid);
    if (*c.warning)
      EXPECT_NE(std::string::npos, r.out.find(c.warning)) << r.out;
    else
      EXPECT_EQ(std::string::npos, r.out.find("Warning:")) << r.out;
  }
}

// The wait status alone decides the result, without a child process: stops,
// core dumps and the unknown status (-1) included, which a real child of the
// runner hardly produces.
TEST(DecodeQvfdStatus, ResultAndRecordsOfEachKindOfEnd) {
  struct Case {
    const char* name;
    int status;
    QvfdEnd want;
    const char* warning;  // empty: no Warning record at all
  };
  const Case kCases[] = {
      {"exit 0", W_EXITCODE(0, 0), QvfdEnd::kSucceeded, ""},
      {"exit 1", W_EXITCODE(1, 0), QvfdEnd::kFailed,
       "Warning: qvfd finished with an error flag"},
      {"exit 2", W_EXITCODE(2, 0), QvfdEnd::kFailed, ""},
      {"exit 100", W_EXITCODE(100, 0), QvfdEnd::kSucceededWithDefect,
       "Warning: qvfd finished with a defect flag"},
      {"killed", SIGKILL, QvfdEnd::kFailed,
       "Warning: qvfd process terminates with 0x9 signal."},
      {"core dump", SIGSEGV | WCOREFLAG, QvfdEnd::kFailed,
       "Warning: core dump occured."},
      {"stopped", W_STOPCODE(SIGTSTP), QvfdEnd::kFailed,
       "Warning: qvfd process stops with 0x14 signal."},
      {"no status", -1, QvfdEnd::kFailed,
       "Warning: qvfd process unknown exit."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QvfdEnd got;
    std::string seen;
    {
      qv_test::CaptureOutput capture;
      got = decode_qvfd_status(c.status);
      seen = capture.out.text() + capture.err.text();
    }
    EXPECT_EQ(c.want, got);
    if (*c.warning)
      EXPECT_NE(std::string::npos, seen.find(c.warning)) << seen;
    else
      EXPECT_EQ(std::string::npos, seen.find("Warning:")) << seen;
  }
}

// A process id that is not positive would later make a pause signal reach
// a process group or every process; such a line is refused and not echoed.
// It used to fail the whole run: now only a Warning, the tool's output is
// read on and its exit status decides, and no id is kept.
TEST(ArchiverRunner, RefusesAnythingButAPositiveProcessId) {
  const char* kBad[] = {"-1",    "0",   "",   "abc",
                        "12abc", "1 2", "+5", "99999999999"};
  for (const char* bad : kBad) {
    SCOPED_TRACE(bad);
    TestModule module;
    RunResult r = run(module, tool(std::string("echo 'QVFD PID: ") + bad +
                                   "'; echo 'Packed: 1'; exit 0"));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ("Packed: 1\n", qv_test::plain_lines(r.out)) << r.out;
    EXPECT_EQ(std::string("QVFD PID: ") + bad + "\n", r.output);
    EXPECT_EQ(0, module.qvfd_pid);
    EXPECT_EQ(0, r.pid);
    EXPECT_NE(std::string::npos,
              (r.out + r.err)
                  .find("Warning: bool QvModuleUniversal::run_qvfd_command("
                        "const string&, std::__cxx11::string&, pid_t&, "
                        "std::__cxx11::string&): invalid process id of qvfd: "))
        << r.out;
    EXPECT_EQ(std::string::npos, (r.out + r.err).find("Error:")) << r.out;
  }
  TestModule module;
  RunResult r = run(module, "echo \"QVFD PID:   $$  \"");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ("QVFD PID:   <pid>  \n", hide_pid(qv_test::plain_lines(r.out)));
}

// A pid line was trusted whatever process it named: a pause, resume or
// termination then reached that process.  Only the run's own process (the
// tool the shell became, or one below it) is taken.
TEST(ArchiverRunner, TakesOnlyAProcessIdOfTheRunsOwn) {
  const std::string kForeign[] = {"1", std::to_string(::getpid())};
  for (const std::string& foreign : kForeign) {
    SCOPED_TRACE(foreign);
    TestModule module;
    RunResult r =
        run(module, tool("echo 'QVFD PID: " + foreign + "'; echo 'Packed: 1'"));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ("Packed: 1\n", qv_test::plain_lines(r.out)) << r.out;
    EXPECT_EQ("QVFD PID: " + foreign + "\n", r.output);
    EXPECT_NE(std::string::npos,
              r.out.find("): process id of qvfd names no process of this "
                         "run: \"" +
                         foreign + "\""))
        << r.out;
  }
  // A process below the tool is the run's own.
  TestModule module;
  RunResult r = run(module, tool("sleep 0.3 & echo \"QVFD PID: $!\"; wait"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ("QVFD PID: <pid>\n", hide_pid(qv_test::plain_lines(r.out)))
      << r.out;
}

// The signal handlers read qvfd_pid while the runner waits for the tool.
// The command here waits until its pid line was echoed, then signals the
// test process, whose handler records what the module holds; the signal
// interrupts the runner's read, which must go on reading.
volatile std::sig_atomic_t g_seen_pid = -1;
volatile std::sig_atomic_t g_seen_pidfd = -1;
TestModule* g_module = nullptr;
extern "C" void record_pid(int) {
  g_seen_pid = g_module->qvfd_pid;
  g_seen_pidfd = g_module->qvfd_pidfd;
}

TEST(ArchiverRunner, KeepsTheProcessIdWhileTheToolRuns) {
  qv_test::TempDir dir;
  const std::string fifo = dir / "echoed";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  TestModule module;
  g_module = &module;
  g_seen_pid = -1;
  struct sigaction action {
  }, old{};
  action.sa_handler = record_pid;  // no SA_RESTART: the read is interrupted
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(0, ::sigaction(SIGUSR1, &action, &old));

  std::cout.flush();
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int fd = ::open(fifo.c_str(), O_RDWR);  // does not wait for a reader
  ASSERT_GE(fd, 0);
  ::dup2(fd, 1);
  std::string output, progress;
  pid_t pid = 0;
  const bool ok = module.run_qvfd_command(
      tool("echo \"QVFD PID: $$\"; while read -r l; do case $l in "
           "\"QVFD PID: $$\") break;; esac; done < '" +
           fifo + "'; echo $$ > '" + fifo +
           ".pid'; kill -USR1 $PPID; echo 'Transferred: all'; echo tail"),
      output, pid, progress);
  std::cout.flush();
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  ::sigaction(SIGUSR1, &old, nullptr);

  EXPECT_TRUE(ok);
  EXPECT_EQ(std::stoi(qv_test::read_file(fifo + ".pid")), g_seen_pid);
  EXPECT_GE(g_seen_pidfd, 0);
  EXPECT_EQ(-1, module.qvfd_pidfd);
  EXPECT_EQ("tail\n", output);
  EXPECT_EQ("all", progress);
  EXPECT_EQ(0, module.qvfd_pid);
  EXPECT_EQ(0, pid);
}

// A process the tool left holding its output (a child of its own) kept the
// run reading until that process ended: 600 s for a "sleep 600".  The run
// now ends with the tool, keeps what the tool wrote, judges its status and
// names the left-over in a Warning.
TEST(ArchiverRunner, ALeftOverHoldingTheOutputDoesNotHoldTheRun) {
  const char* const kCases[] = {"0", "100", "1"};
  for (const char* code : kCases) {
    SCOPED_TRACE(code);
    TestModule module;
    const auto start = std::chrono::steady_clock::now();
    RunResult r = run(module, tool(std::string("echo \"QVFD PID: $$\"; sleep "
                                               "600 & echo left $!; echo "
                                               "'Packed: all'; exit ") +
                                   code));
    const auto took = std::chrono::steady_clock::now() - start;
    const auto at = r.output.find("left ");
    ASSERT_NE(std::string::npos, at) << r.output;
    const pid_t left_over = std::stoi(r.output.substr(at + 5));
    EXPECT_TRUE(qv_test::is_alive(left_over));
    ::kill(left_over, SIGKILL);
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_EQ(std::string(code) != "1", r.ok);
    EXPECT_EQ(std::string(code) == "100", module.defect);
    EXPECT_EQ("QVFD PID: <pid>\nPacked: all\n",
              hide_pid(qv_test::plain_lines(r.out)));
    EXPECT_NE(std::string::npos,
              r.out.find("Warning: the process " + std::to_string(left_over) +
                         " (sleep) left by the command still holds its "
                         "output"))
        << r.out;
    EXPECT_EQ(0, module.qvfd_pid);
  }
}

// The tool outlived a killed program and ran on unsupervised beside the
// next run.  It is the program's own child now, with the parent-death signal.
// 512 MiB of tool output were kept whole in memory.  Now only the protocol
// lines and a 64 KiB tail are kept: the run, with all it waited for, stays
// under 64 MiB; the tool's status decides, and a failure's output holds
// the tail with a note of what it left out.
TEST(ArchiverRunner, HugeOutputKeepsABoundedTail) {
  struct Case {
    const char* what;
    const char* body;
    bool ok;
  };
  const Case kCases[] = {
      {"one line", "head -c 536870912 /dev/zero | tr '\\0' x; echo; exit 0",
       true},
      {"1 KiB lines",
       "head -c 536870912 /dev/zero | tr '\\0' x | fold -w 1023; "
       "echo; echo last words; exit 1",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    qv_test::ForkedChild child([&c] {
      TestModule module;
      std::string output;
      std::string progress;
      pid_t pid = 0;
      const bool ok = module.run_qvfd_command(
          tool(std::string("echo QVFD PID: $$; ") + c.body), output, pid,
          progress);
      std::cout << "\nresult " << ok << " kept " << output.size() << "\n"
                << output.substr(0, 200) << "\n"
                << output.substr(output.size() -
                                 std::min<std::size_t>(output.size(), 100));
      qv_test::print_peak_kib();
    });
    ASSERT_EQ(0, child.wait());
    const std::string out = child.output();
    const long peak = qv_test::printed_peak_kib(out);
    EXPECT_GT(peak, 0) << out.substr(0, 2000);
    EXPECT_LT(peak, qv_test::kReaderPeakBoundKib);
    EXPECT_NE(std::string::npos,
              out.find(std::string("\nresult ") + (c.ok ? "1" : "0")))
        << out.substr(0, 2000);
    const auto kept_at = out.find(" kept ", out.find("\nresult "));
    ASSERT_NE(std::string::npos, kept_at) << out.substr(0, 2000);
    // A record quotes no more than that of the tool's output.
    EXPECT_LT(std::stoul(out.substr(kept_at + 6)),
              quarvel::kQuotedOutputLimit + 200);
    EXPECT_NE(std::string::npos,
              out.find("bytes of qvfd output are not kept here"));
    if (!c.ok) {
      EXPECT_NE(std::string::npos, out.find("\nlast words\n")) << out;
    }
    EXPECT_LT(out.size(), 1u << 20);
  }
}

TEST(ArchiverRunner, TheToolDiesWithTheProgram) {
  qv_test::TempDir dir;
  const std::string pid_file = dir / "tool.pid";
  qv_test::ForkedChild program([&pid_file] {
    TestModule module;
    std::string output, progress;
    pid_t pid = 0;
    module.run_qvfd_command(
        "sh -c " + quarvel::shell_quoted("echo $$ > '" + pid_file +
                                         "'; exec sleep 600"),
        output, pid, progress);
  });
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (qv_test::read_file(pid_file).empty() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string text = qv_test::read_file(pid_file);
  ASSERT_FALSE(text.empty());
  const pid_t tool_pid = std::stoi(text);
  ASSERT_TRUE(qv_test::is_alive(tool_pid));
  ::kill(program.pid(), SIGKILL);
  program.wait();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (qv_test::is_alive(tool_pid) &&
         std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(qv_test::is_alive(tool_pid));
  ::kill(tool_pid, SIGKILL);
}

TEST(ArchiverRunner, ACommandThatCannotRunFails) {
  TestModule module;
  RunResult r = run(module, "/nonexistent/qvfd -a sha2 2>&1");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(std::string::npos, r.output.find("/nonexistent/qvfd")) << r.output;
}

TEST(ShieldStringForCommand,
     EscapesShellCharactersAndQuotesWhatABackslashCannot) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case kCases[] = {
      {"/tmp/w/arch.snap_dir", "/tmp/w/arch\\.snap_dir"},
      {"/a b/c.d", "/a\\ b/c\\.d"},
      {"\\", "\\\\"},
      {" \\'\"^*?[]{}><|;&$!()`~#:@.%",
       "\\ \\\\\\'\\\"\\^\\*\\?\\[\\]\\{\\}\\>\\<\\|\\;\\&\\$\\!\\(\\)\\`\\~"
       "\\#\\:\\@\\.\\%"},
      {"plain-_,+=/09", "plain-_,+=/09"},
      {"", "''"},
      {"a\tb", "'a\tb'"},
      {"it's\nnew", "'it'\\''s\nnew'"},
      {"cr\r", "'cr\r'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    std::string text = c.in;
    shield_string_for_command(text);
    EXPECT_EQ(c.want, text);
  }
}

// Whatever the text, the shell reads the shielded word back as the text.
TEST(ShieldStringForCommand, TheShellReadsTheOriginalBack) {
  qv_test::TempDir dir;
  const std::string file = dir / "word";
  for (const char* text : {"a b'c\"d$(touch x)`e`;f&g|h", "", "tab\there",
                           "line\nbreak", "~#!%@:.{}[]*?"}) {
    SCOPED_TRACE(text);
    std::string word = text;
    shield_string_for_command(word);
    const std::string cmd =
        "cd '" + dir.path() + "' && printf %s " + word + " > word";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    EXPECT_EQ(text, qv_test::read_file(file));
    EXPECT_FALSE(boost::filesystem::exists(dir / "x"));
  }
}

TEST(SplitFullVersion, SplitsIntoFourPieces) {
  struct Case {
    const char* full;
    const char* version;
    const char* third;
    const char* fourth;
  };
  const Case kCases[] = {
      {"2.1.0.f97591e", "2.1", "0", "f97591e"},
      {"1.2.3.4.5", "1.2", "3", "4"},
      {"1.2", "1.2", "", ""},
      {"7", "7.", "", ""},
      {"", ".", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.full);
    std::string version = "x", third = "x", fourth = "x";
    EXPECT_EQ(0, split_full_version(c.full, version, third, fourth));
    EXPECT_EQ(c.version, version);
    EXPECT_EQ(c.third, third);
    EXPECT_EQ(c.fourth, fourth);
  }
}

}  // namespace
