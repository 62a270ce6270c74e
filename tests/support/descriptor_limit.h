// A process left with an exact number of free file descriptors, to see what
// the code under test does when it runs out of them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace qv_test {

// Leaves this process exactly `spare` free descriptors: the limit of open
// files goes just above the highest descriptor open now, and every free
// number below it is taken by /dev/null.  Nothing gives them back: call it
// in a forked child.
inline void leave_spare_descriptors(int spare) {
  int highest = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir))
      highest = std::max(highest, std::atoi(entry->d_name));
    ::closedir(dir);
  }
  const rlim_t count = static_cast<rlim_t>(highest + 1 + spare);
  const rlimit limit{count, count};
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
    taken.push_back(fd);
  for (int i = 0; i < spare && !taken.empty(); ++i) {
    ::close(taken.back());
    taken.pop_back();
  }
}

}  // namespace qv_test
