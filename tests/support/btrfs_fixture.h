// A real BTRFS file system for end-to-end tests: an image file in a fresh
// temporary folder, formatted with mkfs.btrfs, attached to a loop device of
// its own and mounted inside the test's sandbox.  Tears down exactly what it
// made (its mounts, its loop device, its folder), in reverse order, whatever
// the test did.  Things are found by this file system's own uuid and device.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/qv_quoting.h"

namespace qv_test {

class BtrfsFixture {
 public:
  // `label` may hold several words; `size` is the image's, as truncate
  // takes it.  Throws std::runtime_error when a step fails; what was made
  // so far is torn down.
  explicit BtrfsFixture(const std::string& label,
                        const std::string& size = "256M") {
    char tmpl[] = "/tmp/qv-btrfs.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    try {
      const std::string image = dir_ + "/image";
      sh("truncate -s " + size + " " + q(image));
      sh("mkfs.btrfs -q -L " + q(label) + " " + q(image));
      // Probed from the image itself: blkid's cache may still hold the
      // uuid of a file system that an earlier test had on the same loop
      // device number.
      uuid_ = trimmed(sh("blkid -p -s UUID -o value " + q(image)));
      device_ = trimmed(sh("losetup --find --show " + q(image)));
    } catch (...) {
      teardown();
      throw;
    }
  }
  BtrfsFixture(const BtrfsFixture&) = delete;
  BtrfsFixture& operator=(const BtrfsFixture&) = delete;
  ~BtrfsFixture() { teardown(); }

  const std::string& dir() const { return dir_; }
  const std::string& device() const { return device_; }
  const std::string& uuid() const { return uuid_; }

  // Mounts the top level, or with `subvolume` that subvolume, at `where`
  // (made if missing); returns `where`.
  std::string mount(const std::string& where,
                    const std::string& subvolume = "") {
    sh("mkdir -p " + q(where));
    sh("mount " + (subvolume.empty() ? "" : "-o subvol=" + q(subvolume) + " ") +
       q(device_) + " " + q(where));
    mounts_.push_back(where);
    return where;
  }
  // Unmounts one of this fixture's mounts.
  void unmount(const std::string& where) {
    for (auto it = mounts_.begin(); it != mounts_.end(); ++it) {
      if (*it != where) continue;
      sh("umount " + q(where));
      mounts_.erase(it);
      return;
    }
    throw std::runtime_error("not a mount of this fixture: " + where);
  }
  void subvolume(const std::string& path) {
    sh("btrfs -q subvolume create " + q(path));
  }
  void snapshot(const std::string& from, const std::string& to) {
    sh("btrfs -q subvolume snapshot -r " + q(from) + " " + q(to));
  }

  // Runs a shell command; returns its standard output; throws on failure.
  static std::string sh(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed: " + command);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    const int status = ::pclose(pipe);
    if (status != 0) throw std::runtime_error("command failed: " + command);
    return out;
  }
  static std::string q(const std::string& value) {
    return quarvel::shell_quoted(value);
  }

 private:
  static std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  void teardown() noexcept {
    // A process of the test that still works in a mount would keep it busy:
    // detach it lazily then, so the loop device still goes once it is free.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
      std::system(("umount " + q(*it) + " 2>/dev/null || umount -l " + q(*it) +
                   " 2>/dev/null")
                      .c_str());
    mounts_.clear();
    if (!device_.empty())
      std::system(("losetup -d " + q(device_) + " 2>/dev/null").c_str());
    device_.clear();
    if (!dir_.empty()) {
      // Only our own folder, and never through a mount that is still there.
      std::system(("rm -rf --one-file-system " + q(dir_)).c_str());
    }
    dir_.clear();
  }

  std::string dir_;
  std::string device_;
  std::string uuid_;
  std::vector<std::string> mounts_;
};

// A mount a test made (a bind, a tmpfs), detached at the end of its scope,
// before the fixture whose folder holds it goes.  A missing mount point is
// made as a folder; an existing file is bound over as it is.
class Mounted {
 public:
  Mounted(std::string where, const std::string& how)
      : where_(std::move(where)) {
    BtrfsFixture::sh("{ [ -e " + BtrfsFixture::q(where_) + " ] || mkdir -p " +
                     BtrfsFixture::q(where_) + "; } && mount " + how + " " +
                     BtrfsFixture::q(where_));
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  ~Mounted() { ::umount2(where_.c_str(), MNT_DETACH); }

 private:
  std::string where_;
};

}  // namespace qv_test
