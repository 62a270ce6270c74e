// Real files for the image and template tests: outside programs' answers
// (md5sum, xmllint's XPath, qemu-img), a small tmpfs that can be filled to
// the last byte, and a loop device over an image file.
#pragma once

#include <sys/mount.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"

namespace qv_test {

// What `cmd` prints on standard output; a failed command fails the test.
inline std::string output_of(const std::string& cmd) {
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << cmd;
    return out;
  }
  std::array<char, 4096> buffer{};
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    out.append(buffer.data(), got);
  }
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
  return out;
}

// xmllint's answer to an XPath expression (written with double quotes only)
// over `file`.
inline std::string xpath(const std::string& file, const std::string& expr) {
  std::string out =
      output_of("xmllint --xpath '" + expr + "' '" + file + "' 2>&1");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The first column of md5sum's answer for `path`.
inline std::string md5sum(const std::string& path) {
  return output_of("md5sum '" + path + "' | cut -d' ' -f1 | tr -d '\\n'");
}

// A tmpfs of its own below the test's directory, for saves that meet a full
// disk.  Unmounted at the end of the scope.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& dir) : dir_(dir) {
    boost::filesystem::create_directories(dir_);
    mounted_ =
        ::mount("qv-one-small", dir_.c_str(), "tmpfs", 0, "size=64k") == 0;
    EXPECT_TRUE(mounted_) << dir_;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  // Takes every free byte of the file system.
  void fill() {
    output_of("cat /dev/zero > '" + dir_ + "/filler' 2>/dev/null; true");
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// A loop device over `file`, detached at the end of the scope.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& file) {
    device_ = output_of("losetup -f --show '" + file + "'");
    while (!device_.empty() && device_.back() == '\n') device_.pop_back();
  }
  ~LoopDevice() {
    if (!device_.empty() &&
        std::system(("losetup -d '" + device_ + "'").c_str()) != 0) {
      ADD_FAILURE() << "cannot detach " << device_;
    }
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

}  // namespace qv_test
