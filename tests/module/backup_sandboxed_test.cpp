// Local backups against the stand-in archiving tool at its fixed path, in
// the test sandbox: the exact command line and the arguments the tool
// receives, the tool's ends, the file-creation masks, and the completion
// with its lines for the parent process.
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/qv_paths.h"
#include "module/qv_module_backup.h"
#include "support/archiver_args.h"
#include "support/capture_output.h"
#include "support/e2e_support.h"
#include "support/test_module.h"

using qv_test::TestModule;

namespace fs = boost::filesystem;
using qv_test::read_file;
using qv_test::write_file;

namespace {

using qv_test::kRuns;
// The sandbox's var directory under the install root; the odd-named directory, source, key and
// restriction list in OddValuesReachTheToolUnchanged are built from it.
constexpr char kVar[] = QV_INSTALL_ROOT "/var";
// The two key paths joined by a comma; every -x value the tool gets starts with them, and any
// restriction lines follow after another comma, as the expected arguments in
// OddValuesReachTheToolUnchanged show.
const std::string kKeys =
    std::string(quarvel::path::kMasterKey) + "," + quarvel::path::kSecretKey;

// One run of the stand-in as it recorded it.
struct ToolRun {
  std::string cwd;
  std::string umask;
  std::vector<std::string> args;
};

// Reads the runs file line by line. A "qvfd run" line opens a new record, and "cwd ", "umask " and
// "arg " lines fill the latest one, so args keep the order the tool received them in. Any other
// line, such as the "via" lines, is ignored.
std::vector<ToolRun> recorded_runs() {
  std::vector<ToolRun> runs;
  std::istringstream in(read_file(kRuns));
  std::string line;
  while (std::getline(in, line)) {
    if (line == "qvfd run") runs.emplace_back();
    // Lines before the first "qvfd run" are skipped, because back() on an empty vector would be
    // undefined.
    if (runs.empty()) continue;
    // rfind(prefix, 0) only tries position 0, so it works as a starts-with test.
    if (line.rfind("cwd ", 0) == 0) runs.back().cwd = line.substr(4);
    if (line.rfind("umask ", 0) == 0) runs.back().umask = line.substr(6);
    if (line.rfind("arg ", 0) == 0) runs.back().args.push_back(line.substr(4));
  }
  return runs;
}

// The command line the runner logged for the last run.
std::string logged_command(const std::string& out) {
  const std::string marker = ":qvfd command: ";
  // rfind picks the last command logged when one output holds several runs.
  const std::size_t at = out.rfind(marker);
  if (at == std::string::npos) return "";
  const std::size_t begin = at + marker.size();
  // If no newline follows, find returns npos, and npos - begin makes substr take everything to the
  // end.
  return out.substr(begin, out.find('\n', begin) - begin);
}

// Keeps the lines that do not start with '[' and drops the bracketed log records, leaving only
// what the parent process would read. Empty lines are kept, and every kept line gets a "\n", even
// a last line that had none.
std::string plain_lines(const std::string& out) {
  std::istringstream in(out);
  std::string line, result;
  while (std::getline(in, line))
    if (line.empty() || line[0] != '[') result += line + "\n";
  return result;
}

// The mask can only be read by setting it, so this sets 0, puts the old mask back and returns it.
mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

class SandboxedBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test writes under the install root, and one bind-mounts over the tar path, so running
    // outside the sandbox is refused outright.
    ASSERT_TRUE(qv_test::in_sandbox()) << "run through scripts/sandbox.sh";
    ::umask(022);
    // The resource holds one file; the file listing expects exactly vol/ and vol/file.txt from it.
    fs::create_directories(source_);
    write_file(source_ + "/file.txt", "data\n");
  }
  // Clears every environment switch the tool reads, so a case that aborts with its variable still
  // set does not leak it into the next test.
  void TearDown() override {
    for (const char* v : {"QVFD_EXIT", "QVFD_KILL_SIGNAL", "QVFD_CRLF",
                          "QVFD_PID_TEXT", "QVFD_LIST_FAIL"})
      ::unsetenv(v);
  }

  // Options for a backup of source_ into dir. Task "17" and server "ms1" come back in the expected
  // arguments as -T 17 and -M ms1, and the secret path as task_secret_17.
  QvModuleOptions options(const std::string& name,
                          const std::string& dir = QV_INSTALL_ROOT "/var/w") {
    QvModuleOptions o;
    o.operation = OP_BACKUP;
    o.resource = source_;
    o.tmp_operation_directory = dir;
    o.archive_name = name;
    o.task_id = "17";
    o.media_server = "ms1";
    return o;
  }

  // Runs the local backup with its output captured into `out`, so that a
  // failure message is printed after the capture has ended.
  static bool backup_captured(TestModule& m, std::string& out) {
    qv_test::CaptureOutput capture;
    const bool ok = m.make_backup_locally();
    out = capture.out.text() + capture.err.text();
    return ok;
  }

  // What the backup road and the module's preparation do before the tool
  // runs: the state directories, the list file and the task secret.
  void prepare(TestModule& m) {
    const QvModuleOptions& o = m.options_;
    // The steps run in the backup road's order: the D/N directory, the held state directory, the
    // list file inside D/N, then the task secret.
    fs::create_directories(o.tmp_operation_directory + "/" + o.archive_name);
    ASSERT_TRUE(m.hold_state_directory(true, ""));
    // This path is what DefaultFullBackupRunsTheExactCommand expects after -c.
    m.options_.resource_list_file =
        o.tmp_operation_directory + "/" + o.archive_name + "/qvfd.list";
    // Swallows the list writer's output so it does not show up in a test's own capture later.
    qv_test::CaptureOutput quiet;
    // source_ is listed under the name "vol", which is why the file listing shows vol/ and
    // vol/file.txt.
    ASSERT_TRUE(m.add_to_qvfd_list_file(o.resource_list_file,
                                        {{source_, "vol"}}, false));
    // The file at the -s path only has to exist.
    write_file(m.get_task_secret(), "secret\n");
  }

  // Not const, because OddValuesReachTheToolUnchanged swaps in a path with odd characters before
  // it builds its options.
  std::string source_ = QV_INSTALL_ROOT "/var/src/vol";
};

TEST_F(SandboxedBackup, DefaultFullBackupRunsTheExactCommand) {
  TestModule module(options("arch"));
  prepare(module);
  qv_test::CaptureOutput capture;
  ASSERT_TRUE(module.make_backup_locally());
  const std::string out = capture.out.text();
  // The line is compared byte for byte, so the double blank after -2 and the doubled slash in the
  // tasks path are part of what is checked. "cd /" makes the tool start in the root, and 2>&1
  // merges its error stream into the lines read back.
  EXPECT_EQ(
      "cd / && /opt/quarvel/bin/qvfd -a sha2 -2  -b 16384 -c "
      "/opt/quarvel/var/w/arch/qvfd.list -x /opt/quarvel/keys/master-key,"
      "/opt/quarvel/keys/secret-key.pem -z None -M ms1 -N arch -T 17 -s "
      "/opt/quarvel/var/tasks//task_secret_17 -m "
      "/opt/quarvel/var/w/arch.snap_dir/arch.meta 2>&1",
      logged_command(out));
  EXPECT_TRUE(module.backup_succeeded);
  EXPECT_FALSE(module.defect);
  // The pid is back at 0 once the tool has ended.
  EXPECT_EQ(0, module.qvfd_pid);

  const std::vector<ToolRun> runs = recorded_runs();
  ASSERT_EQ(1u, runs.size());
  EXPECT_EQ("/", runs[0].cwd);
  // The tool ran under SetUp's 022, while the module itself is left with 077 afterwards, as the
  // next line checks.
  EXPECT_EQ("0022", runs[0].umask);
  EXPECT_EQ(077u, current_umask());

  // Only the tool's progress lines reach the parent, unchanged.
  const std::string lines = plain_lines(out);
  // The pid line must be the first plain line, at offset 0.
  EXPECT_EQ(0u, lines.find("QVFD PID: ")) << lines;
  EXPECT_NE(std::string::npos, lines.find("\nPacked: ")) << lines;
  EXPECT_NE(std::string::npos, lines.find("\nTransferred: ")) << lines;
  // The tool's "Backup level" line is filtered out and never reaches the parent.
  EXPECT_EQ(std::string::npos, lines.find("Backup level")) << lines;
}

// In autonomous mode the archive goes to D/N.qvfd through -n; the test checks that the file exists
// afterwards.
TEST_F(SandboxedBackup, AutonomousTargetExclusionListAndCipher) {
  write_file(QV_INSTALL_ROOT "/var/cipher.key", "k\n");
  write_file(QV_INSTALL_ROOT "/var/restrict.list",
             QV_INSTALL_ROOT "/var/src/vol/x\n");
  TestModule module(options("auto"));
  module.options_.autonomous = true;
  module.options_.local_restrictions = true;
  module.options_.restriction_list_location =
      QV_INSTALL_ROOT "/var/restrict.list";
  module.options_.crypto_algorithm = "kuznyechik";
  module.options_.key_file = QV_INSTALL_ROOT "/var/cipher.key";
  prepare(module);
  std::string out;
  EXPECT_TRUE(backup_captured(module, out)) << out;
  const std::vector<std::string> want = qv_test::archiver_args(
      QV_INSTALL_ROOT "/var/w/auto",
      {"-n", QV_INSTALL_ROOT "/var/w/auto.qvfd", "-m",
       QV_INSTALL_ROOT "/var/w/auto.snap_dir/auto.meta", "-X",
       QV_INSTALL_ROOT "/var/restrict.list", "-C", "kuznyechik", "-k",
       QV_INSTALL_ROOT "/var/cipher.key"},
      QV_INSTALL_ROOT "/var/src/vol/x");
  // recorded_runs rereads the file on each call; both calls see the same single run.
  ASSERT_EQ(1u, recorded_runs().size());
  EXPECT_EQ(want, recorded_runs()[0].args);
  EXPECT_TRUE(fs::exists(QV_INSTALL_ROOT "/var/w/auto.qvfd"));
}

// The -x list reaches the archiver through /bin/sh -c, one argument of at
// most 131072 bytes: a short restriction list goes whole, a long one only
// with the lines that touch the resource (all of it still goes with -X), and
// a command line that can't fit even so is refused before the tool starts.
TEST_F(SandboxedBackup, RestrictionListsOfEverySizeReachTheTool) {
  const std::string src = QV_INSTALL_ROOT "/var/src";
  const std::string inside = source_ + "/cache";
  const std::string linked = QV_INSTALL_ROOT "/var/link-to-vol/tmp";
  fs::create_symlink(source_, QV_INSTALL_ROOT "/var/link-to-vol");
  // About 400,000 bytes in all, three times the one-argument limit on its own, so a list holding
  // these lines cannot go to -x whole.
  std::string elsewhere;  // 10,000 lines of about 40 bytes, none touching
  for (int i = 0; i < 10000; ++i)
    elsewhere += "/srv/elsewhere/restricted-folder-" + std::to_string(i) + "\n";
  // source_ is 24 bytes, so each line is about 38 bytes, roughly 152,000 bytes over 4000 lines.
  // That is still over 131072 after every outside line is dropped.
  std::string many_inside;  // too many lines inside the resource to fit
  for (int i = 0; i < 4000; ++i)
    many_inside += source_ + "/excluded-" + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::string list;
    bool ok;
    std::string excluded;  // what follows the keys in -x
    std::string message;
  };
  // Second case, worked out: 10006 lines are the 10000 outside ones plus six. Four are kept:
  // inside (below the resource), src (above it), linked (inside it through the link-to-vol
  // symlink) and source_ (the resource itself). src2/vol and the empty line go with the 10000,
  // which makes 10002. src2/vol shares the string prefix "src" with the resource path but is no
  // ancestor of it.
  const Case kCases[] = {
      {"a short list goes whole, empty lines and all",
       inside + "\n/srv/a\n\n" + src + "2\n", true,
       inside + ",/srv/a,," + src + "2", ""},
      {"a long list keeps the lines inside, at or above the resource",
       elsewhere + inside + "\n" + src + "\n" + src + "2/vol\n" + linked +
           "\n\n" + source_ + "\n",
       true, inside + "," + src + "," + linked + "," + source_,
       "10002 of 10006 restriction lines lie outside every resource being "
       "backed up and are left out of the archiver's -x list, which would "
       "otherwise not fit the 131072 bytes of one argument (the whole list "
       "goes with -X)"},
      {"a list that can't fit even so is refused", elsewhere + many_inside,
       false, "",
       "bytes, more than the 131072 bytes the system takes for one "
       "argument; the backup is refused"},
  };
  int round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The runs file is removed per case, so a refused case can show that the tool never started at
    // all.
    fs::remove(kRuns);
    const std::string list = QV_INSTALL_ROOT "/var/restrict.list";
    write_file(list, c.list);
    // Each round gets its own archive name, so state directories from earlier rounds do not
    // collide.
    const std::string name = "fit" + std::to_string(round++);
    TestModule module(options(name));
    module.options_.local_restrictions = true;
    module.options_.restriction_list_location = list;
    prepare(module);
    std::string out;
    // Output is cut to 2000 characters because a failing case may echo a list of hundreds of
    // kilobytes.
    EXPECT_EQ(c.ok, backup_captured(module, out)) << out.substr(0, 2000);
    if (!c.message.empty())
      EXPECT_NE(std::string::npos, out.find(c.message)) << out.substr(0, 2000);
    else
      EXPECT_EQ(std::string::npos, out.find("lie outside every resource"));
    if (!c.ok) {
      // A refused line leaves nothing out: no Info may say it does.
      EXPECT_EQ(std::string::npos, out.find("lie outside every resource"))
          << out.substr(0, 2000);
      EXPECT_FALSE(fs::exists(kRuns));
      continue;
    }
    const std::vector<ToolRun> runs = recorded_runs();
    ASSERT_EQ(1u, runs.size());
    // -X always carries the whole list file; only the -x value differs between cases, holding the
    // keys and then c.excluded.
    EXPECT_EQ(
        qv_test::archiver_args(
            QV_INSTALL_ROOT "/var/w/" + name,
            {"-M", "ms1", "-N", name, "-T", "17", "-s",
             QV_INSTALL_ROOT "/var/tasks/task_secret_17", "-m",
             QV_INSTALL_ROOT "/var/w/" + name + ".snap_dir/" + name + ".meta",
             "-X", list},
            c.excluded),
        runs[0].args);
  }
}

// The shell is given the command line with "exec" before the tool: a line
// that fit only without those five bytes failed to start at all instead of
// leaving out the restriction lines outside the resource.
TEST_F(SandboxedBackup, TheLineFitsAsTheShellGetsIt) {
  const std::string list = QV_INSTALL_ROOT "/var/restrict.list";
  const std::string kShort = "/srv/p";
  // One short line outside the resource, which goes whole because the list is small, is used to
  // measure the base length of the command line.
  write_file(list, kShort + "\n");
  std::string out;
  {
    TestModule module(options("len0"));
    module.options_.local_restrictions = true;
    module.options_.restriction_list_location = list;
    prepare(module);
    ASSERT_TRUE(backup_captured(module, out)) << out;
  }
  // base counts the logged command, which includes kShort inside -x but not "exec ".
  const std::size_t base = logged_command(out).size();
  ASSERT_GT(base, kShort.size());
  // A line outside the resource that brings the command line to 3 bytes
  // below the limit: "exec " takes it over.
  const std::size_t wanted = quarvel::module::kLongestArgument - 3;
  ASSERT_LT(base, wanted);
  // The new line is wanted - base + 6 bytes long. It replaces the 6-byte "/srv/p", so the logged
  // command becomes exactly limit - 3 bytes. The name len1 is as long as len0, so base is
  // unchanged. Adding "exec " gives limit + 2, so the module must drop this outside line.
  write_file(
      list,
      "/srv/" + std::string(wanted - base + kShort.size() - 5, 'p') + "\n");
  fs::remove(kRuns);
  TestModule module(options("len1"));
  module.options_.local_restrictions = true;
  module.options_.restriction_list_location = list;
  prepare(module);
  EXPECT_TRUE(backup_captured(module, out)) << out.substr(0, 2000);
  EXPECT_NE(std::string::npos,
            out.find("1 of 1 restriction lines lie outside every resource"))
      << out.substr(0, 2000);
  const std::vector<ToolRun> runs = recorded_runs();
  ASSERT_EQ(1u, runs.size());
  // No exclusions follow the keys: the only restriction line was left out of -x.
  EXPECT_EQ(qv_test::archiver_args(
                QV_INSTALL_ROOT "/var/w/len1",
                {"-M", "ms1", "-N", "len1", "-T", "17", "-s",
                 QV_INSTALL_ROOT "/var/tasks/task_secret_17", "-m",
                 QV_INSTALL_ROOT "/var/w/len1.snap_dir/len1.meta", "-X", list}),
            runs[0].args);
}

TEST_F(SandboxedBackup, SignedAutonomousBackupPassesTheSignatureFile) {
  // The master key file holds the passphrase. openssl reads it through "file:", and the tool gets
  // the same path with --passin.
  write_file(quarvel::path::kMasterKey, "pass\n");
  // Writes a passphrase-protected RSA private key at the secret key path, which the tool receives
  // with --sign.
  ASSERT_EQ(0, std::system("openssl genpkey -algorithm RSA -pkeyopt "
                           "rsa_keygen_bits:2048 -aes-128-cbc -pass "
                           "file:" QV_INSTALL_ROOT
                           "/keys/master-key -out " QV_INSTALL_ROOT
                           "/keys/secret-key.pem 2>/dev/null"));
  TestModule module(options("signed"));
  module.options_.autonomous = true;
  module.options_.make_signature = true;
  prepare(module);
  std::string out;
  EXPECT_TRUE(backup_captured(module, out)) << out;
  EXPECT_TRUE(fs::exists(QV_INSTALL_ROOT "/var/w/signed.qvfd.signature"));
  const std::vector<std::string> want = qv_test::archiver_args(
      QV_INSTALL_ROOT "/var/w/signed",
      {"-n", QV_INSTALL_ROOT "/var/w/signed.qvfd", "-m",
       QV_INSTALL_ROOT "/var/w/signed.snap_dir/signed.meta", "-g",
       QV_INSTALL_ROOT "/var/w/signed.qvfd.signature", "--passin",
       quarvel::path::kMasterKey, "--sign", quarvel::path::kSecretKey});
  ASSERT_EQ(1u, recorded_runs().size());
  EXPECT_EQ(want, recorded_runs()[0].args);
  // The tool writes the signature into the D the run holds, whatever is
  // put at D's path meanwhile; the logged line names it as spelled.
  EXPECT_TRUE(std::regex_search(
      read_file(kRuns),
      std::regex("arg " QV_INSTALL_ROOT "/var/w/signed\\.qvfd\\.signature\nvia "
                 "/proc/[0-9]+/fd/[0-9]+/signed\\.qvfd\\.signature\n")))
      << read_file(kRuns);
  // The logged command still names the signature path as spelled, not the /proc path.
  EXPECT_NE(std::string::npos,
            logged_command(out).find(" -g " QV_INSTALL_ROOT
                                     "/var/w/signed.qvfd.signature "))
      << out;
}

TEST_F(SandboxedBackup, MissingKeyFileStopsBeforeTheToolRuns) {
  // An empty key path and a path that does not exist give two different errors; *key tells the two
  // cases apart.
  for (const char* key : {"", QV_INSTALL_ROOT "/var/no-such.key"}) {
    SCOPED_TRACE(key);
    TestModule module(options("crypt"));
    module.options_.crypto_algorithm = "kuznyechik";
    module.options_.key_file = key;
    prepare(module);
    qv_test::CaptureOutput capture;
    EXPECT_FALSE(module.make_backup_locally());
    const std::string log = capture.out.text() + capture.err.text();
    EXPECT_NE(std::string::npos,
              log.find(*key ? std::string("Error: there is no key file: ") + key
                            : std::string("Error: you must define key file")))
        << log;
    // The mask is still SetUp's 022, unlike every run that reached the tool, which leaves 077.
    EXPECT_EQ(022u, current_umask());
    EXPECT_FALSE(fs::exists(kRuns));
  }
}

// Values with a blank, an apostrophe, a semicolon and a command
// substitution reach the tool as single, unchanged arguments.
TEST_F(SandboxedBackup, OddValuesReachTheToolUnchanged) {
  // If a shell evaluated any value built from this string, the command substitution would create a
  // file named PWNED in the shell's directory.
  const std::string odd = "a b'c;$(touch PWNED)";
  const std::string dir = std::string(kVar) + "/w " + odd;
  const std::string name = "n " + odd;
  // Replaced before prepare, so the list file maps the odd path to "vol".
  source_ = std::string(kVar) + "/src " + odd;
  fs::create_directories(source_);
  write_file(source_ + "/file.txt", "data\n");
  write_file(std::string(kVar) + "/k " + odd, "k\n");
  const std::string restrictions = std::string(kVar) + "/r " + odd;
  write_file(restrictions, source_ + "/skip " + odd + "\n");

  QvModuleOptions o = options(name, dir);
  o.resource = source_;
  o.task_id = "t " + odd;
  o.media_server = "m " + odd;
  o.local_restrictions = true;
  o.restriction_list_location = restrictions;
  o.crypto_algorithm = "kuznyechik";
  o.key_file = std::string(kVar) + "/k " + odd;
  TestModule module(o);
  // Both flags reach the tool as a single -e argument of name:value pairs joined by commas, as the
  // expected vector shows.
  module.qvfd_flags["worker_parallelism"] = "4 ;$(touch PWNED)";
  module.qvfd_flags["enable_multithreading"] = "it's";
  prepare(module);
  qv_test::CaptureOutput capture;
  ASSERT_TRUE(module.make_backup_locally()) << capture.out.text();

  // -e appears only because flags are set here. -x carries the keys and then the one restriction
  // line inside the resource, with its blank and quote kept as they are.
  const std::vector<std::string> want = {
      "-a",
      "sha2",
      "-2",
      "-b",
      "16384",
      "-c",
      dir + "/" + name + "/qvfd.list",
      "-e",
      "worker_parallelism:4 ;$(touch PWNED),"
      "enable_multithreading:it's",
      "-x",
      kKeys + "," + source_ + "/skip " + odd,
      "-z",
      "None",
      "-M",
      "m " + odd,
      "-N",
      name,
      "-T",
      "t " + odd,
      "-s",
      QV_INSTALL_ROOT "/var/tasks/task_secret_t " + odd,
      "-m",
      dir + "/" + name + ".snap_dir/" + name + ".meta",
      "-X",
      restrictions,
      "-C",
      "kuznyechik",
      "-k",
      std::string(kVar) + "/k " + odd};
  ASSERT_EQ(1u, recorded_runs().size());
  EXPECT_EQ(want, recorded_runs()[0].args);
  // "/" is the tool's working directory; the relative path checks the test's own working
  // directory.
  EXPECT_FALSE(fs::exists("/PWNED"));
  EXPECT_FALSE(fs::exists("PWNED"));
}

TEST_F(SandboxedBackup, EndsOfTheTool) {
  struct Case {
    std::map<std::string, std::string> env;
    bool ok;
    bool defect;
    const char* log;  // a record the run must write; empty: none checked
  };
  // Cases in order: a normal end; exit 1 fails; exit 2 fails and logs the tool's output; exit 100
  // counts as a backup but marks a defect; SIGKILL fails and logs the command; an unreadable pid
  // line of "-1" or "12x" only warns.
  const Case kCases[] = {
      {{}, true, false, ""},
      {{{"QVFD_EXIT", "1"}}, false, false, "qvfd finished with an error flag"},
      {{{"QVFD_EXIT", "2"}}, false, false, "Error: qvfd out: "},
      {{{"QVFD_EXIT", "100"}}, true, true, "qvfd finished with a defect flag"},
      {{{"QVFD_KILL_SIGNAL", "9"}},
       false,
       false,
       "Error: bool QvModuleUniversal::make_backup_locally(): cd / && "},
      // An unreadable pid line is a Warning; the backup is still made.
      {{{"QVFD_PID_TEXT", "-1"}},
       true,
       false,
       "Warning: bool QvModuleUniversal::run_qvfd_command(const string&, "
       "std::__cxx11::string&, pid_t&, std::__cxx11::string&): invalid "
       "process id of qvfd: \"-1\"; the run goes on without it"},
      {{{"QVFD_PID_TEXT", "12x"}},
       true,
       false,
       "invalid process id of qvfd: \"12x\""},
  };
  int n = 0;
  for (const Case& c : kCases) {
    const std::string name = "end" + std::to_string(n++);
    SCOPED_TRACE(name);
    // Variables are set just for this run and unset right after it, before the log is read.
    // TearDown also clears them if an assertion stops the loop early.
    for (const auto& kv : c.env)
      ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
    TestModule module(options(name));
    prepare(module);
    qv_test::CaptureOutput capture;
    EXPECT_EQ(c.ok, module.make_backup_locally());
    for (const auto& kv : c.env) ::unsetenv(kv.first.c_str());
    const std::string log = capture.out.text() + capture.err.text();
    EXPECT_EQ(c.ok, module.backup_succeeded);
    EXPECT_EQ(c.defect, module.defect);
    // The pid is cleared on every end, a killed tool included.
    EXPECT_EQ(0, module.qvfd_pid);
    // The module leaves 077 whether the run succeeded or failed.
    EXPECT_EQ(077u, current_umask());
    if (*c.log) {
      EXPECT_NE(std::string::npos, log.find(c.log)) << log;
    }
    ::umask(022);
  }
}

TEST_F(SandboxedBackup, CrLfLinesAreEchoedWithoutTheirCarriageReturn) {
  ::setenv("QVFD_CRLF", "1", 1);
  TestModule module(options("crlf"));
  prepare(module);
  qv_test::CaptureOutput capture;
  ASSERT_TRUE(module.make_backup_locally());
  const std::string lines = plain_lines(capture.out.text());
  EXPECT_EQ(std::string::npos, lines.find('\r'));
  EXPECT_EQ(0u, lines.find("QVFD PID: ")) << lines;
  EXPECT_NE(std::string::npos, lines.find("\nPacked: ")) << lines;
}

// ---- completion -------------------------------------------------------------

class SandboxedCompletion : public SandboxedBackup {
 protected:
  // A successful backup of `name`, ready for close_backup.
  void back_up(TestModule& m) {
    // The backup's own output goes into the quiet capture, so a test's later capture holds only
    // the completion.
    prepare(m);
    qv_test::CaptureOutput quiet;
    ASSERT_TRUE(m.make_backup_locally()) << quiet.out.text();
  }
};

TEST_F(SandboxedCompletion, FullBackupWritesThreeLinesAndCleansUp) {
  TestModule module(options("arch"));
  back_up(module);
  qv_test::CaptureOutput capture;
  // The argument is the replica flag; FileListingOnlyForABackupThatAsksForIt passes c.replica
  // here.
  ASSERT_TRUE(module.close_backup(false));
  // For a backup that is not autonomous, both the archive line and the snapshot line name N.snap,
  // and the signature line names N.signature.
  EXPECT_EQ(
      "MAIN ARCHIVE FILENAME:/opt/quarvel/var/w/arch.snap\n"
      "MAIN SNAPSHOT FILENAME:/opt/quarvel/var/w/arch.snap\n"
      "MAIN ARCHIVE SIGN FILENAME:/opt/quarvel/var/w/arch.signature\n",
      plain_lines(capture.out.text()));
  EXPECT_NE(std::string::npos,
            capture.out.text().find(
                "Info: The task to make a full backup of resource '" + source_ +
                "' completed successfully"));
  EXPECT_FALSE(fs::exists(module.snapshot_directory_path()));
  struct stat st {};
  ASSERT_EQ(0, ::stat(QV_INSTALL_ROOT "/var/w/arch.snap", &st));
  // The state file is created while the 077 mask holds, so group and others get no permission
  // bits.
  EXPECT_EQ(0600u, st.st_mode & 0777);  // created under the private mask
  // Archiving was not asked for, so make_archiving is not the last call the module makes.
  EXPECT_TRUE(module.calls.empty() || module.calls.back() != "make_archiving");
}

TEST_F(SandboxedCompletion, AutonomousBackupNamesItsStorage) {
  struct Case {
    int type;
    const char* line;
  };
  // cds_type 1, 2 and 3 give three storage names, each followed by "@" and cds_id; type 0 prints
  // no storage line at all.
  const Case kCases[] = {{1, "CLIENT DEFINED STORAGE:local-directory@7\n"},
                         {2, "CLIENT DEFINED STORAGE:s3@7\n"},
                         {3, "CLIENT DEFINED STORAGE:default@7\n"},
                         {0, ""}};
  for (const Case& c : kCases) {
    const std::string name = "auto" + std::to_string(c.type);
    SCOPED_TRACE(name);
    QvModuleOptions o = options(name);
    o.autonomous = true;
    TestModule module(o);
    module.cds_type = c.type;
    module.cds_id = 7;
    back_up(module);
    qv_test::CaptureOutput capture;
    ASSERT_TRUE(module.close_backup(false));
    // Autonomous names end in .qvfd and .qvfd.signature, unlike the .snap and .signature of
    // FullBackupWritesThreeLinesAndCleansUp.
    EXPECT_EQ(std::string(c.line) +
                  "MAIN ARCHIVE FILENAME:/opt/quarvel/var/w/" + name +
                  ".qvfd\nMAIN SNAPSHOT FILENAME:/opt/quarvel/var/w/" + name +
                  ".snap\nMAIN ARCHIVE SIGN FILENAME:/opt/quarvel/var/w/" +
                  name + ".qvfd.signature\n",
              plain_lines(capture.out.text()));
  }
}

TEST_F(SandboxedCompletion, FileListingOnlyForABackupThatAsksForIt) {
  struct Case {
    const char* name;
    bool file_list;
    bool replica;
    bool listed;
  };
  // A replica gets no listing even when file_list is set.
  const Case kCases[] = {{"listed", true, false, true},
                         {"replica", true, true, false},
                         {"not asked", false, false, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestModule module(options(std::string("list-") + (c.replica ? "r" : "") +
                              (c.file_list ? "f" : "")));
    module.file_list = c.file_list;
    back_up(module);
    qv_test::CaptureOutput capture;
    ASSERT_TRUE(module.close_backup(c.replica));
    const std::string lines = plain_lines(capture.out.text());
    if (c.listed)
      EXPECT_NE(std::string::npos,
                lines.find("FILE LISTING START:\nvol/\nvol/file.txt\n"
                           "FILE LISTING END\n"))
          << lines;
    else
      EXPECT_EQ(std::string::npos, lines.find("FILE LISTING")) << lines;
  }
}

TEST_F(SandboxedCompletion, FailedListingKeepsTheWorkFiles) {
  TestModule module(options("listfail"));
  module.file_list = true;
  back_up(module);
  ::setenv("QVFD_LIST_FAIL", "1", 1);
  qv_test::CaptureOutput capture;
  EXPECT_FALSE(module.close_backup(false));
  const std::string out = capture.out.text();
  const std::string log = out + capture.err.text();
  // The main archive line is printed before the listing fails, and no listing lines follow it.
  EXPECT_EQ(0u, plain_lines(out).find("MAIN ARCHIVE FILENAME:"));
  EXPECT_EQ(std::string::npos, out.find("FILE LISTING"));
  EXPECT_NE(std::string::npos,
            log.find("Error: bool QvModuleUniversal::close_backup(const "
                     "bool&): command produced error: /opt/quarvel/bin/qvfd "
                     "-l '/opt/quarvel/var/w/listfail.snap_dir/listfail.meta' "
                     "-v 1"))
      << log;
  EXPECT_NE(std::string::npos, log.find("listing failed (QVFD_LIST_FAIL)"));
  // After a failed listing both the state directory and the state file stay.
  EXPECT_TRUE(fs::exists(module.snapshot_directory_path()));
  EXPECT_TRUE(fs::exists(module.snapshot_filename()));
}

// A full backup, then an incremental one over its unpacked state: the
// reference directory goes with the completion, and archiving is handed to
// the module only when it supports it.
TEST_F(SandboxedCompletion, IncrementalBackupRemovesTheReference) {
  TestModule full(options("full"));
  back_up(full);
  {
    qv_test::CaptureOutput quiet;
    // Completing the full backup writes full.snap and removes full.snap_dir; the incremental cases
    // unpack it again.
    ASSERT_TRUE(full.close_backup(false));
  }
  for (bool supported : {false, true}) {
    SCOPED_TRACE(supported ? "archiving supported" : "archiving unsupported");
    const std::string name = supported ? "inc2" : "inc1";
    QvModuleOptions o = options(name);
    o.backup_type = 2;
    o.archiving = true;
    o.archiving_supported = supported;
    o.autonomous = true;  // keeps the reference state file for the next case
    TestModule inc(o);
    {
      qv_test::CaptureOutput quiet;
      // Unpacking recreates full.snap_dir and records its meta file, which the incremental run
      // uses as its reference.
      ASSERT_EQ(0,
                inc.unpack_snapshot_file(QV_INSTALL_ROOT "/var/w/full.snap"));
    }
    EXPECT_EQ(QV_INSTALL_ROOT "/var/w/full.snap_dir/full.meta",
              inc.options_.unpacked_meta_file);
    back_up(inc);
    qv_test::CaptureOutput capture;
    ASSERT_TRUE(inc.close_backup(false));
    // The completion removes the unpacked reference directory and logs it as obsolete.
    EXPECT_FALSE(fs::exists(QV_INSTALL_ROOT "/var/w/full.snap_dir"));
    EXPECT_NE(
        std::string::npos,
        capture.out.text().find(
            "Info: Remove obsolete file: /opt/quarvel/var/w/full.snap_dir"));
    EXPECT_NE(std::string::npos,
              capture.out.text().find("an incremental backup of resource"));
    // make_archiving is the last call only when the module supports archiving.
    EXPECT_EQ(supported,
              !inc.calls.empty() && inc.calls.back() == "make_archiving");
  }
}

}  // namespace

// A failed pack removed the state file's name whatever stood there by then:
// a file put there while tar ran went in its place.  Only the file tar
// wrote into goes; tar is laid over by one that swaps the file and fails.
TEST_F(SandboxedCompletion, FailedPackRemovesOnlyTheFileItWrote) {
  TestModule module(options("arch"));
  back_up(module);
  const std::string state = QV_INSTALL_ROOT "/var/w/arch.snap";
  const std::string tar = QV_INSTALL_ROOT "/var/failing-tar";
  // The script moves the state file aside, writes a different file at the state path, prints a
  // tar-like error and exits 2.
  write_file(tar,
             "#!/bin/sh\n"
             "mv '" +
                 state + "' '" + state +
                 ".moved'\n"
                 "printf 'user file' > '" +
                 state +
                 "'\n"
                 "echo 'tar: no space left' >&2\n"
                 "exit 2\n");
  ASSERT_EQ(0, ::chmod(tar.c_str(), 0755));
  // The bind mount lays the script over the tar path, so pack_snapshot_file runs it.
  ASSERT_EQ(0,
            std::system(
                ("mount --bind '" + tar + "' " + quarvel::path::kTar).c_str()));
  int result = 0;
  {
    qv_test::CaptureOutput quiet;
    result = module.pack_snapshot_file();
  }
  // Unmounted before the expectations are checked, so a failed one does not leave tar overlaid for
  // later tests.
  ASSERT_EQ(
      0, std::system((std::string("umount ") + quarvel::path::kTar).c_str()));
  EXPECT_NE(0, result);
  // The file put at the state path keeps its content, and the moved file still exists.
  EXPECT_EQ("user file", read_file(state));
  EXPECT_TRUE(fs::exists(state + ".moved"));
}
