// The exit-code table of README.md against the built program: every code the
// program can end with is in the table, and each code that has a case here
// is what the program really ends with on that case.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/qv_module_constants.h"
#include "support/backup_run_fixture.h"
#include "support/btrfs_fixture.h"
#include "support/e2e_support.h"
#include "support/module_processes.h"

namespace {

namespace ec = quarvel::module::exit_code;
using qv_test::BtrfsFixture;
using qv_test::Result;
using qv_test::run_module;

// Every code of the program's exit-code header.
const std::set<unsigned> kAllCodes = {
    ec::kSuccess,           ec::kNoOperation,
    ec::kNotLoaded,         ec::kBackupTypeNotSupported,
    ec::kNoTmpDirectory,    ec::kNoArchiveName,
    ec::kBackupFailed,      ec::kRestoreFailed,
    ec::kLocalRestriction,  ec::kClientDefinedStorageFailed,
    ec::kException,         ec::kWrongOptions,
    ec::kDedupNotSupported, ec::kArchivingNotSupported,
    ec::kTerminated,        ec::kDefect};

// Codes no command line of qv_btrfs can give, and why.
const std::map<unsigned, const char*> kNoCase = {
    {ec::kBackupTypeNotSupported,
     "the BTRFS module supports full, incremental and differential backups, "
     "and the command line accepts no other backup type"},
    {ec::kDedupNotSupported, "the BTRFS module supports deduplication"},
};

// The codes in the first column of the README's exit-code table: the rows
// of the table that follows the "## Exit codes" heading.
std::vector<unsigned> readme_codes() {
  std::istringstream in(qv_test::read_file(QV_SOURCE_DIR "/README.md"));
  std::vector<unsigned> codes;
  std::string line;
  bool in_section = false;
  const std::regex row(R"(^\|\s*(\d+)\s*\|.*\|\s*$)");
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) in_section = line == "## Exit codes";
    std::smatch m;
    if (in_section && std::regex_match(line, m, row))
      codes.push_back(static_cast<unsigned>(std::stoul(m[1])));
  }
  return codes;
}

class ExitCodes : public qv_test::BackupRunTest {
 protected:
  ExitCodes() : BackupRunTest("exit codes") {}

  // A backup of the test's subvolume with the stand-in's environment `env`.
  Result backup(const std::string& name,
                const std::map<std::string, std::string>& env = {}) {
    return run_module(backup_args(name), env);
  }

  // Backup arguments without the option `drop` and its value.
  std::vector<std::string> backup_args_without(const std::string& drop) {
    std::vector<std::string> args = backup_args("partial");
    for (auto it = args.begin(); it != args.end(); ++it) {
      if (*it != drop) continue;
      args.erase(it, it + 2);
      break;
    }
    return args;
  }

  // A backup ended with SIGTERM while the archiver works.
  Result terminated_backup() {
    const std::string mark = qv_test::unique_mark();
    auto module = qv_test::start_module(backup_args("terminated"),
                                        {{"QVFD_SLEEP", "600"}}, mark);
    Result r;
    if (!module->read_until("QVFD PID: ")) return r;
    ::kill(module->pid(), SIGTERM);
    const int status = module->wait();
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    r.out = module->output();
    return r;
  }

  // One command line (or run) per code that has one.
  std::map<unsigned, std::function<Result()>> cases() {
    const std::string missing = fs_.dir() + "/no such subvolume";
    const std::string file = fs_.dir() + "/a file";
    return {
        {ec::kSuccess, [] { return run_module({"-V"}); }},
        {ec::kNoOperation, [] { return run_module({"-h"}); }},
        {ec::kNotLoaded,
         [=] {
           return run_module({"-1", "-b", missing, "-d", work_, "-n", "gone",
                              "-m", "media", "-T", "7"});
         }},
        {ec::kNoTmpDirectory,
         [this] { return run_module(backup_args_without("-d")); }},
        {ec::kNoArchiveName,
         [this] { return run_module(backup_args_without("-n")); }},
        {ec::kBackupFailed,
         [this] {
           return backup("archiver-fails", {{"QVFD_EXIT", "1"}});
         }},
        {ec::kRestoreFailed,
         [] {
           return run_module({"-r", "full1", "-m", "media", "-T", "7"});
         }},
        {ec::kLocalRestriction,
         [this] {
           qv_test::write_file(QV_INSTALL_ROOT
                               "/etc/quarvel_restriction.list.btrfs",
                               data_ + "\n");
           std::vector<std::string> args = backup_args("restricted");
           args.push_back("-j");
           return run_module(args);
         }},
        {ec::kClientDefinedStorageFailed,
         [] {
           return run_module(
               {"--delete_from_client_defined_storage", "not json", "-T", "7"});
         }},
        {ec::kException,
         [=] {
           // The destination lies below a regular file: it can't be made.
           qv_test::write_file(file, "");
           return run_module({"-r", "full1", "-m", "media", "-T", "7", "-d",
                              file + "/restored"});
         }},
        {ec::kWrongOptions, [] { return run_module({"--no-such-option"}); }},
        {ec::kArchivingNotSupported, [] { return run_module({"-a"}); }},
        {ec::kTerminated, [this] { return terminated_backup(); }},
        {ec::kDefect,
         [this] {
           return backup("with-defect", {{"QVFD_EXIT", "100"}});
         }},
    };
  }
};

TEST_F(ExitCodes, ReadmeTableListsEveryCodeOnce) {
  const std::vector<unsigned> listed = readme_codes();
  EXPECT_EQ(kAllCodes, std::set<unsigned>(listed.begin(), listed.end()));
  EXPECT_EQ(kAllCodes.size(), listed.size()) << "a code is listed twice";
}

TEST_F(ExitCodes, ProgramEndsWithEachCodeOfTheReadmeTable) {
  qv_test::install_logger_config();
  auto runs = cases();
  for (unsigned code : readme_codes()) {
    SCOPED_TRACE("exit code " + std::to_string(code));
    const auto no_case = kNoCase.find(code);
    const auto run = runs.find(code);
    if (no_case != kNoCase.end()) {
      EXPECT_EQ(runs.end(), run) << "listed as without a case";
      std::cout << "exit code " << code << ": no case: " << no_case->second
                << std::endl;
      continue;
    }
    ASSERT_NE(runs.end(), run) << "no case and no reason for it";
    const Result r = run->second();
    EXPECT_EQ(static_cast<int>(code), r.exit_code) << r.out << r.err;
  }
}

}  // namespace
