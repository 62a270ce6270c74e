// A child process that takes something (a lock, an open file) and holds it
// until the test lets it go: what another process, another user's or a
// run's, holds while the program runs.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace qv_test {

class HoldingChild {
 public:
  // Forks; the child runs `take` and then holds what it took until this
  // object goes.  The child ends without destructors, so files it made
  // stay and its locks go with the process.
  explicit HoldingChild(const std::function<bool()>& take) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const char ok = take() ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char ok = 'n';
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    took_ = ok == 'y';
  }
  ~HoldingChild() {
    ::close(release_fd_);
    ::waitpid(pid_, nullptr, 0);
  }
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;

  // True when `take` returned true in the child.
  bool locked() const { return took_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool took_ = false;
};

}  // namespace qv_test
