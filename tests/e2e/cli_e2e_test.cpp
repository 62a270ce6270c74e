// The program's answers to the capability questions, the version, the usage
// and the module properties: exit codes and exact standard output; and the
// messages of a newcomer's mistakes.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_paths.h"
#include "common/qv_quoting.h"
#include "support/archiver_args.h"
#include "support/btrfs_fixture.h"
#include "support/e2e_support.h"
#include "support/storage_file.h"

namespace {

using qv_test::run_module;
using qv_test::without_timestamps;

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp keeps the test body from running, so no test below writes under
    // the install root, adds links or mounts anything outside the sandbox.
    ASSERT_TRUE(qv_test::in_sandbox()) << "run through scripts/sandbox.sh";
  }
};

// Each case pairs an argument list with the exit code that is the whole answer: 0, 14 or 16 here,
// with both streams empty.
TEST_F(CliTest, CapabilityQuestionsAnswerThroughTheExitCode) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case kCases[] = {
      {{"-1"}, 0},
      {{"-2"}, 0},
      {{"-3"}, 0},
      {{"-D"}, 0},
      {{"-a"}, 16},
      {{"--autonomous"}, 14},
      {{"-o"}, 0},
      {{"--need_esign", "--verify_in_client_defined_storage"}, 0},
      {{"--need_esign", "-V"}, 14},
      {{"--need_esign", "-b", "/nonexistent"}, 14},
  };
  for (const Case& c : kCases) {
    std::string joined;
    // Each argument gets a trailing space, so {"--need_esign", "-V"} traces as "--need_esign -V ";
    // the string only labels failures through SCOPED_TRACE.
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    qv_test::Result r = run_module(c.args);
    EXPECT_EQ(c.code, r.exit_code);
    // Nothing for the parent on stdout: no MODULE PID line, no rows.
    EXPECT_EQ("", r.out);
    // Standard error must be empty too, so these questions may not log anything to the terminal.
    EXPECT_EQ("", r.err);
  }
}

TEST_F(CliTest, VersionIsPrintedOnALineOfItsOwn) {
  qv_test::Result r = run_module({"-V"});
  EXPECT_EQ(0, r.exit_code);
  // Compared whole, so this line carries the bare version with its newline and none of the longer
  // version string the usage header prints.
  EXPECT_EQ("2.1.0\n", r.out);
}

TEST_F(CliTest, NoArgumentsPrintsUsageAndRefusesWithFourteen) {
  // The logger configuration is installed first because the check on the log file's contents below
  // reads the log this run writes.
  qv_test::install_logger_config();
  qv_test::Result r = run_module({});
  EXPECT_EQ(14, r.exit_code);
  // A position of 0 means the usage header is the very first thing on standard output, not just
  // somewhere in it.
  EXPECT_EQ(0u, r.out.find("This utility is a part of Quarvel project\n"
                           "Version: 2.1.0.f97591e\nUsage: " +
                           qv_test::program_path() + "\n"));
  // Only this usage line's presence is checked; its position among the other usage lines is not.
  EXPECT_NE(std::string::npos,
            r.out.find("       -R record_id -B max_block_count [ -C crypto "
                       "algorithm -k key_file ] -d destination_resource -m "
                       "media_server [ -p parallelism ] (apply remote "
                       "replica)\n"));
  // The line as compared after without_timestamps: the ANSI bold-red start, the message, one
  // space, then the reset sequence.
  const std::string error_line =
      "[T] \033[1;31mError: Wrong combination of options \033[0m\n";
  // An exact match, so the refusal is the only line on standard error.
  EXPECT_EQ(error_line, without_timestamps(r.err));
  // Errors never reach standard output, but do reach the log file.
  EXPECT_EQ(std::string::npos, r.out.find("Wrong combination"));
  EXPECT_NE(std::string::npos,
            without_timestamps(qv_test::read_file(qv_test::log_file()))
                .find(error_line));
}

TEST_F(CliTest, HelpPrintsUsageThenTheOptionListAndEndsWithOne) {
  qv_test::Result r = run_module({"-h"});
  EXPECT_EQ(1, r.exit_code);
  const std::size_t list = r.out.find("Options description:\n");
  ASSERT_NE(std::string::npos, list);
  // Usage must come before the option list; find returning npos would fail this because npos is
  // the largest size_t.
  EXPECT_LT(r.out.find("Usage: "), list);
  const std::string options = r.out.substr(list);
  // The descriptions wrap at column 40 with continuation lines indented to it, so the expected
  // text keeps each wrapped line's trailing space.
  const char kHead[] =
      "Options description:\n"
      "  -h [ --help ]                         this message\n"
      "  -V [ --version ]                      show version\n"
      "  -u [ --update-config ] arg            Update configuration file. "
      "Format: \n"
      "                                        '<old config>:<new "
      "config>:<update \n"
      "                                        config>' (Old config and/or "
      "update \n"
      "                                        config may be empty. New config "
      "must \n"
      "                                        be)\n"
      "  -1 [ --full ]                         Define full backup\n";
  // Position 0 within the substring means the list starts with -h and runs without gaps through
  // -1.
  EXPECT_EQ(0u, options.find(kHead)) << options;
  // The list ends with one blank line, hence the two newlines at the end.
  const char kTail[] =
      "  --esign arg                           Signature json\n"
      "  --client-archive arg                  Archive name for client "
      "restore.\n\n";
  // sizeof counts the terminating NUL, so one is subtracted; the assertion stops the test before
  // the subtraction below could wrap and substr throw on a shorter output.
  ASSERT_GE(options.size(), sizeof(kTail) - 1);
  EXPECT_EQ(kTail, options.substr(options.size() - (sizeof(kTail) - 1)));
  EXPECT_EQ("", r.err);
}

TEST_F(CliTest, ModulePropertiesAreExactWithoutFinalLineBreak) {
  qv_test::Result r = run_module({"--show-module-properties"});
  EXPECT_EQ(0, r.exit_code);
  // The last property line has no newline after it, and every other line must match byte for byte.
  EXPECT_EQ(
      "Module properties:\n\n"
      "Only one data source backup operation is allowed at one time       : "
      "true\n"
      "Does the module support working in the client's autonomous mode    : "
      "false\n"
      "Does the module support incremental backup                         : "
      "true\n"
      "Does the module support differential backup                        : "
      "true\n"
      "Does this module support deduplication                             : "
      "true\n"
      "Does this module support archiving                                 : "
      "false\n"
      "Location of the restriction list                                   : "
      "/opt/quarvel/etc/quarvel_restriction.list.btrfs",
      r.out);
}

TEST_F(CliTest, BackupOptionsAreTheFourModuleParameters) {
  qv_test::Result r = run_module({"--show-backup-options"});
  EXPECT_EQ(0, r.exit_code);
  // Each parameter is one line of the form "name : type description"; exactly four lines are
  // expected.
  EXPECT_EQ(
      "file_list : boolean Save listing of files in the archive\n"
      "numeric_owner : boolean Use uid and gid in the archive file list "
      "instead of username and groupname\n"
      "script_before_snapshot : string Script to run before BTRFS snapshot is "
      "created\n"
      "script_after_snapshot : string Script to run after BTRFS snapshot is "
      "created\n",
      r.out);
}

TEST_F(CliTest, RefusedCommandLinesEndWithFourteen) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // the parser's Error, or "" for a silent refusal
  };
  // Two cases are refused without a specific Error: a negative -G value and -1 with -2.
  const Case kCases[] = {
      // A stray word would otherwise be ignored and /data backed up.
      {{"-b", "/data", "vol"},
       "parse_module_options(int, char**, QvModuleOptions&): too many "
       "positional options"},
      {{"-b", "/data", "--parallelism=-1"}, "is invalid"},
      {{"-b", "/data", "-G", "-5"}, ""},
      {{"-1", "-2"}, ""},
      {{"-t", "-T", "7"}, "Operation 1 incompatible with task ID"},
      {{"--bogus"}, "unrecognised option '--bogus'"},
  };
  for (const Case& c : kCases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    qv_test::Result r = run_module(c.args);
    EXPECT_EQ(14, r.exit_code);
    // Every refusal carries the generic "Wrong combination of options" message, whatever its
    // specific cause.
    EXPECT_NE(std::string::npos, r.err.find("Wrong combination of options"));
    // Dereferencing tests the first character, so the check below runs only for a non-empty
    // expected message.
    if (*c.error) {
      EXPECT_NE(std::string::npos, r.err.find(c.error)) << r.err;
    }
  }
}

TEST_F(CliTest, LogFileIsNamedAfterTheProgramFileName) {
  // Started through a link of another name, the program logs under that name.
  ASSERT_EQ(0, ::symlink(qv_test::program_path().c_str(),
                         QV_INSTALL_ROOT "/bin/mod"));
  qv_test::Result r =
      qv_test::run_program(QV_INSTALL_ROOT "/bin/mod", {"--bogus"});
  EXPECT_EQ(14, r.exit_code);
  // The log is found under the link's name; the next line makes sure the usual name got no log.
  EXPECT_TRUE(qv_test::lexists(QV_INSTALL_ROOT "/log/mod.log"));
  EXPECT_FALSE(qv_test::lexists(QV_INSTALL_ROOT "/log/qv_btrfs.log"));
}

}  // namespace

namespace {

// Run by anyone but root, the btrfs tool lists nothing and ends with 1: the
// listing used to write the command's (empty) output as an Error record of
// its own.  Every Error record names something.
TEST_F(CliTest, ListingNotRunAsRootNamesTheCauseInEveryRecord) {
  // setpriv starts the program as uid and gid 65534 with no supplementary groups, then -L asks for
  // the listing.
  const qv_test::Result r = qv_test::run_program(
      "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                           qv_test::program_path(), "-L"});
  EXPECT_EQ(2, r.exit_code) << r.err;
  EXPECT_NE(std::string::npos,
            r.err.find("virtual int QvModuleBTRFS::list_all_resources(): the "
                       "command printed nothing and ended with exit status 1; "
                       "the program does not run as root"))
      << r.err;
  // Every stderr line holding "Error: " is checked; all other lines are skipped.
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find("Error: ");
    if (at == std::string::npos) continue;
    // 7 is the length of "Error: ", so text starts at the message itself.
    std::string text = line.substr(at + 7);
    const std::size_t colour = text.find("\033[0m");
    // The colour reset and the space printed before it are removed, leaving the message's own last
    // character.
    if (colour != std::string::npos) text.erase(colour);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    EXPECT_FALSE(text.empty()) << r.err;
    // The ternary avoids back() on an empty string, because the EXPECT above does not stop the
    // loop; a trailing colon would mean a record that names nothing after its prefix.
    EXPECT_NE(':', text.empty() ? ':' : text.back()) << r.err;
  }
}

// The host check needs nothing only root may do: run by an ordinary user it
// answers as for root (the troubleshooting table says so), unlike the
// listings above; only the log it can't write is said, once.
TEST_F(CliTest, HostCheckAnswersAnOrdinaryUserAsRoot) {
  // The same uid 65534 run as the listing above, but with -t, which must succeed.
  const qv_test::Result r = qv_test::run_program(
      "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                           qv_test::program_path(), "-t"});
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ(0u, r.out.find("Module version: ")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Info: Btrfs version: ")) << r.out;
  // Standard error must hold exactly this one warning, so nothing else may complain about the
  // missing privileges.
  EXPECT_EQ(
      "Warning: log file \"" + qv_test::log_file() +
          "\" can't be written: Permission denied (in \"" QV_INSTALL_ROOT
          "/log\", owner uid 0, mode 0755); its records are not kept there\n",
      r.err);
}

}  // namespace

namespace {

using qv_test::BtrfsFixture;

// Paths go through shell quoting because BtrfsFixture::sh runs a shell line and dest contains a
// space.
std::string q(const std::string& v) { return quarvel::shell_quoted(v); }

// A newcomer's mistakes, each of which used to end without naming its cause
// (the `before` column): each now ends with a message naming the option,
// the value and the cause, or does what the README says and says so.
TEST_F(CliTest, MistakesEndWithAMessageNamingTheirCause) {
  // A fresh install root with a logger configuration, a tasks folder and a secret for task T1,
  // which every -T T1 below relies on.
  qv_test::reset_install_root();
  qv_test::install_logger_config();
  BtrfsFixture::sh("mkdir -p " QV_INSTALL_ROOT "/var/tasks");
  qv_test::write_task_secret("T1", "secret\n");
  BtrfsFixture fs("mistakes");
  // The subvolume lies in the fixture's mounted file system; the file written next gives the
  // backup some content.
  const std::string vol = fs.mount(fs.dir() + "/mnt") + "/vol";
  fs.subvolume(vol);
  BtrfsFixture::sh("printf data > " + q(vol + "/file"));
  const std::string work = fs.dir() + "/work";
  const std::string dest = fs.dir() + "/read-only dest";
  BtrfsFixture::sh("mkdir -m 0755 " + q(work) + " " + q(dest));
  // Builds a full backup (-1) of vol into work under the given name, for media server "media" and
  // task T1.
  auto backup = [&](const std::string& name) {
    return std::vector<std::string>{"-1", "-b", vol,     "-d", work, "-n",
                                    name, "-m", "media", "-T", "T1"};
  };
  // args is taken by value, so each case gets its own copy of backup's vector with the extra
  // options appended.
  auto with = [](std::vector<std::string> args,
                 const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // full1 must exist before the loop: the restore case restores it, using the work/full1.snap this
  // backup leaves.
  ASSERT_EQ(0, run_module(backup("full1")).exit_code);
  // The tool restores into `dest` as it is: a file system mounted read-only.
  const qv_test::Mounted read_only(dest, "-t tmpfs -o ro,mode=0755 tmpfs");

  struct Case {
    const char* mistake;
    const char* before;  // what the run used to end with
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool as_user;          // run as uid 65534
    int code;              // the exit code now
    std::string said;      // in standard output or error now
    const char* not_said;  // nowhere in them now
    // A substring that must appear in the file at kRuns; a null pointer means that file must not
    // exist after the run.
    const char* ran;  // in the tool's record of its runs; null: never started
  };
  const Case kCases[] = {
      {"a hash length that is no number",
       "Error: ...: stoi (14)",
       with(backup("n1"), {"-e", "qvd_hash_length:abc"}),
       {},
       false,
       14,
       "Error: bool QvModuleUniversal::parse_module_options(int, char**, "
       "QvModuleOptions&): the module parameter qvd_hash_length:abc (-e) does "
       "not begin with a whole number",
       "stoi",
       nullptr},
      {"a compression type out of range",
       "nothing said, an uncompressed backup (0)",
       with(backup("n2"), {"-z", "9"}),
       {},
       false,
       0,
       "Warning: -z 9 is not a compression type (1 none, 2 fast, 3 optimal, 4 "
       "best); it is taken as -z 1: no compression",
       "Error",
       "arg -z\narg None\n"},
      {"-m without -T",
       "\"Task ID is empty\" twice, the tool started with -T '' (6)",
       {"-1", "-b", vol, "-d", work, "-n", "n3", "-m", "media"},
       {},
       false,
       14,
       "Error: The media server \"media\" (-m) is given without a task ID "
       "(-T): the archiving tool needs the task's id and secret; give -T with "
       "-m",
       "MODULE PID:",
       nullptr},
      {"a backup not run as root",
       "an Error on the task secret, never that root is needed (14)",
       backup("n4"),
       {},
       true,
       14,
       "Error: bool QvModuleUniversal::init(int, char**): -b needs root, and "
       "the program runs as uid 65534: it reads the task's secret, locks "
       "under /opt/quarvel and reads and writes files of every owner; run it "
       "as root",
       "task secret",
       nullptr},
      {"a restore into a read-only folder",
       "the tool's words name /proc/<pid>/fd/<n>/vol (7)",
       {"-r", "full1", "-m", "media", "-T", "T1", "-d", dest, "-M",
        work + "/full1.snap"},
       {},
       false,
       7,
       "cannot create " + dest + "/vol",
       "/proc/",
       "arg -R\n"},
      {"a tool failure with long output at the Info level",
       "\"... the log holds them at the Debug level\", which it does not (6)",
       backup("n5"),
       {{"QVFD_OUTPUT_BYTES", "300000"},
        {"QVFD_OUTPUT_LINES", "1"},
        {"QVFD_EXIT", "1"}},
       false,
       6,
       "bytes of qvfd output are not kept here; they are not logged either: "
       "the log keeps them only with log_level Debug in "
       "/opt/quarvel/etc/qv_logger.config)",
       "at the Debug level",
       "arg -c\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.mistake) + ", before: " + c.before);
    // The record of runs is removed before every case, so the checks below see only this case's
    // runs.
    BtrfsFixture::sh(std::string("rm -f ") + qv_test::kRuns);
    // The setpriv argument list is built for every case but used only when as_user is set; each
    // run gets the case's environment.
    std::vector<std::string> as_user = {"--reuid=65534", "--regid=65534",
                                        "--clear-groups",
                                        qv_test::program_path()};
    as_user.insert(as_user.end(), c.args.begin(), c.args.end());
    const qv_test::Result r =
        c.as_user ? qv_test::run_program("/usr/bin/setpriv", as_user, c.env)
                  : run_module(c.args, c.env);
    EXPECT_EQ(c.code, r.exit_code) << r.out << r.err;
    // Both streams are joined, so an expected message may appear on either one.
    const std::string said = without_timestamps(r.out + r.err);
    EXPECT_NE(std::string::npos, said.find(c.said)) << said;
    // For example, the hash-length case must not show "stoi", and the compression case no Error at
    // all.
    EXPECT_EQ(std::string::npos, said.find(c.not_said)) << said;
    if (c.ran == nullptr) {
      EXPECT_FALSE(qv_test::lexists(qv_test::kRuns));
    } else {
      EXPECT_NE(std::string::npos,
                qv_test::read_file(qv_test::kRuns).find(c.ran));
    }
  }
  // The client's state file stays after the failed restore.
  EXPECT_TRUE(qv_test::lexists(work + "/full1.snap"));
}

}  // namespace
