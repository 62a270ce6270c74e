// The host of the operating-system snapshot tests: real ext4 and xfs file
// systems on loop devices of their own, and the LVM and dattobd stand-ins
// laid over their tool paths (tests/stand-ins/os-snapshot) inside the test's
// sandbox.  Tears down exactly what it made.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_quoting.h"
#include "support/files.h"
#include "support/test_module.h"

namespace qv_test {

inline std::string q(const std::string& value) {
  return quarvel::shell_quoted(value);
}

// Runs a shell command; its standard output; throws when it fails.
inline std::string sh(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The lines of /proc/mounts whose mount directory starts with `prefix`
// (compared in the escaped spelling the kernel writes).
inline std::vector<std::string> mounts_under(const std::string& prefix) {
  std::vector<std::string> lines;
  std::ifstream mounts("/proc/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    const std::size_t blank = line.find(' ');
    if (line.compare(blank + 1, prefix.size(), prefix) == 0)
      lines.push_back(line);
  }
  return lines;
}

// A file system of `type` in an image file under `dir`, on a loop device of
// its own, mounted at `where` (made when missing; not mounted when empty).
class LoopFs {
 public:
  LoopFs(const std::string& dir, const std::string& name,
         const std::string& type, const std::string& where) {
    image_ = dir + "/" + name + ".img";
    sh("truncate -s " + std::string(type == "xfs" ? "320M" : "64M") + " " +
       q(image_));
    sh("mkfs." + type + (type == "xfs" ? " -f" : " -F") + " -q " + q(image_) +
       " 2>&1");
    device_ = sh("losetup --find --show " + q(image_));
    if (!where.empty()) mount(device_, where);
  }
  LoopFs(const LoopFs&) = delete;
  LoopFs& operator=(const LoopFs&) = delete;
  ~LoopFs() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
      std::system(("umount " + q(*it) + " 2>/dev/null || umount -l " + q(*it) +
                   " 2>/dev/null")
                      .c_str());
    std::system(("losetup -d " + q(device_) + " 2>/dev/null").c_str());
  }
  // Mounts `node` (this file system's device or another node of it) at
  // `where`; unmounted again at the end.
  void mount(const std::string& node, const std::string& where) {
    sh("mkdir -p " + q(where) + " && mount " + q(node) + " " + q(where));
    mounts_.push_back(where);
  }
  const std::string& device() const { return device_; }
  const std::string& where() const { return mounts_.front(); }
  // "major minor" of the loop device, for mknod.
  std::string major_minor() const {
    return sh("stat -c '%t %T' " + q(device_) +
              " | awk '{printf \"%d %d\", strtonum(\"0x\"$1), "
              "strtonum(\"0x\"$2)}'");
  }

 private:
  std::string image_;
  std::string device_;
  std::vector<std::string> mounts_;
};

// The log records written while it lives (both streams of the C++ library,
// where the log destinations write).  Test failures, which go to the C
// standard output, stay visible.
class LogCapture {
 public:
  LogCapture()
      : out_(std::cout.rdbuf(buffer_.rdbuf())),
        err_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    std::cout.rdbuf(out_);
    std::cerr.rdbuf(err_);
  }
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* out_;
  std::streambuf* err_;
};

// The sandboxed host: stand-ins laid over, a scratch folder, the module.
class SnapshotHost : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* sandbox = std::getenv("QV_IN_SANDBOX");
    ASSERT_TRUE(sandbox && std::string(sandbox) == "1")
        << "run through scripts/sandbox.sh";
    scratch_ = std::make_unique<TempDir>("/tmp", "qv-oss-%%%%-%%%%");
    state_ = *scratch_ / "state";
    ASSERT_NO_THROW(sh(std::string("bash ") + QV_SOURCE_DIR +
                       "/tests/stand-ins/os-snapshot/lay-over.sh " +
                       q(state_)));
    laid_over_ = true;
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", (state_ + "/bin:" + saved_path_).c_str(), 1);
    ::setenv("QV_STANDIN_STATE", state_.c_str(), 1);
    options_.tmp_operation_directory = *scratch_ / "work";
    options_.task_id = "42";
    sh("mkdir -p " + q(options_.tmp_operation_directory));
  }
  void TearDown() override {
    module_.reset();
    filesystems_.clear();
    if (laid_over_) {
      // Whatever a failed case left mounted in the scratch folder.
      for (int i = 0; i < 5 && !mounts_under(scratch_->path()).empty(); ++i)
        std::system(("for m in $(awk '{print $2}' /proc/mounts | grep ^" +
                     q(scratch_->path()) +
                     " | sort -r); do umount -l \"$m\"; done 2>/dev/null")
                        .c_str());
      std::system((std::string("bash ") + QV_SOURCE_DIR +
                   "/tests/stand-ins/os-snapshot/lay-over.sh --undo " +
                   q(state_))
                      .c_str());
      ::setenv("PATH", saved_path_.c_str(), 1);
    }
    scratch_.reset();
  }

  TestModule& module() {
    if (!module_) {
      module_ = std::make_unique<TestModule>(options_);
      module_->use_os_snapshot = true;
      module_->os_snapshot_type = "dattobd";
    }
    return *module_;
  }
  LoopFs& make_fs(const std::string& name, const std::string& type,
                  const std::string& where) {
    filesystems_.push_back(
        std::make_unique<LoopFs>(scratch_->path(), name, type, where));
    return *filesystems_.back();
  }
  // A device-mapper node /dev/mapper/<name> of `fs`'s loop device (the
  // stand-in device-mapper has only the nodes a test makes).
  std::string mapper_node(const LoopFs& fs, const std::string& name) {
    const std::string node = "/dev/mapper/" + name;
    sh("mknod " + q(node) + " b " + fs.major_minor());
    return node;
  }
  // lsblk answers for the next calls, as a recorded JSON text.
  // `flags` is "bJ" or "bfJ", with "@" + a device's file name for that
  // device alone.
  void record_lsblk(const std::string& flags, const std::string& json,
                    int code = 0) {
    write_file(state_ + "/lsblk/" + flags, json);
    write_file(state_ + "/lsblk/" + flags + ".rc", std::to_string(code));
  }
  void fail(const std::string& what) {
    write_file(state_ + "/fail/" + what, "");
  }
  // The kernel module is loaded; with no snapshot yet its status text lists
  // no device.
  void load_dattobd() {
    write_file(state_ + "/dattobd-loaded", "");
    if (!exists(state_ + "/datto-info"))
      write_file(state_ + "/datto-info",
                 "{\"version\":\"0.10.16\",\"devices\":[]}\n");
  }
  // The stand-ins' calls of `tool`, one line each: "tool [arg] [arg]...".
  std::vector<std::string> calls(const std::string& tool) {
    std::vector<std::string> lines;
    std::ifstream in(state_ + "/calls.log");
    std::string line;
    while (std::getline(in, line))
      if (line.compare(0, tool.size() + 1, tool + " ") == 0 || line == tool)
        lines.push_back(line);
    return lines;
  }
  // What a snapshot leaves on the host: snapshot nodes, loop devices beyond
  // those the case started with, mounts in the scratch folder other than
  // the test's own file systems.  Empty when nothing is left.  A loop device
  // detached while udev still probes it goes only when the probe closes it,
  // a moment later on a busy machine: what is there is looked at again for
  // up to five seconds before it counts as left over.
  std::string leftovers() {
    std::string found;
    for (int look = 0; look < 100; ++look) {
      found = leftovers_now();
      if (found.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return found;
  }
  std::string leftovers_now() {
    std::string found;
    found += sh("ls /dev/mapper | grep -- --qv--snap-- || true");
    found += sh("ls /dev | grep '^datto' || true");
    // Read-only loop devices (the stand-ins' snapshots) that still read
    // this case's images.
    found += sh("[ -e " + q(state_ + "/loops") +
                " ] && for l in $(cut -d' ' -f1 " + q(state_ + "/loops") +
                "); do losetup -nO RO,BACK-FILE $l "
                "2>/dev/null | grep -E '^ *1 ' | grep -F " +
                q(scratch_->path()) + "; done; true");
    for (const std::string& line :
         mounts_under(options_.tmp_operation_directory))
      found += " mount: " + line;
    return found;
  }

  std::unique_ptr<TempDir> scratch_;
  std::string state_;
  bool laid_over_ = false;
  std::string saved_path_;
  QvModuleOptions options_;
  std::unique_ptr<TestModule> module_;
  std::vector<std::unique_ptr<LoopFs>> filesystems_;
};

}  // namespace qv_test
