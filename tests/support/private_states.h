// The private folders in which runs unpack a client's state file (restore,
// replica application, the client-defined-storage operations), as a test
// sees them after the runs.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/qv_paths.h"

namespace qv_test {

// The names in the folder of private folders, sorted; empty when there is
// none (or no such folder).
inline std::vector<std::string> private_state_folders() {
  std::vector<std::string> names;
  DIR* dir = ::opendir(quarvel::path::kPrivateStatesDirectory);
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qv_test
