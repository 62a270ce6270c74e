// Helpers of the common library's tests, and the guard that keeps their log
// records away from the machine's own logger configuration.
#include "common/test_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/qv_logger.h"

namespace {
// The first record of a process reads and may write
// /opt/quarvel/etc/qv_logger.config; no record made by a test may do that.
const bool kConfigNotRead = (QvLogStream::read_config_ = false, true);

void flush_all() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}
}  // namespace

namespace qv_test {

TempDir::TempDir() {
  char name[] = "/tmp/qv-test.XXXXXX";
  if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

TempDir::~TempDir() {
  boost::system::error_code ignored;
  boost::filesystem::remove_all(path_, ignored);
}

FdCapture::FdCapture(int fd) : fd_(fd) {
  (void)kConfigNotRead;
  char name[] = "/tmp/qv-capture.XXXXXX";
  file_ = ::mkstemp(name);
  if (file_ < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(name);
  flush_all();
  saved_ = ::dup(fd_);
  ::dup2(file_, fd_);
}

FdCapture::~FdCapture() {
  restore();
  if (file_ >= 0) ::close(file_);
}

void FdCapture::restore() {
  if (saved_ < 0) return;
  flush_all();
  ::dup2(saved_, fd_);
  ::close(saved_);
  saved_ = -1;
}

std::string FdCapture::release() {
  restore();
  std::string text;
  char buffer[4096];
  ::lseek(file_, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(file_, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace qv_test
