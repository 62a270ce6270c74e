// Helpers of the common library's tests: a temporary directory, captured
// standard output and error, whole-file reads.
#pragma once

#include <string>

namespace qv_test {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

// Sends a file descriptor (1 or 2) to a temporary file while it lives; the
// C++ and C streams are flushed on the way in and out.
class FdCapture {
 public:
  explicit FdCapture(int fd);
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  ~FdCapture();
  // Ends the capture and returns every byte written meanwhile.
  std::string release();

 private:
  void restore();
  int fd_;
  int saved_ = -1;
  int file_ = -1;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

}  // namespace qv_test
