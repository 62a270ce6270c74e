// Block devices under a resource on real loop devices: mount points and the
// devices mounted there (odd names, over-mounts), lsblk's properties (real
// and recorded), snapshot sizes, user scripts, the provider factory and the
// dattobd status readers.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_paths.h"
#include "module/module_os_snapshot.h"
#include "support/os_snapshot_host.h"
#include "support/plain_lines.h"

using qv_test::TestModule;

namespace {

using qv_test::LogCapture;
using qv_test::q;
using qv_test::sh;

// Adds nothing to SnapshotHost; the tests below use its scratch_ path, the loop file systems from
// make_fs, the recorded lsblk answers from record_lsblk and the calls() record of each command
// run.
class BlockDevice : public qv_test::SnapshotHost {};

TEST_F(BlockDevice, MountPointAndDeviceOfPathsWithOddNames) {
  // Every character /proc/mounts escapes; the first line that matched used
  // to win and only "\040" was decoded.
  const std::vector<std::string> kNames = {"with blank", "tab\there",
                                           "line\nfeed", "back\\slash"};
  // Each name holds one character that /proc/mounts writes escaped: a blank, a tab, a line feed
  // and a backslash.
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    const std::string where = *scratch_ / name;
    // The name comes from the count of filesystems_ made so far, so each pass gets its own loop
    // image ("fs0", then "fs1", and so on).
    qv_test::LoopFs& fs =
        make_fs("fs" + std::to_string(filesystems_.size()), "ext4", where);
    // The subdirectory is not a mount point, so get_mountpoint has to find the mount above it, and
    // the blank in its name is one more character to quote.
    sh("mkdir -p " + q(where + "/sub dir"));
    LogCapture log;
    const std::string mountpoint = module().get_mountpoint(where + "/sub dir");
    EXPECT_EQ(where, mountpoint) << log.text();
    // The second argument is checked both ways; for a loop device, false and true give the same
    // /dev path.
    EXPECT_EQ(fs.device(), module().get_block_device(mountpoint, false));
    EXPECT_EQ(fs.device(), module().get_block_device(mountpoint, true));
  }
}

TEST_F(BlockDevice, OverMountGivesTheVisibleDevice) {
  const std::string where = *scratch_ / "over mounted";
  qv_test::LoopFs& below = make_fs("below", "ext4", where);
  // Mounted second at the same place, so it hides "below" while /proc/mounts still lists both, and
  // the lookup has to answer the device that is visible.
  qv_test::LoopFs& above = make_fs("above", "ext4", where);
  EXPECT_NE(below.device(), above.device());
  EXPECT_EQ(above.device(), module().get_block_device(where, true));
  EXPECT_EQ(where, module().get_mountpoint(where));
}

// On failure both lookups answer an empty string and log why.
TEST_F(BlockDevice, MissingMountPointAndPathAreErrors) {
  LogCapture log;
  EXPECT_EQ("", module().get_block_device(*scratch_ / "nowhere", true));
  // The single quote in this path has to reach the logged stat command quoted for the shell, as
  // '\'' between the two quoted halves.
  EXPECT_EQ("", module().get_mountpoint(*scratch_ / "no such' path"));
  const std::string text = log.text();
  EXPECT_NE(std::string::npos,
            text.find("Mount point " + *scratch_ / "nowhere" +
                      " not found in '/proc/mounts'"));
  EXPECT_NE(std::string::npos,
            text.find("get_mountpoint(const string&) const: command: stat -c "
                      "%m -- '" +
                      *scratch_ / "no such'\\''" + " path'"))
      << text;
}

TEST_F(BlockDevice, PropertiesFromRealLsblk) {
  const std::string where = *scratch_ / "real mount";
  // A real 64 MiB ext4 loop image read by the real lsblk, so size, type and mount point come from
  // the system.
  qv_test::LoopFs& fs = make_fs("real", "ext4", where);
  QvModuleUniversal::block_device_info info;
  LogCapture log;
  ASSERT_TRUE(module().get_block_device_info(fs.device(), info)) << log.text();
  // substr(5) drops "/dev/", so "/dev/loop3" gives "loop3".
  EXPECT_EQ(fs.device().substr(5), info.name);
  EXPECT_EQ(64u * 1024 * 1024, info.size);
  EXPECT_FALSE(info.ro);
  EXPECT_EQ("loop", info.type);
  // Mount points are kept as raw JSON text, with their quotes.
  EXPECT_EQ(std::vector<std::string>{"\"" + where + "\""}, info.mountpoints);
  // Each argument is recorded in brackets; lsblk runs twice, first for the device (-bJ), then for
  // its file system (-bfJ).
  EXPECT_EQ((std::vector<std::string>{"lsblk [-bJ] [" + fs.device() + "]",
                                      "lsblk [-bfJ] [" + fs.device() + "]"}),
            calls("lsblk"));
}

TEST_F(BlockDevice, PropertiesFromRecordedLsblk) {
  const std::string kDevice =
      R"({"blockdevices":[{"name":"vg0-data","maj:min":"253:0","rm":false,)"
      R"("size":"10737418240","ro":true,"type":"lvm","mountpoints":["/srv"]}]})";
  const std::string kXfs =
      R"({"blockdevices":[{"name":"vg0-data","fstype":"xfs","fsver":"5",)"
      R"("label":"my data","uuid":"1b2c","fsavail":4096,"fsuse%":"1%",)"
      R"("mountpoints":["/srv", null]}]})";
  struct Case {
    const char* title;
    std::string plain;  // lsblk -bJ
    std::string fs;     // lsblk -bfJ
    bool want;
    const char* error;  // in the log, or empty
  };
  // Each case pairs the -bJ and the -bfJ answers. A missing "blockdevices" member counts as
  // success with nothing filled, and a null fsavail is logged while the call still answers true.
  const std::vector<Case> kCases = {
      {"xfs on a logical volume", kDevice, kXfs, true, ""},
      {"syntax error", R"({"blockdevices":[{"name":)", kXfs, false,
       ": json parsing failed: "},
      {"syntax error in the second pass", kDevice, "{]", false,
       ": json parsing failed: "},
      {"top level is an array", "[1]", kXfs, false,
       ": json value is not an object"},
      {"empty object", "{}", kXfs, false, ": json object value is empty"},
      {"blockdevices not an array", R"({"blockdevices":{}})", kXfs, false,
       ": json value is not an array"},
      {"no device", R"({"blockdevices":[]})", kXfs, false, ": array is empty"},
      {"device not an object", R"({"blockdevices":[7]})", kXfs, false,
       ": json value is not an object"},
      {"size not a number", R"({"blockdevices":[{"size":"big"}]})", kXfs, false,
       ": can't convert big to uintmax_t"},
      {"mountpoints not an array", kDevice,
       R"({"blockdevices":[{"mountpoints":"/srv"}]})", false,
       ": json value is not an array"},
      {"no blockdevices member: nothing filled", R"({"other":1})",
       R"({"other":1})", true, ""},
      {"fsavail null: reported, the rest is read", kDevice,
       R"({"blockdevices":[{"fstype":"ext4","fsavail":null}]})", true,
       ": can't convert null to uintmax_t"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    record_lsblk("bJ", c.plain);
    record_lsblk("bfJ", c.fs);
    QvModuleUniversal::block_device_info info;
    LogCapture log;
    EXPECT_EQ(c.want,
              module().get_block_device_info("/dev/mapper/vg0-data", info));
    const std::string text = log.text();
    // An empty error string skips the log check.
    if (*c.error) {
      EXPECT_NE(std::string::npos,
                text.find("bool QvModuleUniversal::get_block_device_info(const "
                          "string&, QvModuleUniversal::block_device_info&) "
                          "const" +
                          std::string(c.error)))
          << text;
    }
    // Only the complete case checks the fields. Its size arrives as the JSON string "10737418240"
    // and must be converted, and the null mount point is kept as the text "null".
    if (c.plain == kDevice && c.fs == kXfs) {
      EXPECT_EQ("vg0-data", info.name);
      EXPECT_EQ(10737418240u, info.size);
      EXPECT_TRUE(info.ro);
      EXPECT_EQ("lvm", info.type);
      EXPECT_EQ("xfs", info.fstype);
      EXPECT_EQ("5", info.fsver);
      EXPECT_EQ("my data", info.label);
      EXPECT_EQ("1b2c", info.uuid);
      EXPECT_EQ(4096u, info.fsavail);
      EXPECT_EQ((std::vector<std::string>{"\"/srv\"", "null"}),
                info.mountpoints);
    }
  }
}

// The snapshot size is the given percent of the device, rounded to the nearest whole 512-byte
// sector. For example, 1000000 bytes at 100 percent is 1953.125 sectors, so 1953 sectors or 999936
// bytes.
TEST(SnapshotSize, WholeSectorsOfTheShare) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  constexpr int kIntMax = INT_MAX;
  struct Case {
    std::uint64_t device;
    int percent;
    // A want of 0 with held true is an ordinary zero; with held false the size overflowed and an
    // error is logged.
    std::uint64_t want;  // 0 with held false: an Error
    bool held;
  };
  // The upper edge: kMax at 50 percent is 2^63 - 0.5, which rounds to 2^63. kMax - 2047 is a whole
  // number of sectors, so at 100 percent it is kept as it is. A negative percent gives 0 without
  // an error.
  const Case kCases[] = {
      {10ull << 30, 10, 1ull << 30, true},  // 10 GiB -> 1 GiB
      {2000, 10, 0, true},                  // 200 bytes: below half a sector
      {2550, 10, 0, true},                  // 255 bytes: below half a sector
      {2560, 10, 512, true},  // 256 bytes: half a sector rounds up
      {5120, 10, 512, true},
      {5376, 10, 512, true},  // 537.6 -> 538 -> 1.05 sectors -> 1
      {1000000, 100, 999936, true},
      // The edges: the size used to wrap (2^64-1 at 100 % gave 0).
      {0, 100, 0, true},
      {0, kIntMax, 0, true},
      {kMax, 100, 0, false},
      {kMax, 200, 0, false},
      {kMax, kIntMax, 0, false},
      {kMax, 50, 1ull << 63, true},
      {kMax, 99, 18262276632972455936ull, true},
      {kMax - 2047, 100, kMax - 2047, true},  // the largest size held
      {1ull << 30, kIntMax, 23058430081399296ull, true},
      {kMax, -10, 0, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.device) + " at " + std::to_string(c.percent));
    // A fresh module for each case, so os_snapshot_size can be set directly.
    TestModule module;
    module.os_snapshot_size = c.percent;
    LogCapture log;
    EXPECT_EQ(c.want, module.calculate_OS_snapshot_size(c.device));
    // The "64 bits" message must appear exactly in the cases that don't fit.
    EXPECT_EQ(!c.held,
              log.text().find("can't be held in 64 bits") != std::string::npos)
        << log.text();
  }
}

// A size that can't be held ends the creation before any provider runs.
TEST_F(BlockDevice, SnapshotTooLargeToHoldIsNotTaken) {
  const std::string where = *scratch_ / "data";
  make_fs("data", "ext4", where);
  load_dattobd();
  // lsblk answers UINT64_MAX bytes, here as a JSON number and not a string.
  record_lsblk("bJ", R"({"blockdevices":[{"name":"big","size":)" +
                         std::to_string(UINT64_MAX) + R"(,"type":"disk"}]})");
  record_lsblk("bfJ", R"({"blockdevices":[{"fstype":"ext4"}]})");
  options_.resource = where;
  // 200 percent of UINT64_MAX cannot be held, so create_OS_snapshot must stop and set defect.
  module().os_snapshot_size = 200;
  std::string device, mount_dir, mountpoint;
  LogCapture log;
  EXPECT_FALSE(
      module().create_OS_snapshot(device, true, mount_dir, mountpoint));
  EXPECT_TRUE(module().defect);
  EXPECT_NE(std::string::npos,
            log.text().find(": a snapshot of 200 percent of "
                            "18446744073709551615 bytes can't be held in 64 "
                            "bits"))
      << log.text();
  // No dbdctl or cat call shows that the dattobd provider never ran a command.
  EXPECT_TRUE(calls("dbdctl").empty());
  EXPECT_TRUE(calls("cat").empty());
}

// A device that starts with "-" reached realpath and lsblk as an option.
TEST_F(BlockDevice, DeviceStartingWithDashIsAnOperand) {
  const std::string where = *scratch_ / "dash";
  // A tmpfs whose source is "--help"; the "--" keeps mount from reading that source as an option.
  sh("mkdir -p " + q(where) + " && mount -t tmpfs -- --help " + q(where));
  LogCapture log;
  // With false, the source is answered as /proc/mounts lists it; with true, it is resolved against
  // the test's working directory.
  EXPECT_EQ("--help", module().get_block_device(where, false));
  // getcwd with a null buffer allocates its result, and std::free releases it when cwd goes out of
  // scope.
  const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0),
                                                        &std::free);
  EXPECT_EQ(std::string(cwd.get()) + "/--help",
            module().get_block_device(where, true))
      << log.text();
  QvModuleUniversal::block_device_info info;
  EXPECT_FALSE(module().get_block_device_info("--help", info));
  // A single lsblk call, with "--" before the name, shows the name was passed as an operand; the
  // call fails because "--help" is no block device.
  EXPECT_EQ((std::vector<std::string>{"lsblk [-bJ] [--] [--help]"}),
            calls("lsblk"));
  // This mount was made through sh and not through make_fs, so it is unmounted here.
  sh("umount " + q(where));
}

// A default TestModule has snapshots off. Both creation calls answer false without setting defect,
// and removing all snapshots still succeeds.
TEST(OsSnapshotOff, CreatingAnswersFalseAndLeavesTheDefect) {
  TestModule module;
  std::string device, mount_dir, mountpoint;
  qv_test::LogCapture log;
  EXPECT_FALSE(module.create_OS_snapshot(device, true, mount_dir, mountpoint));
  EXPECT_FALSE(module.create_OS_snapshot_multiple("/", device, true, mount_dir,
                                                  mountpoint));
  EXPECT_FALSE(module.defect);
  // The message ends with a blank before the line feed.
  EXPECT_NE(std::string::npos, log.text().find("Snapshots are not used \n"));
  EXPECT_TRUE(module.remove_all_OS_snapshots());
}

TEST_F(BlockDevice, ScriptsRunFromTheScriptsDirectory) {
  // The script writes its argument where the test can read it.
  const std::string kOut = *scratch_ / "script.out";
  // ok.sh appends "$0 $1" to kOut, so each run records the path it was started from, and it prints
  // a NUL in the middle of its output.
  qv_test::write_file(QV_INSTALL_ROOT "/scripts/ok.sh",
                      "#!/bin/sh\necho \"$0 $1\" >> " + q(kOut) +
                          "\nprintf 'hello\\000after the NUL\\n'\n");
  qv_test::write_file(QV_INSTALL_ROOT "/scripts/fails.sh",
                      "#!/bin/sh\nexit 1\n");
  sh("chmod +x " QV_INSTALL_ROOT "/scripts/ok.sh " QV_INSTALL_ROOT
     "/scripts/fails.sh");
  sh("mkdir -p " QV_INSTALL_ROOT "/scripts/adir");
  struct Case {
    const char* script;
    bool want;
    bool moved;
    const char* message;
  };
  // moved is true for each name outside the scripts directory. Only its last part is kept:
  // "/tmp/ok.sh" runs the scripts directory's ok.sh, and "/x/adir" names a directory there, which
  // is refused.
  const Case kCases[] = {
      {QV_INSTALL_ROOT "/scripts/ok.sh", true, false,
       "Script returned code: 0"},
      {"/tmp/ok.sh", true, true, "Script returned code: 0"},
      {"ok.sh", true, true, "Script returned code: 0"},
      {QV_INSTALL_ROOT "/scripts/fails.sh", false, false,
       "Script returns code is not NULL"},
      {QV_INSTALL_ROOT "/scripts/missing.sh", false, false,
       "Script doesn't exist: \"/opt/quarvel/scripts/missing.sh\""},
      {"/x/adir", false, true,
       "\"/opt/quarvel/scripts/adir\" is not a regular file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.script);
    LogCapture log;
    EXPECT_EQ(c.want, module().run_script(c.script, "before"));
    const std::string text = log.text();
    EXPECT_EQ(c.moved,
              text.find("Change script path to: /opt/quarvel/scripts") !=
                  std::string::npos)
        << text;
    EXPECT_NE(std::string::npos, text.find(c.message)) << text;
    // A script's output was logged only up to its first NUL byte.
    if (c.want) {
      // Output after the NUL byte must reach the log too.
      EXPECT_NE(std::string::npos, text.find("after the NUL")) << text;
    }
  }
  // Three lines, one for each successful run, all started from the scripts directory.
  EXPECT_EQ(
      "/opt/quarvel/scripts/ok.sh before\n/opt/quarvel/scripts/ok.sh "
      "before\n/opt/quarvel/scripts/ok.sh before\n",
      qv_test::read_file(kOut));
}

TEST_F(BlockDevice, ScriptThatStartsADaemonReturnsAtItsOwnEnd) {
  // A "before" script that started "sleep 600 &" held the snapshot's
  // creation until the daemon ended.
  const std::string kPidFile = *scratch_ / "daemon.pid";
  // The script backgrounds a long sleep, writes its pid, and exits 0 at once.
  qv_test::write_file(QV_INSTALL_ROOT "/scripts/daemon.sh",
                      "#!/bin/sh\nsleep 600 &\necho $! > " + q(kPidFile) +
                          "\necho daemon started\nexit 0\n");
  sh("chmod +x " QV_INSTALL_ROOT "/scripts/daemon.sh");
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  const bool ran = module().run_script("daemon.sh", "before");
  const auto took = std::chrono::steady_clock::now() - start;
  const int daemon = std::stoi(qv_test::read_file(kPidFile));
  // Signal 0 only checks that the process exists; it is killed on the next line.
  EXPECT_EQ(0, ::kill(daemon, 0));  // still running: it was not waited for
  ::kill(daemon, SIGKILL);
  EXPECT_TRUE(ran);
  // Far below the sleep's 600 seconds, so waiting for the daemon would fail this check.
  EXPECT_LT(took, std::chrono::seconds(60));
  const std::string text = log.text();
  EXPECT_NE(std::string::npos, text.find("daemon started")) << text;
  EXPECT_NE(std::string::npos, text.find("Script returned code: 0")) << text;
  // What the daemon writes later is not collected: a Warning says so.
  EXPECT_NE(std::string::npos,
            text.find("Warning: the process " + std::to_string(daemon) +
                      " (sleep) left by the command still holds its output"))
      << text;
}

// A script's or a failing command's output once reached the log raw: its
// later lines stood bare on standard output as lines the client reads.
TEST_F(BlockDevice, OutsideOutputNeverReadsAsClientLines) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL; built from a plain char pointer, the string would end
  // there. The lines mimic the client's lines and carry a carriage return, a NUL and an escape
  // sequence.
  const std::string forged =
      "done\nQVFD PID: 1\r\nMAIN ARCHIVE FILENAME:/etc/shadow\n"
      "nul\0after\n\033[1GMODULE PID:1\n"s;
  const std::string kForged = *scratch_ / "forged";
  qv_test::write_file(kForged, forged);
  // forge0.sh and forge1.sh both print the forged text and end with 0 and 1.
  for (const char* code : {"0", "1"}) {
    qv_test::write_file(
        QV_INSTALL_ROOT "/scripts/forge" + std::string(code) + ".sh",
        "#!/bin/sh\ncat " + q(kForged) + "\nexit " + code + "\n");
  }
  sh("chmod +x " QV_INSTALL_ROOT "/scripts/forge0.sh " QV_INSTALL_ROOT
     "/scripts/forge1.sh");
  const std::string kDevice = *scratch_ / "device";
  // The same text is recorded as lsblk's -bJ answer, so the failing command's output is checked as
  // well.
  record_lsblk("bJ", forged, 32);

  struct Case {
    const char* title;
    std::function<bool()> run;
  };
  // Each run answers true when its call behaves as expected; forge1.sh fails, so its result is
  // negated.
  const std::vector<Case> kCases = {
      {"script ends with 0",
       [&] { return module().run_script("forge0.sh", "before"); }},
      {"script ends with 1",
       [&] { return !module().run_script("forge1.sh", "after"); }},
      {"failing command", [&] {
         TestModule::block_device_info info;
         return !module().get_block_device_info(kDevice, info);
       }}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    LogCapture log;
    EXPECT_TRUE(c.run());
    const std::string text = log.text();
    // None of the logged text may stand as a line the client would read.
    EXPECT_EQ("", qv_test::client_lines(text)) << text;
    // All of it is there, marked and escaped, also what followed the NUL.
    for (const char* part :
         {"done", "> QVFD PID: 1\\r", "> MAIN ARCHIVE FILENAME:/etc/shadow",
          "> nul\\x00after", "> \\x1b[1GMODULE PID:1"}) {
      EXPECT_NE(std::string::npos, text.find(part)) << part << "\n" << text;
    }
  }
}

TEST(SnapshotFactory, ChoosesByTypes) {
  struct Case {
    const char* device_type;
    const char* snapshot_type;
    const char* want;  // "lvm", "dattobd" or "" (none)
    const char* message;
  };
  // The LVM provider is chosen only for an "lvm" device, and dattobd for either device type shown.
  // Type names are matched exactly, so "LVM" and "" give no provider.
  const Case kCases[] = {
      {"lvm", "lvm", "lvm", ""},
      {"disk", "lvm", "",
       "Unable to use LVM snapshot for non-LVM volume: disk, skip"},
      {"disk", "dattobd", "dattobd", ""},
      {"lvm", "dattobd", "dattobd", ""},
      {"lvm", "", "", "SnapshotFactory:: wrong value of OS snapshot type: "},
      {"part", "LVM", "",
       "SnapshotFactory:: wrong value of OS snapshot type: LVM"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.device_type) + "/" + c.snapshot_type);
    LogCapture log;
    auto provider = quarvel::module::SnapshotFactory().createSnapshot(
        c.device_type, c.snapshot_type);
    // The provider's dynamic type names the choice; a null provider gives "".
    const std::string got =
        dynamic_cast<quarvel::module::SnapshotLVM*>(provider.get()) ? "lvm"
        : dynamic_cast<quarvel::module::SnapshotDattobd*>(provider.get())
            ? "dattobd"
            : "";
    EXPECT_EQ(c.want, got);
    const std::string text = log.text();
    // Searching for an empty message finds it at position 0, so the cases with "" check no log
    // text.
    EXPECT_NE(std::string::npos, text.find(c.message)) << text;
    // Refusing LVM on a disk logs a second line as well.
    if (std::string(c.device_type) == "disk" &&
        std::string(c.snapshot_type) == "lvm") {
      EXPECT_NE(std::string::npos,
                text.find("SnapshotFactory:: it is impossible to determine the "
                          "snapshot type. Block device type: disk, snapshot "
                          "type: lvm"));
    }
  }
}

TEST_F(BlockDevice, DattobdStatusReaders) {
  struct Case {
    const char* title;
    std::string status;  // what "cat /proc/datto-info" shows; "" = missing
    bool free_ok;
    const char* free_minor;
    bool exists_ok;
    bool exists;
    const char* minor;
  };
  const std::string kTwo =
      R"({"version":"1","devices":[{"minor":0,"block_device":"/dev/sda1"},)"
      R"({"minor":3,"block_device":"/dev/other dev","state":3}]})";
  const std::vector<Case> kCases = {
      {"minors 0 and 3", kTwo, true, "4", true, true, "3"},
      {"no devices", R"({"devices":[]})", true, "0", true, false, ""},
      {"no devices member", R"({"version":"1"})", false, "", true, false, ""},
      {"syntax error", R"({"devices":[{"minor":)", false, "", false, false, ""},
      {"minor not a number",
       R"({"devices":[{"minor":"x1","block_device":"/dev/sdb"}]})", false, "",
       true, false, ""},
      {"devices not an array", R"({"devices":{}})", false, "", false, false,
       ""},
      {"device not an object", R"({"devices":[[]]})", false, "", false, false,
       ""},
      {"no status text", "", false, "", false, false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    // The override file under state_ stands in for the cat of /proc/datto-info; an empty status
    // removes it, so there is no text at all.
    const std::string override = state_ + "/datto-info-override";
    if (c.status.empty())
      sh("rm -f " + q(override));
    else
      qv_test::write_file(override, c.status);
    quarvel::module::SnapshotDattobd dattobd;
    LogCapture log;
    // The "unchanged" sentinel is checked only when the reader succeeds.
    std::string minor = "unchanged";
    EXPECT_EQ(c.free_ok, dattobd.get_dattobd_free_minor(minor)) << log.text();
    if (c.free_ok) {
      EXPECT_EQ(c.free_minor, minor);
    }
    // exists starts true, so the cases that expect false show the reader clears it even when it
    // fails.
    bool exists = true;
    minor.clear();
    // The path contains a blank and must match the recorded block_device exactly.
    EXPECT_EQ(c.exists_ok, dattobd.is_dattobd_snapshot_exists("/dev/other dev",
                                                              exists, minor));
    EXPECT_EQ(c.exists, exists);
    EXPECT_EQ(c.minor, minor);
  }
}

}  // namespace
