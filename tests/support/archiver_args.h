// The arguments a test expects the archiving tool to get for a backup, built
// in one place from the parts that differ between the tests, and where the
// stand-in archiving tool records the runs it got.
#pragma once

#include <string>
#include <vector>

#include "common/qv_paths.h"

namespace qv_test {

// Where the stand-in archiver records its runs: per run a line "qvfd run",
// its pid, working folder, umask, each argument after "arg ", then "end".
constexpr char kRuns[] = QV_INSTALL_ROOT "/var/qvfd-runs.log";

// A backup with the default hash, block size and compression: "-a sha2 -2
// -b 16384 -c <name>/qvfd.list -x <keys>[,<excluded>] -z None", then
// `extras`.  `name` is the archive's path without suffix (its work folder
// holds the list file); `excluded` continues the exclusion list after the
// two key files.
inline std::vector<std::string> archiver_args(
    const std::string& name, const std::vector<std::string>& extras,
    const std::string& excluded = "") {
  std::string keys =
      std::string(quarvel::path::kMasterKey) + "," + quarvel::path::kSecretKey;
  if (!excluded.empty()) keys += "," + excluded;
  std::vector<std::string> args = {
      "-a", "sha2", "-2", "-b",  "16384", "-c", name + "/qvfd.list",
      "-x", keys,   "-z", "None"};
  args.insert(args.end(), extras.begin(), extras.end());
  return args;
}

}  // namespace qv_test
