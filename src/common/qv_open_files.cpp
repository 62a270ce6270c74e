// The limit of open files.
#include "common/qv_open_files.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>

namespace quarvel {

namespace {
// RLIM_INFINITY becomes SIZE_MAX, the value callers read as unlimited; any other limit is returned
// as its count.
std::size_t as_count(rlim_t limit) {
  return limit == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(limit);
}
}  // namespace

std::size_t raise_open_files_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return SIZE_MAX;
  // setrlimit is tried only when the soft and hard limits differ. If it fails, the old soft limit
  // is restored, so the value returned is the one in force.
  if (limit.rlim_cur != limit.rlim_max) {
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = soft;
  }
  return as_count(limit.rlim_cur);
}

std::size_t open_files_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return SIZE_MAX;
  return as_count(limit.rlim_cur);
}

// Returns 0 when /proc/self/fd can't be opened. Entries beginning with '.' are "." and "..", not
// descriptors.
std::size_t open_files_in_use() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (const struct dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // The directory's own descriptor was counted too.
  return count > 0 ? count - 1 : 0;
}

bool is_too_many_open_files(int error) {
  return error == EMFILE || error == ENFILE;
}

std::string too_many_open_files_text(int error) {
  // ENFILE means the system's table ran out, so no limit of this process is named. EMFILE, or any
  // other error, names the soft limit, or "unlimited" when it is SIZE_MAX.
  if (error == ENFILE)
    return "too many open files (the system's table of open files is full)";
  const std::size_t limit = open_files_limit();
  return "too many open files (the limit is " +
         (limit == SIZE_MAX ? std::string("unlimited")
                            : std::to_string(limit)) +
         ")";
}

}  // namespace quarvel
