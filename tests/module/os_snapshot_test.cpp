// Operating-system snapshots through the LVM and dattobd stand-ins on real
// ext4 and xfs loop devices: the create -> mount -> unmount -> remove cycle
// of the single and the several-snapshot forms, every failure path with
// what it leaves on the host, and the mount directories that must never be
// touched.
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
  qv_test::write_file(QV_INSTALL_ROOT "/scripts/fails.sh",
                      "#!/bin/sh\nexit 1\n");
  sh("chmod +x " QV_INSTALL_ROOT "/scripts/fails.sh");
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
    EXPECT_EQ(c.held, !leftovers().empty()) << leftovers();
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
    EXPECT_FALSE(module.umount_OS_snapshot());
    EXPECT_FALSE(module.mount_OS_snapshot("/dev/null", dir, "-o ro"));
    std::string several;
    EXPECT_FALSE(
        module.mount_OS_snapshot_multiple("/dev/null", several, "-o ro"));
  }
  for (const std::string dir : {"", "/", "//", "/tmp/..", "/./"}) {
    SCOPED_TRACE(dir);
    std::string mount_dir = dir;
    LogCapture log;
    EXPECT_FALSE(module().umount_OS_snapshot_multiple(dir));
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
    }
  }
  EXPECT_EQ("", leftovers());
}

}  // namespace
