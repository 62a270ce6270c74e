// Captures what a piece of code writes to standard output and standard error
// (both the C++ streams and the file descriptors) for exact comparison.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace qv_test {

// Redirects one file descriptor (1 or 2) into a temporary file for its
// lifetime; text() flushes and returns what was written so far.
class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd) {
    flush();
    char tmpl[] = "/tmp/qv-capture.XXXXXX";
    file_fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    saved_fd_ = ::dup(fd_);
    ::dup2(file_fd_, fd_);
  }
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;
  ~CaptureFd() {
    restore();
    ::close(file_fd_);
    ::unlink(path_.c_str());
  }

  std::string text() {
    flush();
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t pos = 0;
    while ((n = ::pread(file_fd_, buf, sizeof buf, pos)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      pos += n;
    }
    return out;
  }

 private:
  static void flush() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
  }
  void restore() {
    if (saved_fd_ < 0) return;
    flush();
    ::dup2(saved_fd_, fd_);
    ::close(saved_fd_);
    saved_fd_ = -1;
  }

  int fd_;
  int file_fd_ = -1;
  int saved_fd_ = -1;
  std::string path_;
};

// Both streams at once.
struct CaptureOutput {
  CaptureFd out{1};
  CaptureFd err{2};
};

}  // namespace qv_test
