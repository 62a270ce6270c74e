// The saved XML files' tests: a VM template that names its VM, the name as
// every reader reads it, an editor that counts up in it, and an ext4 file
// system of its own.
#pragma once

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_file_lock.h"
#include "common/qv_quoting.h"
#include "opennebula/qv_opennebula_common.h"
#include "opennebula/qv_opennebula_xml_file.h"
#include "support/btrfs_fixture.h"
#include "support/one_stand_ins.h"
#include "support/one_storage_files.h"

namespace qv_test {

// The name the counting editor gives itself in what it logs.
inline constexpr char kPretty[] = "counting editor";

// A VM template with one disk whose NAME is `name`.
inline std::string vm_file_named(const std::string& name) {
  return "<?xml version=\"1.0\"?>\n<TEMPLATE>\n  <DISK><IMAGE>debian-12</IMAGE>"
         "<IMAGE_ID>5</IMAGE_ID><TYPE>FILE</TYPE></DISK>\n  <NAME>" +
         name + "</NAME>\n</TEMPLATE>\n";
}

// The name the file holds, read as every reader reads it; the log of the
// read follows in brackets when there is one.
inline std::string name_in(const std::string& file) {
  std::string name;
  const std::string log = logged([&] {
    EXPECT_EQ(0, qv_opennebula_common::get_VM_name_from_file(file, name));
  });
  return name + (log.empty() ? "" : " [" + log + "]");
}

// For its lifetime, readers and editors of this process and of the children
// it forks wait an hour for a lock instead of 20 s: a test whose verdict is
// that every editor got its turn does not judge by this machine's pace
// (a hang guard of its own ends it).
class LongLockWaits {
 public:
  LongLockWaits() { quarvel::file_lock_wait_seconds() = 3600; }
  ~LongLockWaits() {
    quarvel::file_lock_wait_seconds() = quarvel::kFileLockWaitSeconds;
  }
  LongLockWaits(const LongLockWaits&) = delete;
  LongLockWaits& operator=(const LongLockWaits&) = delete;
};

// Starts `count` processes at once, the i-th running `edit(i)`; the number
// of them that reported success.  A hang guard alone bounds the wait: a
// process still running after four minutes is killed and counted a failure.
inline int run_at_once(int count, const std::function<bool(int)>& edit) {
  int gate[2];
  EXPECT_EQ(0, ::pipe(gate));
  std::vector<pid_t> editors;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char byte = 0;
      const bool opened = ::read(gate[0], &byte, 1) == 0;  // the gate opens
      ::_exit(opened && edit(i) ? 0 : 1);
    }
    EXPECT_GT(pid, 0);
    if (pid > 0) editors.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  int succeeded = 0;
  for (const pid_t pid : editors) {
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < guard) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0) {
      ADD_FAILURE() << "hang guard: process " << pid << " still runs";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++succeeded;
  }
  return succeeded;
}

// One editor of the library: reads NAME as a number and saves it plus one.
inline bool increment_name(const std::string& file) {
  namespace one = qv_opennebula_common;
  one::DocumentFile doc = one::open_document_for_edit(file, kPretty);
  if (!doc) return false;
  xmlNode* name =
      one::xml::first_child(xmlDocGetRootElement(doc.get()), "NAME");
  if (name == nullptr) return false;
  const int value = std::stoi(one::xml::text(doc.get(), name));
  return one::set_text(name, std::to_string(value + 1), kPretty) &&
         one::save_reporting(doc, file, kPretty);
}

// An ext4 file system on a loop device over an image file, made with
// `make_options` (such as "-I 128": inodes too small for a birth time),
// mounted at `dir` with `options` and taken down at the end of the scope.
class Ext4 {
 public:
  explicit Ext4(const std::string& dir, const char* options = nullptr,
                const std::string& make_options = "")
      : image_(dir + ".img"), dir_(dir) {
    run("truncate -s 16M " + quarvel::shell_quoted(image_));
    run("mkfs.ext4 -q -F " + make_options + " " +
        quarvel::shell_quoted(image_));
    loop_ = std::make_unique<LoopDevice>(image_);
    run("mkdir -p " + quarvel::shell_quoted(dir_));
    mounted_ =
        ::mount(loop_->device().c_str(), dir_.c_str(), "ext4", 0, options) == 0;
    EXPECT_TRUE(mounted_) << dir_;
  }
  ~Ext4() {
    if (mounted_) {
      EXPECT_EQ(0, ::umount(dir_.c_str()));
    }
    loop_.reset();
    ::unlink(image_.c_str());
  }
  Ext4(const Ext4&) = delete;
  Ext4& operator=(const Ext4&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string image_;
  std::string dir_;
  std::unique_ptr<LoopDevice> loop_;
  bool mounted_ = false;
};

// A file system of `kind` mounted at `dir` for the scope: "ext4" or
// "ext4 -I 128" (inodes too small for a birth time), "xfs" (each on a loop
// device over an image file beside `dir`), "btrfs" (BtrfsFixture) or
// "tmpfs".  Only what it made is taken down.
class ScratchFileSystem {
 public:
  ScratchFileSystem(const std::string& dir, const std::string& kind)
      : dir_(dir) {
    if (kind == "btrfs") {
      btrfs_ = std::make_unique<BtrfsFixture>("scratch");
      btrfs_->mount(dir);
      mounted_ = true;
    } else if (kind.rfind("ext4", 0) == 0) {
      ext4_ = std::make_unique<Ext4>(dir, nullptr, kind.substr(4));
      mounted_ = ext4_->mounted();
    } else {
      run("mkdir -p " + quarvel::shell_quoted(dir_));
      if (kind == "xfs") {
        image_ = dir + ".img";
        run("truncate -s 320M " + quarvel::shell_quoted(image_));
        run("mkfs.xfs -q -f " + quarvel::shell_quoted(image_));
        loop_ = std::make_unique<LoopDevice>(image_);
        mounted_ = ::mount(loop_->device().c_str(), dir_.c_str(), "xfs", 0,
                           nullptr) == 0;
      } else {
        mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=16m") == 0;
      }
      own_mount_ = mounted_;
    }
    EXPECT_TRUE(mounted_) << kind << " at " << dir_;
  }
  ~ScratchFileSystem() {
    if (own_mount_) {
      EXPECT_EQ(0, ::umount(dir_.c_str()));
    }
    loop_.reset();
    if (!image_.empty()) ::unlink(image_.c_str());
  }
  ScratchFileSystem(const ScratchFileSystem&) = delete;
  ScratchFileSystem& operator=(const ScratchFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  std::string image_;
  std::unique_ptr<LoopDevice> loop_;
  std::unique_ptr<Ext4> ext4_;
  std::unique_ptr<BtrfsFixture> btrfs_;
  bool mounted_ = false;
  bool own_mount_ = false;
};

}  // namespace qv_test
