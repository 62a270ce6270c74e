// Linked into every unit-test binary: unit tests run on the host as it is, so
// no log record may read or write the installed logger configuration under
// /opt/quarvel, and the saved files' locks live in a folder of the test run's
// own.  (End-to-end tests run the shipped program in the sandbox.)
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/qv_file_lock.h"
#include "common/qv_logger.h"

namespace {
const bool kLoggerConfigOff = [] {
  QvLogStream::read_config_ = false;
  return true;
}();

// Every process of one test binary shares one lock folder, as the programs
// of a host share the installed one.  It goes with the machine's /tmp.
pid_t lock_folder_maker = 0;

const bool kFileLocksOfTheirOwn = [] {
  char made[] = "/tmp/qv-file-locks-XXXXXX";
  if (::mkdtemp(made) == nullptr) return false;
  quarvel::file_locks_folder() = made;
  lock_folder_maker = ::getpid();
  // Removed by the process that made it (not by its forked children).
  std::atexit([] {
    if (::getpid() != lock_folder_maker) return;
    std::error_code ignored;
    std::filesystem::remove_all(quarvel::file_locks_folder(), ignored);
  });
  return true;
}();
}  // namespace
