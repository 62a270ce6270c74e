// Operating-system snapshots through the LVM and dattobd stand-ins on real
// ext4 and xfs loop devices: the create -> mount -> unmount -> remove cycle
// of the single and the several-snapshot forms, every failure path with
// what it leaves on the host, and the mount directories that must never be
// touched.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_paths.h"
#include "module/module_os_snapshot.h"
#include "support/os_snapshot_host.h"

using qv_test::TestModule;

namespace {

using qv_test::exists;
using qv_test::LogCapture;
using qv_test::q;
using qv_test::sh;

constexpr std::uint64_t k64M = 64ull << 20;
constexpr std::uint64_t k320M = 320ull << 20;

class OsSnapshot : public qv_test::SnapshotHost {
 protected:
  // A logical volume `name` of `type`, mounted at `where` through its
  // device-mapper node; lsblk answers for it from a recording.
  qv_test::LoopFs& lvm_volume(const std::string& name, const std::string& type,
                              const std::string& where) {
    qv_test::LoopFs& fs = make_fs(name, type, "");
    const std::string node = mapper_node(fs, name);
    fs.mount(node, where);
    record_lsblk("bJ@" + name,
                 R"({"blockdevices":[{"name":")" + name + R"(","size":)" +
                     std::to_string(type == "xfs" ? k320M : k64M) +
                     R"(,"ro":false,"type":"lvm"}]})");
    record_lsblk("bfJ@" + name, R"({"blockdevices":[{"fstype":")" + type +
                                    R"(","fsavail":1024,"mountpoints":[]}]})");
    return fs;
  }
  // A file of the user's on `where`, to be found in the snapshot.
  // Frozen once, so the journal is written home and a snapshot mounted
  // with "norecovery" sees the file.
  void put_data(const std::string& where) {
    qv_test::write_file(where + "/data.txt", "user data at " + where);
    sh("fsfreeze -f " + q(where) + " && fsfreeze -u " + q(where));
  }
  std::string mount_line(const std::string& dir) {
    const auto lines = qv_test::mounts_under(dir);
    return lines.empty() ? "" : lines.back();
  }
  std::string dir_of_task() {
    return options_.tmp_operation_directory + "/" + options_.task_id;
  }
  // One case's volume at `where` with the user's data on it: the logical
  // volume vg0-data for "lvm", a loop file system otherwise (with dattobd
  // loaded when `load`).
  void case_volume(const std::string& provider, const std::string& where,
                   bool load = true) {
    sh("rm -f " + q(state_ + "/dattobd-loaded"));
    if (provider == "lvm") {
      lvm_volume("vg0-data", "ext4", where);
    } else {
      make_fs("d" + options_.task_id, "ext4", where);
      if (load) load_dattobd();
    }
    put_data(where);
    options_.resource = where;
    module().os_snapshot_type = provider;
  }
  // The single or the several form, mounted.
  bool create(bool several, const std::string& where, std::string& device,
              std::string& mount_dir, std::string& mountpoint) {
    return several ? module().create_OS_snapshot_multiple(where, device, true,
                                                          mount_dir, mountpoint)
                   : module().create_OS_snapshot(device, true, mount_dir,
                                                 mountpoint);
  }
  // What one case made goes before the next.
  void end_case() {
    module_.reset();
    filesystems_.clear();
    sh("rm -f /dev/mapper/vg0-data");
  }
  // A script of the scripts folder that exits with 1: fails.sh.
  void write_failing_script() {
    qv_test::write_file(QV_INSTALL_ROOT "/scripts/fails.sh",
                        "#!/bin/sh\nexit 1\n");
    sh("chmod +x " QV_INSTALL_ROOT "/scripts/fails.sh");
  }
  // The user's own tmpfs with a file, mounted at `where`.
  void users_tmpfs(const std::string& where) {
    sh("mkdir -p " + q(where) + " && mount -t tmpfs users-tmpfs " + q(where));
    qv_test::write_file(where + "/mine.txt", "the user's file");
  }
  bool users_tmpfs_intact(const std::string& where) {
    const std::string line = mount_line(where);
    return line.compare(0, 12, "users-tmpfs ") == 0 &&
           line.find(" " + where + " ") != std::string::npos &&
           qv_test::read_file(where + "/mine.txt") == "the user's file";
  }
  // Every entry below `dir`, one per line, sorted.
  std::string tree(const std::string& dir) {
    return sh("cd " + q(dir) + " && find . | sort");
  }
};

TEST_F(OsSnapshot, LvmSingleCycle) {
  struct Case {
    const char* type;
    const char* task;
    const char* node;  // the device-mapper name of the snapshot
    std::uint64_t size;
  };
  const Case kCases[] = {
      {"ext4", "42", "vg0-data--qv--snap--42", 6710784},
      // device-mapper doubles a "-" of the volume name in its node name.
      {"ext4", "job-7", "vg0-data--qv--snap--job--7", 6710784},
      {"xfs", "42", "vg0-data--qv--snap--42", 33554432},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.task);
    options_.task_id = c.task;
    const std::string where =
        *scratch_ / (std::string("lv ") + c.type + c.task);
    lvm_volume("vg0-data", c.type, where);
    put_data(where);
    options_.resource = where + "/data.txt";
    module().os_snapshot_type = "lvm";
    sh("rm -f " + q(state_ + "/calls.log"));

    std::string device, mount_dir, mountpoint;
    LogCapture log;
    ASSERT_TRUE(
        module().create_OS_snapshot(device, true, mount_dir, mountpoint))
        << log.text();
    const std::string path = std::string("/dev/mapper/") + c.node;
    EXPECT_EQ(path, device);
    EXPECT_EQ(dir_of_task(), mount_dir);
    EXPECT_EQ(where, mountpoint);
    EXPECT_FALSE(module().defect);
    EXPECT_EQ(
        (std::vector<std::string>{"lvcreate [--size=" + std::to_string(c.size) +
                                  "B] [--snapshot] [--name] [" + path +
                                  "] [/dev/mapper/vg0-data]"}),
        calls("lvcreate"));
    EXPECT_EQ("user data at " + where,
              qv_test::read_file(mount_dir + "/data.txt"));
    const std::string line = mount_line(mount_dir);
    EXPECT_NE(std::string::npos, line.find(" ro,")) << line;
    EXPECT_NE(std::string::npos, line.find("norecovery")) << line;
    // Without "nouuid" the kernel refuses a second xfs with the same uuid.
    if (std::string(c.type) == "xfs") {
      EXPECT_NE(std::string::npos, line.find("nouuid")) << line;
    }

    EXPECT_TRUE(module().remove_OS_snapshot()) << log.text();
    EXPECT_EQ((std::vector<std::string>{"lvremove [-y] [" + path + "]"}),
              calls("lvremove"));
    EXPECT_FALSE(exists(mount_dir));
    EXPECT_EQ("", leftovers());
    EXPECT_EQ("user data at " + where, qv_test::read_file(where + "/data.txt"));
    module_.reset();
    filesystems_.clear();
    sh("rm -f /dev/mapper/vg0-data");
  }
}

TEST_F(OsSnapshot, DattobdSingleCycleOnMountWithBlank) {
  struct Case {
    const char* type;
    const char* cache;
  };
  const Case kCases[] = {{"ext4", "6"}, {"xfs", "32"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type);
    const std::string where = *scratch_ / (std::string("the data ") + c.type);
    qv_test::LoopFs& fs = make_fs(c.type, c.type, where);
    if (std::string(c.type) == "xfs") {
      // lsblk here knows no file-system types: a recording tells of xfs.
      record_lsblk("bJ", R"({"blockdevices":[{"name":"x","size":)" +
                             std::to_string(k320M) + R"(,"type":"loop"}]})");
      record_lsblk("bfJ", R"({"blockdevices":[{"fstype":"xfs"}]})");
    }
    put_data(where);
    load_dattobd();
    options_.resource = where + "/data.txt";
    sh("rm -f " + q(state_ + "/calls.log"));

    std::string device, mount_dir, mountpoint;
    LogCapture log;
    ASSERT_TRUE(
        module().create_OS_snapshot(device, true, mount_dir, mountpoint))
        << log.text();
    EXPECT_EQ("/dev/datto0", device);
    const std::string cow = where + "/.quarvel_dattobd_42";
    EXPECT_EQ((std::vector<std::string>{"dbdctl [setup-snapshot] [-f] [" +
                                        std::string(c.cache) + "] [" +
                                        fs.device() + "] [" + cow + "] [0]"}),
              calls("dbdctl"));
    EXPECT_TRUE(exists(cow));
    EXPECT_EQ("user data at " + where,
              qv_test::read_file(mount_dir + "/data.txt"));
    const std::string line = mount_line(mount_dir);
    EXPECT_EQ(std::string(c.type) == "xfs",
              line.find("nouuid") != std::string::npos)
        << line;

    EXPECT_TRUE(module().remove_OS_snapshot()) << log.text();
    EXPECT_EQ("dbdctl [destroy] [0]", calls("dbdctl").back());
    EXPECT_FALSE(exists(cow));
    EXPECT_FALSE(exists(mount_dir));
    EXPECT_EQ("", leftovers());
    module_.reset();
    filesystems_.clear();
    sh("rm -f " + q(state_) + "/lsblk/*");
  }
}

TEST_F(OsSnapshot, SeveralSnapshotsCycle) {
  for (const std::string provider : {"dattobd", "lvm"}) {
    SCOPED_TRACE(provider);
    const std::string a = *scratch_ / (provider + " a");
    const std::string b = *scratch_ / (provider + " b");
    if (provider == "lvm") {
      lvm_volume("vg0-a", "ext4", a);
      lvm_volume("vg0-b", "ext4", b);
    } else {
      make_fs("a", "ext4", a);
      make_fs("b", "ext4", b);
      load_dattobd();
    }
    put_data(a);
    put_data(b);
    module().os_snapshot_type = provider;

    std::string device_a, dir_a, mountpoint_a;
    std::string device_b, dir_b = *scratch_ / "snap of b", mountpoint_b;
    LogCapture log;
    ASSERT_TRUE(module().create_OS_snapshot_multiple(a + "/data.txt", device_a,
                                                     true, dir_a, mountpoint_a))
        << log.text();
    ASSERT_TRUE(module().create_OS_snapshot_multiple(b, device_b, true, dir_b,
                                                     mountpoint_b))
        << log.text();
    EXPECT_EQ(dir_of_task(), dir_a);
    EXPECT_EQ(a, mountpoint_a);
    EXPECT_EQ(b, mountpoint_b);
    if (provider == "dattobd") {
      EXPECT_EQ("/dev/datto0", device_a);
      EXPECT_EQ("/dev/datto1", device_b);
    } else {
      EXPECT_EQ("/dev/mapper/vg0-b--qv--snap--42", device_b);
    }
    ASSERT_EQ(2u, module().os_snapshots.size());
    EXPECT_EQ(dir_b, module().os_snapshots[1].mount_dir);
    EXPECT_EQ("user data at " + a, qv_test::read_file(dir_a + "/data.txt"));
    EXPECT_EQ("user data at " + b, qv_test::read_file(dir_b + "/data.txt"));

    EXPECT_TRUE(module().remove_all_OS_snapshots()) << log.text();
    EXPECT_FALSE(exists(dir_a));
    EXPECT_FALSE(exists(dir_b));
    EXPECT_EQ("", leftovers());
    // A second removal finds nothing left to do.
    EXPECT_TRUE(module().remove_all_OS_snapshots()) << log.text();
    module_.reset();
    filesystems_.clear();
    sh("rm -f /dev/mapper/vg0-a /dev/mapper/vg0-b");
  }
}

// Each failure of a creation: what the call answers, what the log says and
// that the host is clean once the module removed what it holds.
TEST_F(OsSnapshot, FailurePathsLeaveNothingBehind) {
  struct Case {
    const char* title;
    const char* provider;
    bool multiple;
    std::vector<std::string> fail;  // stand-in failures
    const char* script;             // "before", "after" or ""
    bool block_mount_dir;           // the mount directory cannot be made
    const char* log;                // must be in the log
    const char* not_in_log;
    bool held;  // the snapshot is still on the host after the failure
  };
  const std::vector<Case> kCases = {
      {"before script fails",
       "dattobd",
       false,
       {},
       "before",
       false,
       "Script returns code is not NULL",
       "setup-snapshot",
       false},
      {"after script fails",
       "dattobd",
       false,
       {},
       "after",
       false,
       "Script returns code is not NULL",
       "",
       true},
      {"after script fails, several",
       "dattobd",
       true,
       {},
       "after",
       false,
       "Script returns code is not NULL",
       "",
       true},
      {"mount directory cannot be made",
       "dattobd",
       false,
       {},
       "",
       true,
       ": Create directory failed: ",
       "",
       true},
      {"mount directory exists, several",
       "lvm",
       true,
       {},
       "",
       true,
       ": Create directory failed: ",
       "",
       true},
      {"setup-snapshot fails",
       "dattobd",
       true,
       {"dbdctl-setup"},
       "",
       false,
       "error: setup failed",
       "",
       false},
      {"lvcreate fails",
       "lvm",
       false,
       {"lvcreate"},
       "",
       false,
       "LVM snapshot wasn't created",
       "",
       false},
      {"snapshot unreadable, removed",
       "lvm",
       true,
       {"lvcreate-dead-node"},
       "",
       false,
       "LVM snapshot has been deleted",
       "",
       false},
      {"snapshot unreadable, lvremove fails",
       "lvm",
       false,
       {"lvcreate-dead-node", "lvremove"},
       "",
       false,
       "LVM snapshot is left on the host",
       "LVM snapshot has been deleted",
       true},
      {"snapshot unreadable, lvremove fails, several",
       "lvm",
       true,
       {"lvcreate-dead-node", "lvremove"},
       "",
       false,
       "LVM snapshot is left on the host",
       "LVM snapshot has been deleted",
       true},
  };
  write_failing_script();
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    options_.task_id = "t" + std::to_string(++n);
    const std::string where = *scratch_ / ("vol " + options_.task_id);
    if (std::string(c.provider) == "lvm") {
      lvm_volume("vg0-data", "ext4", where);
    } else {
      make_fs("d" + options_.task_id, "ext4", where);
      load_dattobd();
    }
    put_data(where);
    options_.resource = where;
    for (const std::string& f : c.fail) fail(f);
    module().os_snapshot_type = c.provider;
    if (std::string(c.script) == "before")
      module().script_before_snapshot_ = QV_INSTALL_ROOT "/scripts/fails.sh";
    if (std::string(c.script) == "after")
      module().script_after_snapshot_ = QV_INSTALL_ROOT "/scripts/fails.sh";
    std::string mount_dir = c.multiple ? *scratch_ / "mine" : "";
    if (c.block_mount_dir) {
      // The user's own folder (several) or a file in the way (single).
      if (c.multiple) {
        sh("mkdir -p " + q(mount_dir));
        qv_test::write_file(mount_dir + "/keep.txt", "keep");
      } else {
        qv_test::write_file(dir_of_task(), "a file in the way");
      }
    }

    std::string device, mountpoint;
    LogCapture log;
    const bool made =
        c.multiple
            ? module().create_OS_snapshot_multiple(where, device, true,
                                                   mount_dir, mountpoint)
            : module().create_OS_snapshot(device, true, mount_dir, mountpoint);
    EXPECT_FALSE(made);
    EXPECT_TRUE(module().defect);
    std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find(c.log)) << text;
    // What the module still holds stands there at once; only what goes
    // away (a loop device udev still probes) needs the repeated look.
    const std::string left = c.held ? leftovers_now() : leftovers();
    EXPECT_EQ(c.held, !left.empty()) << left;
    if (*c.not_in_log) {
      EXPECT_EQ(std::string::npos, text.find(c.not_in_log)) << text;
    }

    // The module still holds what is on the host, so its removal clears it.
    sh("rm -f " + q(state_) + "/fail/*");
    EXPECT_TRUE(module().remove_all_OS_snapshots()) << log.text();
    EXPECT_EQ("", leftovers());
    EXPECT_EQ("user data at " + where, qv_test::read_file(where + "/data.txt"));
    if (c.block_mount_dir && c.multiple) {
      EXPECT_EQ("keep", qv_test::read_file(mount_dir + "/keep.txt"));
    }
    module_.reset();
    filesystems_.clear();
    sh("rm -rf " + q(dir_of_task()) + " " + q(*scratch_ / "mine") +
       "; rm -f /dev/mapper/vg0-data");
  }
}

TEST_F(OsSnapshot, DattobdLeavesSnapshotsThatAreNotItsOwn) {
  const std::string a = *scratch_ / "a";
  const std::string b = *scratch_ / "b";
  qv_test::LoopFs& fs_a = make_fs("a", "ext4", a);
  qv_test::LoopFs& fs_b = make_fs("b", "ext4", b);
  load_dattobd();
  // Someone else's snapshot of the resource's device.
  sh("dbdctl setup-snapshot -f 1 " + q(fs_a.device()) + " " + q(a + "/.cow") +
     " 5");
  options_.resource = a;
  std::string device, mount_dir, mountpoint;
  {
    LogCapture log;
    EXPECT_FALSE(
        module().create_OS_snapshot(device, false, mount_dir, mountpoint));
    EXPECT_NE(std::string::npos,
              log.text().find("The snapshot exists: /dev/datto5"));
    EXPECT_TRUE(module().remove_OS_snapshot());
  }
  EXPECT_TRUE(exists("/dev/datto5"));

  // A snapshot of an explicit device is removed by that device, whatever
  // the resource's mount point shows.
  device = fs_b.device();
  mountpoint = b;
  module_.reset();
  {
    LogCapture log;
    ASSERT_TRUE(
        module().create_OS_snapshot(device, false, mount_dir, mountpoint))
        << log.text();
    EXPECT_EQ("/dev/datto6", device);
    // A status text that cannot be read is a failed removal: the snapshot
    // and the module's hold on it stay.
    qv_test::write_file(state_ + "/datto-info-override", "{");
    EXPECT_FALSE(module().remove_OS_snapshot());
    EXPECT_TRUE(exists("/dev/datto6"));
    sh("rm " + q(state_ + "/datto-info-override"));
    EXPECT_TRUE(module().remove_OS_snapshot()) << log.text();
  }
  EXPECT_FALSE(exists("/dev/datto6"));
  EXPECT_TRUE(exists("/dev/datto5"));
  EXPECT_EQ((std::vector<std::string>{"dbdctl [destroy] [6]"}),
            std::vector<std::string>{calls("dbdctl").back()});
  sh("dbdctl destroy 5");
  EXPECT_EQ("", leftovers());
}

TEST_F(OsSnapshot, MountDirectoriesThatAreNeverUsed) {
  struct Case {
    const char* title;
    std::string tmp_dir;
    std::string task;
  };
  const std::vector<Case> kCases = {
      {"no temporary directory, no task", "", ""},
      {"no temporary directory", "", "42"},
      {"no task", "/tmp", ""},
      {"task climbs out", "/tmp", ".."},
      {"task is a path", "/tmp", "../etc"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    QvModuleOptions options;
    options.tmp_operation_directory = c.tmp_dir;
    options.task_id = c.task;
    TestModule module(options);
    std::string dir = "unchanged";
    LogCapture log;
    // It mounted nothing, so there is nothing of its own to unmount.
    EXPECT_TRUE(module.umount_OS_snapshot());
    EXPECT_FALSE(module.mount_OS_snapshot("/dev/null", dir, "-o ro"));
    std::string several;
    EXPECT_FALSE(
        module.mount_OS_snapshot_multiple("/dev/null", several, "-o ro"));
  }
  for (const std::string dir : {"", "/", "//", "/tmp/..", "/./"}) {
    SCOPED_TRACE(dir);
    std::string mount_dir = dir;
    LogCapture log;
    EXPECT_TRUE(module().umount_OS_snapshot_multiple(dir));
    if (!dir.empty()) {
      EXPECT_FALSE(
          module().mount_OS_snapshot_multiple("/dev/null", mount_dir, "-o ro"));
    }
  }
  EXPECT_TRUE(exists("/tmp/."));
}

TEST_F(OsSnapshot, UnmountKeepsTheUsersFolderAndOtherMounts) {
  const std::string where = *scratch_ / "data";
  make_fs("data", "ext4", where);
  put_data(where);
  load_dattobd();
  options_.resource = where;
  // The mount directory is the user's, with something in it.
  sh("mkdir -p " + q(dir_of_task()));
  qv_test::write_file(dir_of_task() + "/keep.txt", "keep");
  std::string device, mount_dir, mountpoint;
  LogCapture log;
  ASSERT_TRUE(module().create_OS_snapshot(device, true, mount_dir, mountpoint))
      << log.text();
  EXPECT_EQ("user data at " + where,
            qv_test::read_file(mount_dir + "/data.txt"));
  // The snapshot is mounted a second time elsewhere: that mount is not the
  // unmount's business.
  const std::string other = *scratch_ / "other";
  sh("mkdir -p " + q(other) + " && mount -o ro " + q(device) + " " + q(other));
  EXPECT_TRUE(module().umount_OS_snapshot()) << log.text();
  EXPECT_EQ("keep", qv_test::read_file(dir_of_task() + "/keep.txt"));
  EXPECT_NE("", mount_line(other));
  EXPECT_EQ("", mount_line(dir_of_task()));
  sh("umount " + q(other));
  EXPECT_TRUE(module().remove_OS_snapshot()) << log.text();
  EXPECT_EQ("keep", qv_test::read_file(dir_of_task() + "/keep.txt"));
  EXPECT_EQ("", leftovers());
}

TEST_F(OsSnapshot, DattobdCacheOfHalfAGibibyte) {
  const std::string where = *scratch_ / "data";
  qv_test::LoopFs& fs = make_fs("data", "ext4", where);
  load_dattobd();
  quarvel::module::SnapshotDattobd dattobd;
  std::string device;
  LogCapture log;
  ASSERT_TRUE(dattobd.check(fs.device())) << log.text();
  ASSERT_TRUE(dattobd.create(fs.device(), "", where, "42", 536870912, device))
      << log.text();
  EXPECT_EQ("/dev/datto0", device);
  EXPECT_EQ((std::vector<std::string>{"dbdctl [setup-snapshot] [-f] [512] [" +
                                      fs.device() + "] [" + where +
                                      "/.quarvel_dattobd_42] [0]"}),
            calls("dbdctl"));
  EXPECT_TRUE(dattobd.remove(fs.device())) << log.text();
  EXPECT_FALSE(dattobd.made());
  EXPECT_EQ("", leftovers());
}

TEST_F(OsSnapshot, LvmSizesAndRefusedTaskIds) {
  lvm_volume("vg0-data", "ext4", *scratch_ / "lv");
  struct Case {
    const char* task;
    bool want;
  };
  const Case kCases[] = {{"42", true}, {"a b", false}, {"x/y", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.task);
    sh("rm -f " + q(state_ + "/calls.log"));
    quarvel::module::SnapshotLVM lvm;
    std::string device;
    LogCapture log;
    EXPECT_EQ(c.want, lvm.create("/dev/mapper/vg0-data", "vg0-data", "/x",
                                 c.task, 536870912, device))
        << log.text();
    if (c.want) {
      EXPECT_EQ((std::vector<std::string>{
                    "lvcreate [--size=536870912B] [--snapshot] [--name] "
                    "[/dev/mapper/vg0-data--qv--snap--42] "
                    "[/dev/mapper/vg0-data]"}),
                calls("lvcreate"));
      EXPECT_TRUE(lvm.remove(""));
    } else {
      EXPECT_TRUE(calls("lvcreate").empty());
      EXPECT_NE(std::string::npos,
                log.text().find("cannot be part of an LVM volume name"));
      // Made nothing, so nothing is left: used to fail with an Error.
      EXPECT_TRUE(lvm.remove("")) << log.text();
      EXPECT_TRUE(calls("lvremove").empty());
    }
  }
  EXPECT_EQ("", leftovers());
}

// A user's mount at the default mount directory is not the module's to take:
// removal used to unmount whatever was mounted there and delete the folder.
TEST_F(OsSnapshot, UsersMountAtTheMountDirectorySurvives) {
  struct Case {
    const char* title;
    const char* provider;
    const char* before;  // "": nothing tried; "check": dattobd not loaded;
                         // "script": a failing "before" script;
                         // "mounted": the module's snapshot mounted over
    bool several;
  };
  const Case kCases[] = {
      {"fresh module", "dattobd", "", false},
      {"failed check", "dattobd", "check", false},
      {"failed before script, dattobd", "dattobd", "script", false},
      {"failed before script, lvm", "lvm", "script", false},
      {"failed before script, several", "dattobd", "script", true},
      {"snapshot mounted over it", "dattobd", "mounted", false},
      // The several form wants a directory of its own: refused.
      {"several, directory taken by the user's mount", "dattobd", "mounted",
       true},
  };
  write_failing_script();
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    options_.task_id = "u" + std::to_string(++n);
    const std::string where = *scratch_ / ("vol" + options_.task_id);
    case_volume(c.provider, where, std::string(c.before) != "check");
    users_tmpfs(dir_of_task());
    LogCapture log;
    std::string device, mount_dir, mountpoint;
    if (std::string(c.before) == "script")
      module().script_before_snapshot_ = QV_INSTALL_ROOT "/scripts/fails.sh";
    if (*c.before) {
      const bool want = std::string(c.before) == "mounted" && !c.several;
      EXPECT_EQ(want, create(c.several, where, device, mount_dir, mountpoint))
          << log.text();
      if (want && !c.several) {
        EXPECT_EQ("user data at " + where,
                  qv_test::read_file(dir_of_task() + "/data.txt"));
      }
    }
    EXPECT_TRUE(module().umount_OS_snapshot()) << log.text();
    EXPECT_TRUE(module().remove_OS_snapshot()) << log.text();
    EXPECT_TRUE(module().remove_all_OS_snapshots()) << log.text();
    EXPECT_TRUE(module().umount_OS_snapshot_multiple(dir_of_task()))
        << log.text();
    EXPECT_TRUE(users_tmpfs_intact(dir_of_task())) << mount_line(dir_of_task());
    sh("umount " + q(dir_of_task()));
    EXPECT_EQ("", leftovers());
    end_case();
  }
}

// Someone's mount over the module's snapshot mount, or inside it, would go
// with a lazy unmount of the snapshot: the removal fails and leaves both.
TEST_F(OsSnapshot, MountOverTheSnapshotStaysAndTheRemovalFails) {
  const std::string where = *scratch_ / "data";
  make_fs("data", "ext4", where);
  put_data(where);
  load_dattobd();
  options_.resource = where;
  for (const std::string place : {"over", "inside"}) {
    SCOPED_TRACE(place);
    std::string device, mount_dir, mountpoint;
    LogCapture log;
    ASSERT_TRUE(
        module().create_OS_snapshot(device, true, mount_dir, mountpoint))
        << log.text();
    // Inside: on a folder the snapshot has (ext4's lost+found).
    const std::string target =
        place == "over" ? mount_dir : mount_dir + "/lost+found";
    users_tmpfs(target);
    EXPECT_FALSE(module().remove_OS_snapshot());
    EXPECT_FALSE(module().remove_all_OS_snapshots());
    EXPECT_NE(std::string::npos,
              log.text().find("something else is mounted on or inside"))
        << log.text();
    EXPECT_TRUE(users_tmpfs_intact(target));
    EXPECT_TRUE(exists(device));
    sh("umount " + q(target));
    EXPECT_TRUE(module().remove_OS_snapshot()) << log.text();
    EXPECT_FALSE(exists(device));
    EXPECT_EQ("", leftovers());
    module_.reset();
  }
}

// A destroy that fails used to be answered with true by
// remove_all_OS_snapshots: the snapshot stayed behind a success.
TEST_F(OsSnapshot, FailedDestroyFailsTheRemoval) {
  struct Case {
    const char* provider;
    const char* failure;
    bool several;
  };
  const Case kCases[] = {
      {"dattobd", "dbdctl-destroy", false},
      {"lvm", "lvremove", false},
      {"dattobd", "dbdctl-destroy", true},
      {"lvm", "lvremove", true},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.provider) + (c.several ? ", several" : ""));
    options_.task_id = "f" + std::to_string(++n);
    const std::string where = *scratch_ / ("vol" + options_.task_id);
    case_volume(c.provider, where);
    std::string device, mount_dir, mountpoint;
    LogCapture log;
    ASSERT_TRUE(create(c.several, where, device, mount_dir, mountpoint))
        << log.text();
    fail(c.failure);
    EXPECT_FALSE(module().remove_all_OS_snapshots());
    EXPECT_TRUE(exists(device));
    if (!c.several) {
      EXPECT_FALSE(module().remove_OS_snapshot());
    }
    sh("rm -f " + q(state_) + "/fail/*");
    EXPECT_TRUE(module().remove_all_OS_snapshots()) << log.text();
    EXPECT_FALSE(exists(device));
    EXPECT_EQ("", leftovers());
    end_case();
  }
}

// A resource under "mount --bind DISK/sub BOUND" used to get a snapshot that
// shows the device's top at BOUND's place: the resource's path was another
// folder there.
TEST_F(OsSnapshot, BindOfAFolderIsRefusedBindOfTheTopIsNot) {
  const std::string disk = *scratch_ / "disk";
  qv_test::LoopFs& fs = make_fs("disk", "ext4", disk);
  sh("mkdir -p " + q(disk + "/sub"));
  qv_test::write_file(disk + "/top.txt", "top");
  qv_test::write_file(disk + "/sub/data.txt", "data in sub");
  put_data(disk);
  load_dattobd();
  const std::string bound = *scratch_ / "bound";
  const std::string whole = *scratch_ / "whole";
  sh("mkdir -p " + q(bound) + " " + q(whole) + " && mount --bind " +
     q(disk + "/sub") + " " + q(bound) + " && mount --bind " + q(disk) + " " +
     q(whole));
  struct Case {
    const char* title;
    std::string mountpoint;  // given with the device, or "" to work it out
    std::string resource;
    bool several;
    bool want;
    std::string file;  // the resource's file, read at its path in the snapshot
  };
  const std::vector<Case> kCases = {
      {"bind of a folder", "", bound + "/data.txt", false, false, ""},
      {"bind of a folder, several", "", bound, true, false, ""},
      {"bind of a folder, device given", bound, "", false, false, ""},
      {"bind of the top", "", whole + "/sub", false, true, "/sub/data.txt"},
      {"bind of the top, several", "", whole, true, true, "/top.txt"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    sh("rm -f " + q(state_ + "/calls.log"));
    options_.resource = c.resource;
    std::string device = c.mountpoint.empty() ? "" : fs.device();
    std::string mountpoint = c.mountpoint;
    std::string mount_dir;
    LogCapture log;
    const bool made =
        c.several
            ? module().create_OS_snapshot_multiple(c.resource, device, true,
                                                   mount_dir, mountpoint)
            : module().create_OS_snapshot(device, true, mount_dir, mountpoint);
    EXPECT_EQ(c.want, made) << log.text();
    if (c.want) {
      const std::string file = c.file;
      EXPECT_EQ(qv_test::read_file(disk + file),
                qv_test::read_file(mount_dir + file));
      EXPECT_EQ(whole, mountpoint);
    } else {
      EXPECT_TRUE(module().defect);
      EXPECT_NE(std::string::npos,
                log.text().find(" shows the folder \"/sub\" of " + fs.device()))
          << log.text();
      EXPECT_TRUE(calls("dbdctl").empty());
    }
    EXPECT_TRUE(module().remove_all_OS_snapshots()) << log.text();
    EXPECT_EQ("", leftovers());
    module_.reset();
  }
  sh("umount " + q(bound) + " && umount " + q(whole));
}

// With the working directory deleted (a "before" script can do it), the
// several-snapshot mount threw from making its directory absolute: the
// process aborted and the snapshot made just before was lost from sight.
TEST_F(OsSnapshot, DeletedWorkingDirectory) {
  const std::string where = *scratch_ / "data";
  make_fs("data", "ext4", where);
  put_data(where);
  load_dattobd();
  const std::unique_ptr<char, decltype(&std::free)> saved(::getcwd(nullptr, 0),
                                                          &std::free);
  ASSERT_TRUE(saved);
  struct Case {
    const char* title;
    std::string mount_dir;
    bool want;
  };
  const std::vector<Case> kCases = {
      {"absolute mount directory", *scratch_ / "abs/snap", true},
      {"relative mount directory", "rel/snap", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    // The "before" script deletes the module's working directory.
    const std::string gone = *scratch_ / "gone";
    sh("mkdir -p " + q(gone));
    qv_test::write_file(QV_INSTALL_ROOT "/scripts/deletes-cwd.sh",
                        "#!/bin/sh\nrmdir " + q(gone) + "\n");
    sh("chmod +x " QV_INSTALL_ROOT "/scripts/deletes-cwd.sh");
    module().script_before_snapshot_ =
        QV_INSTALL_ROOT "/scripts/deletes-cwd.sh";
    ASSERT_EQ(0, ::chdir(gone.c_str()));
    std::string device, mountpoint, mount_dir = c.mount_dir;
    LogCapture log;
    const bool made = module().create_OS_snapshot_multiple(
        where, device, true, mount_dir, mountpoint);
    ASSERT_EQ(0, ::chdir(saved.get()));
    EXPECT_FALSE(exists(gone));
    EXPECT_EQ(c.want, made) << log.text();
    // Whatever failed, the module holds the snapshot.
    ASSERT_EQ(1u, module().os_snapshots.size());
    EXPECT_TRUE(exists(device));
    if (c.want) {
      EXPECT_EQ("user data at " + where,
                qv_test::read_file(mount_dir + "/data.txt"));
    } else {
      EXPECT_NE(std::string::npos, log.text().find("no working directory"))
          << log.text();
    }
    EXPECT_TRUE(module().remove_all_OS_snapshots()) << log.text();
    EXPECT_EQ("", leftovers());
    EXPECT_FALSE(exists(*scratch_ / "abs"));
    module_.reset();
  }
}

// A failed several-snapshot mount left parent folders behind when the mount
// directory ended in "/" or held "..": all it made goes, and only that.
TEST_F(OsSnapshot, MountTakesBackTheFoldersItMade) {
  qv_test::LoopFs& fs = make_fs("spare", "ext4", "");
  const std::string base = *scratch_ / "base";
  sh("mkdir -p " + q(base + "/existing/kept"));
  struct Case {
    const char* title;
    std::string mount_dir;
    const char* options;  // a bad option makes the mount fail
    bool want;
  };
  const std::vector<Case> kCases = {
      {"trailing slash", base + "/n1/n2/", "-o ro,qv-no-such-option", false},
      {"dot-dot", base + "/n1/../n2/n3", "-o ro,qv-no-such-option", false},
      {"dot-dot into an existing folder", base + "/n1/../existing", "-o ro",
       false},
      {"doubled slashes and dots", base + "/n1//./n2",
       "-o ro,qv-no-such-option", false},
      {"mounted, then unmounted", base + "/n1/../n2/n3/", "-o ro", true},
  };
  const std::string before = tree(base);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    std::string mount_dir = c.mount_dir;
    LogCapture log;
    EXPECT_EQ(c.want, module().mount_OS_snapshot_multiple(fs.device(),
                                                          mount_dir, c.options))
        << log.text();
    if (c.want) {
      EXPECT_TRUE(exists(mount_dir + "/lost+found"));
      EXPECT_TRUE(module().umount_OS_snapshot_multiple(mount_dir))
          << log.text();
    }
    EXPECT_EQ(before, tree(base));
  }
}

TEST_F(OsSnapshot, SecondCreationIsRefusedAndMarksTheDefect) {
  const std::string where = *scratch_ / "data";
  make_fs("data", "ext4", where);
  load_dattobd();
  options_.resource = where;
  std::string device, mount_dir, mountpoint;
  LogCapture log;
  ASSERT_TRUE(module().create_OS_snapshot(device, false, mount_dir, mountpoint))
      << log.text();
  EXPECT_FALSE(module().defect);
  std::string again, again_dir, again_mountpoint;
  EXPECT_FALSE(
      module().create_OS_snapshot(again, false, again_dir, again_mountpoint));
  // The refused creation is a failed one: the run is not guaranteed complete.
  EXPECT_TRUE(module().defect);
  EXPECT_NE(std::string::npos, log.text().find("is still there; remove it"));
  EXPECT_TRUE(module().remove_OS_snapshot()) << log.text();
  EXPECT_EQ("", leftovers());
}

TEST_F(OsSnapshot, DattobdRefusesWhatItsToolCantCarry) {
  const std::string where = *scratch_ / "data";
  qv_test::LoopFs& fs = make_fs("data", "ext4", where);
  load_dattobd();
  constexpr std::uint64_t kMiB = 1 << 20;
  constexpr std::uint64_t kIntMax = 2147483647;
  struct Case {
    const char* title;
    std::string device;
    std::uint64_t size;
    const char* cache;  // the -f argument, or "" when refused
  };
  const std::vector<Case> kCases = {
      {"largest cache", fs.device(), kIntMax * kMiB + kMiB - 1, "2147483647"},
      {"cache beyond an int", fs.device(), (kIntMax + 1) * kMiB, ""},
      {"largest size", fs.device(), UINT64_MAX, ""},
      {"device starting with -", "-x", 512 * kMiB, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    sh("rm -f " + q(state_ + "/calls.log"));
    quarvel::module::SnapshotDattobd dattobd;
    std::string device;
    LogCapture log;
    ASSERT_TRUE(dattobd.check(fs.device())) << log.text();
    EXPECT_EQ(*c.cache != '\0',
              dattobd.create(c.device, "", where, "42", c.size, device))
        << log.text();
    if (*c.cache) {
      EXPECT_EQ("dbdctl [setup-snapshot] [-f] [" + std::string(c.cache) +
                    "] [" + fs.device() + "] [" + where +
                    "/.quarvel_dattobd_42] [0]",
                calls("dbdctl").at(0));
      EXPECT_TRUE(dattobd.remove(fs.device())) << log.text();
    } else {
      EXPECT_TRUE(calls("dbdctl").empty());
    }
  }
  EXPECT_EQ("", leftovers());
}

}  // namespace
