// The program on real BTRFS file systems inside the sandbox: the host check,
// the listings, full and incremental backups through the stand-in archiver
// with a byte-for-byte restore, the backup road's exit codes and the
// resource locks between processes.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/qv_paths.h"
#include "support/archiver_args.h"
#include "support/btrfs_fixture.h"
#include "support/e2e_runs.h"
#include "support/e2e_support.h"
#include "support/plain_lines.h"

namespace {

using qv_test::BtrfsFixture;
using qv_test::contains;
using qv_test::kRuns;
using qv_test::kTaskSecret;
using qv_test::lines_of;
using qv_test::manifest;
using qv_test::recorded_runs;
using qv_test::Result;
using qv_test::run_module;
using qv_test::Running;
using qv_test::start_module;
using qv_test::wait_for_runs;

class BtrfsE2eTest : public qv_test::ArchiverRunTest {};

// ---- host check and listings -----------------------------------------------

TEST_F(BtrfsE2eTest, HostCheckPassesHere) {
  Result r = run_module({"-t"});
  EXPECT_EQ(0, r.exit_code);
  const auto out = lines_of(qv_test::without_timestamps(r.out));
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ("Module version: 2.1.0", out[0]);
  EXPECT_EQ(0u, out[1].find("[T] Info: Btrfs version: btrfs-progs v"))
      << out[1];
  EXPECT_EQ("", r.err);
}

TEST_F(BtrfsE2eTest, HostCheckWithBtrfsHidden) {
  const std::string dir = BtrfsFixture::sh("mktemp -d /tmp/qv-hide.XXXXXX");
  const std::string d = dir.substr(0, dir.size() - 1);
  qv_test::write_file(d + "/lsmod", "#!/bin/sh\necho 'ext4 1 0'\n");
  qv_test::write_file(d + "/filesystems",
                      "nodev\tsysfs\n\text4\nnodev\tbtrfsx\n");
  qv_test::write_file(d + "/btrfs", "#!/bin/sh\necho broken tool\nexit 3\n");
  BtrfsFixture::sh("chmod 755 " + d + "/lsmod " + d + "/btrfs");

  // Built into the kernel: lsmod does not list it, /proc/filesystems does.
  BtrfsFixture::sh("mount --bind " + d + "/lsmod /sbin/lsmod");
  EXPECT_EQ(0, run_module({"-t"}).exit_code);

  BtrfsFixture::sh("mount --bind " + d + "/filesystems /proc/filesystems");
  Result r = run_module({"-t"});
  EXPECT_EQ(2, r.exit_code);
  EXPECT_EQ("Module version: 2.1.0\n", r.out);
  EXPECT_EQ("[T] \033[1;31mError: Kernel module btrfs is not loaded \033[0m\n",
            qv_test::without_timestamps(r.err));
  BtrfsFixture::sh("umount /proc/filesystems && umount /sbin/lsmod");

  BtrfsFixture::sh("mount --bind " + d + "/btrfs /bin/btrfs");
  r = run_module({"-t"});
  EXPECT_EQ(2, r.exit_code);
  const auto err = lines_of(qv_test::without_timestamps(r.err));
  ASSERT_EQ(2u, err.size()) << r.err;
  EXPECT_EQ(
      "[T] \033[1;31mError: virtual int QvModuleBTRFS::check_client(const "
      "bool&): Command: /bin/btrfs --version \033[0m",
      err[0]);
  EXPECT_EQ("[T] \033[1;31mError: broken tool \033[0m", err[1]);

  r = run_module({"-L"});
  EXPECT_EQ(2, r.exit_code);
  EXPECT_EQ("MountPoint|Type|UUID|Label|Size|Used|Path\n", r.out);
  EXPECT_TRUE(contains(r.err, "Unable to run the module on this client\n"));
  BtrfsFixture::sh("umount /bin/btrfs && rm -rf " + d);
}

// A tool's output once forged the lines the client reads: its later lines
// reached standard output bare.
TEST_F(BtrfsE2eTest, HostCheckNeverPassesOnAToolsLinesAsClientLines) {
  const std::string dir = BtrfsFixture::sh("mktemp -d /tmp/qv-forge.XXXXXX");
  const std::string d = dir.substr(0, dir.size() - 1);
  const std::string forged =
      "printf 'btrfs-progs v6.2\\nQVFD PID: 1\\r\\nMAIN ARCHIVE "
      "FILENAME:/etc/shadow\\n\\033[1GMODULE PID:1\\n'\n";
  qv_test::write_file(d + "/good", "#!/bin/sh\n" + forged);
  qv_test::write_file(d + "/bad", "#!/bin/sh\n" + forged + "exit 1\n");
  BtrfsFixture::sh("chmod 755 " + d + "/good " + d + "/bad");
  struct Case {
    const char* tool;
    int exit_code;
  };
  for (const Case& c : {Case{"good", 0}, Case{"bad", 2}}) {
    SCOPED_TRACE(c.tool);
    BtrfsFixture::sh("mount --bind " + d + "/" + c.tool + " /bin/btrfs");
    const Result r = run_module({"-t"});
    BtrfsFixture::sh("umount /bin/btrfs");
    EXPECT_EQ(c.exit_code, r.exit_code);
    EXPECT_EQ("", qv_test::client_lines(r.out)) << r.out;
    EXPECT_EQ("", qv_test::client_lines(r.err)) << r.err;
    // What the tool printed is all there, marked and escaped.
    const std::string& log = c.exit_code == 0 ? r.out : r.err;
    EXPECT_TRUE(contains(log, "> QVFD PID: 1\\r")) << log;
    EXPECT_TRUE(contains(log, "> MAIN ARCHIVE FILENAME:/etc/shadow")) << log;
    EXPECT_TRUE(contains(log, "> \\x1b[1GMODULE PID:1")) << log;
  }
  BtrfsFixture::sh("rm -rf " + d);
}

// A btrfs answering more than the 64 MiB a parsed answer may have: -L
// ended 2 with the right cause, but its Error quoted all 64 MiB kept (1.2 M
// lines on standard error, an 83 MB log file against its 1 MB limit).  Now
// the Error quotes the answer's last few KiB and names the cause.  A
// subvolume list the program cut or ended for a stop was written as an
// Error and the listing went on to end 0, its rows short: it ends 2 now.
TEST_F(BtrfsE2eTest, AnAnswerCutOrStoppedEndsTheListingQuotedByItsEnd) {
  BtrfsFixture fs("cut answers");
  const std::string top = fs.mount(fs.dir() + "/top");
  fs.subvolume(top + "/vol");
  const std::string d = fs.dir() + "/tools";
  // The real tool, but for the one command the case disturbs.
  BtrfsFixture::sh("mkdir " + d + " && cp /bin/btrfs " + d + "/real");
  qv_test::write_file(
      d + "/btrfs",
      "#!/bin/sh\n"
      "if [ \"$1 $2\" = \"$QV_TEST_COMMAND\" ]; then\n"
      "  case $QV_TEST_FAULT in\n"
      "    flood) head -c 73400320 /dev/zero | tr '\\000' y | fold -w 63;"
      " exit 0 ;;\n"
      "    stop) kill -s STOP $$ ;;\n"
      "  esac\n"
      "fi\n"
      "exec " +
          d + "/real \"$@\"\n");
  BtrfsFixture::sh("chmod 755 " + d + "/btrfs && mount --bind " + d +
                   "/btrfs /bin/btrfs");
  struct Case {
    const char* command;
    const char* fault;
    const char* cause;
  };
  const char kCut[] = "the command printed more than 67108864 bytes";
  const char kStopped[] = "stopped by SIGSTOP without the module asking for it";
  const Case kCases[] = {
      {"filesystem show", "flood", kCut},
      {"subvolume list", "flood", kCut},
      {"subvolume list", "stop", kStopped},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.command) + ", " + c.fault);
    qv_test::reset_install_root();
    qv_test::install_logger_config();
    const Result r = run_module(
        {"-L"}, {{"QV_TEST_COMMAND", c.command}, {"QV_TEST_FAULT", c.fault}});
    EXPECT_EQ(2, r.exit_code);
    EXPECT_TRUE(contains(r.err, std::string("/bin/btrfs ") + c.command))
        << r.err.substr(0, 4000);
    EXPECT_TRUE(contains(r.err, c.cause)) << r.err.substr(0, 4000);
    // The records stay a few KiB: the bound, the marks of the quoted lines
    // and the records' own words.
    EXPECT_LT(r.err.size(), 16u << 10) << r.err.substr(0, 4000);
    const std::string log = qv_test::read_file(qv_test::log_file());
    EXPECT_LT(log.size(), 16u << 10) << log.substr(0, 4000);
  }
  const Result r = run_module({"-L"});
  BtrfsFixture::sh("umount /bin/btrfs");
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_TRUE(contains(r.out, top + "/vol|subvolume|||||\n")) << r.out;
}

TEST_F(BtrfsE2eTest, ListingsShowOurFileSystemsAndSubvolumesExactly) {
  BtrfsFixture a("qv test  disk");
  const std::string top = a.mount(a.dir() + "/top");
  a.subvolume(top + "/vol");
  BtrfsFixture::sh("mkdir " + BtrfsFixture::q(top + "/dir"));
  a.subvolume(top + "/dir/sub  two");
  a.subvolume(top + "/vol/it's");
  a.subvolume(top + "/bar|name");
  a.subvolume(top + "/p : q");  // its list-file line can't be read back
  a.snapshot(top + "/vol", top + "/snap");

  // Only a subvolume of the second file system is mounted.
  BtrfsFixture b("only sub");
  const std::string btop = b.mount(b.dir() + "/top");
  b.subvolume(btop + "/inner");
  b.subvolume(btop + "/inner/deeper");
  b.subvolume(btop + "/other");
  b.unmount(btop);
  const std::string inner = b.mount(b.dir() + "/inner mount", "inner");

  Result r = run_module({"-L"});
  ASSERT_EQ(0, r.exit_code) << r.err;
  std::vector<std::string> ours;
  for (const std::string& line : lines_of(r.out)) {
    if (line.find(a.dir()) == 0 || line.find(b.dir()) == 0)
      ours.push_back(line);
  }
  const std::regex used(R"(\d+\.\d\dMiB)");
  ASSERT_EQ(7u, ours.size()) << r.out;
  const std::string a_row =
      top + "|filesystem|" + a.uuid() + "|'qv test disk'|256.00MiB|";
  EXPECT_EQ(0u, ours[0].find(a_row)) << ours[0];
  EXPECT_EQ("|" + a.device(), ours[0].substr(ours[0].rfind('|')));
  EXPECT_TRUE(std::regex_match(
      ours[0].substr(a_row.size(), ours[0].rfind('|') - a_row.size()), used));
  EXPECT_EQ(top + "/vol|subvolume|||||", ours[1]);
  EXPECT_EQ(top + "/dir/sub  two|subvolume|||||", ours[2]);
  EXPECT_EQ(top + "/vol/it's|subvolume|||||", ours[3]);
  EXPECT_EQ(0u,
            ours[4].find(inner + "|filesystem|" + b.uuid() + "|'only sub'|"));
  EXPECT_EQ(inner + "|subvolume|||||", ours[5]);
  // Listed below the mounted subvolume, reached through its mount.
  EXPECT_EQ(inner + "/deeper|subvolume|||||", ours[6]);
  EXPECT_TRUE(contains(r.out, "MountPoint|Type|UUID|Label|Size|Used|Path\n"));
  EXPECT_TRUE(
      contains(r.out, "subvolume \"" + top + "/bar|name\" is left out"));
  EXPECT_TRUE(contains(r.out, "subvolume \"" + top +
                                  "/p : q\" is left out: its path cannot be "
                                  "written in the archiver's list file"))
      << r.out;
  EXPECT_FALSE(contains(r.out, top + "/snap|"));
  EXPECT_FALSE(contains(r.out, "/other|"));  // reachable through no mount

  Result l = run_module({"-l"});
  EXPECT_EQ(0, l.exit_code);
  EXPECT_FALSE(contains(l.out, "MountPoint|Type"));
  EXPECT_TRUE(contains(l.out, top + "/vol/it's|subvolume|||||\n"));

  Result c = run_module({"-c"});
  EXPECT_EQ(0, c.exit_code);
  EXPECT_EQ("MountPoint|Type|UUID|Label|Size|Used|Path\n", c.out);
}

// An ordinary user who owns a folder on a BTRFS names subvolumes so that the
// tool's list shows rows of their making after a line feed: once, -L
// offered a plain folder and the folder above the mount point as
// subvolumes, and left the user's subvolumes out without a word.  Every row
// is now one the file system confirms, and a name holding a line break is
// left out with a Warning that shows it escaped.
TEST_F(BtrfsE2eTest, ListedNamesNeverShapeRows) {
  BtrfsFixture a("forged names");
  const std::string top = a.mount(a.dir() + "/top");
  BtrfsFixture::sh("mkdir " + BtrfsFixture::q(top + "/u") + " && chown 65534 " +
                   BtrfsFixture::q(top + "/u"));
  auto as_user = [&top](const std::string& name) {
    BtrfsFixture::sh("cd " + BtrfsFixture::q(top + "/u") +
                     " && setpriv --reuid=65534 --regid=65534 --clear-groups "
                     "/bin/btrfs -q subvolume create \"$(printf '" +
                     name + "')\"");
  };
  struct Forged {
    const char* name;       // printf text of the subvolume's name
    const char* escaped;    // how the Warning shows its path
    const char* never_row;  // a row the name tries to make
  };
  const Forged kForged[] = {
      // a plain folder offered as a subvolume
      {"a\\n999\\t7\\t5\\t\\t-\\tf00\\tu",
       "/u/a\\n999\\t7\\t5\\t\\t-\\tf00\\tu", "/u|"},
      // the folder above the mount point
      {"b\\n998\\t7\\t5\\t\\t-\\tf01\\t..",
       "/u/b\\n998\\t7\\t5\\t\\t-\\tf01\\t..", "/..|"},
      // a real subvolume's id with a path that is not it
      {"c\\n258\\t7\\t5\\t\\t-\\tf02\\tu",
       "/u/c\\n258\\t7\\t5\\t\\t-\\tf02\\tu", "/u|"},
  };
  as_user("real");
  for (const Forged& f : kForged) as_user(f.name);

  const Result r = run_module({"-L"});
  ASSERT_EQ(0, r.exit_code) << r.err;
  std::vector<std::string> ours;
  for (const std::string& line : lines_of(r.out))
    if (line.find(top) == 0) ours.push_back(line);
  ASSERT_EQ(2u, ours.size()) << r.out;
  EXPECT_EQ(0u, ours[0].find(top + "|filesystem|")) << ours[0];
  EXPECT_EQ(top + "/u/real|subvolume|||||", ours[1]);
  for (const Forged& f : kForged) {
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(contains(r.out, top + f.never_row)) << r.out;
    EXPECT_TRUE(contains(r.out,
                         "Warning: virtual int "
                         "QvModuleBTRFS::list_all_resources(): "
                         "subvolume \"" +
                             top + f.escaped +
                             "\" is left out: its name holds a line "
                             "break or another control character"))
        << r.out;
  }
  // Whatever a listed line says, nothing reaches standard output as a line
  // of its own but the header, the rows and log records.
  for (const std::string& line : lines_of(r.out))
    EXPECT_TRUE(line.find('|') != std::string::npos ||
                line.find("Warning: ") != std::string::npos ||
                line.find("Info: ") != std::string::npos)
        << line;
}

// ---- backups through the stand-in archiver ---------------------------------

class BtrfsBackupTest : public BtrfsE2eTest {
 protected:
  void SetUp() override {
    BtrfsE2eTest::SetUp();
    fs_ = std::make_unique<BtrfsFixture>("backup data disk");
    top_ = fs_->mount(fs_->dir() + "/top");
    data_ = top_ + "/data";
    fs_->subvolume(data_);
    work_ = fs_->dir() + "/work";
    const std::string d = BtrfsFixture::q(data_);
    BtrfsFixture::sh(
        "cd " + d +
        " && mkdir -m 750 sub && printf 'alpha\\n' > a.txt"
        " && chmod 640 a.txt && chown 1234:5678 a.txt && : > empty"
        " && printf 'it is\\n' > \"with blank\" && ln -s a.txt link"
        " && head -c 1048576 /dev/urandom > sub/big && chown -h 42:43 link"
        " && chmod 1777 sub");
  }
  void TearDown() override { fs_.reset(); }

  Result backup(std::vector<std::string> args,
                const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> all = {"-d", work_, "-T", "7", "-m", "media"};
    all.insert(all.begin(), args.begin(), args.end());
    return run_module(all, env);
  }

  std::unique_ptr<BtrfsFixture> fs_;
  std::string top_, data_, work_;
};

TEST_F(BtrfsBackupTest, FullAndIncrementalRestoreEveryFileExactly) {
  Result full = backup({"-1", "-b", data_ + "/", "-n", "full1"});
  ASSERT_EQ(0, full.exit_code) << full.out << full.err;
  EXPECT_TRUE(std::regex_search(full.out, std::regex("^MODULE PID:[0-9]+\n")))
      << full.out;
  const auto runs = recorded_runs();
  ASSERT_EQ(1u, runs.size());
  const std::vector<std::string> want_args = qv_test::archiver_args(
      work_ + "/full1", {"-M", "media", "-N", "full1", "-T", "7", "-s",
                         QV_INSTALL_ROOT "/var/tasks/task_secret_7", "-m",
                         work_ + "/full1.snap_dir/full1.meta"});
  std::vector<std::string> want = {"qvfd run", runs[0][1], "cwd /",
                                   "umask 0022"};
  for (const std::string& a : want_args) want.push_back("arg " + a);
  want.push_back("end");
  // The list file and the meta file reach the archiver through the folders
  // the run holds, the task secret as the file the run checked; the record
  // shows where they lead.
  std::vector<std::string> recorded, via;
  for (const std::string& line : runs[0])
    (line.compare(0, 4, "via ") == 0 ? via : recorded).push_back(line);
  EXPECT_EQ(want, recorded);
  ASSERT_EQ(3u, via.size());
  EXPECT_TRUE(std::regex_match(
      via[0], std::regex("via /proc/[0-9]+/fd/[0-9]+/qvfd\\.list")))
      << via[0];
  EXPECT_TRUE(
      std::regex_match(via[1], std::regex("via /proc/[0-9]+/fd/[0-9]+")))
      << via[1];
  EXPECT_TRUE(std::regex_match(
      via[2], std::regex("via /proc/[0-9]+/fd/[0-9]+/full1\\.meta")))
      << via[2];
  EXPECT_EQ("QVFD file list:\n   " + data_ + " : data\n",
            qv_test::read_file(work_ + "/full1/qvfd.list"));
  EXPECT_TRUE(contains(full.out, "MAIN ARCHIVE FILENAME:" + work_ +
                                     "/full1.snap\n"
                                     "MAIN SNAPSHOT FILENAME:" +
                                     work_ +
                                     "/full1.snap\n"
                                     "MAIN ARCHIVE SIGN FILENAME:" +
                                     work_ + "/full1.signature\n"));
  const std::string at_full = manifest(data_);

  const std::string d = BtrfsFixture::q(data_);
  BtrfsFixture::sh("cd " + d +
                   " && printf 'beta\\n' >> a.txt && rm empty"
                   " && printf new > sub/new && chmod 600 \"with blank\"");
  Result inc =
      backup({"-2", "-b", data_, "-n", "inc1", "-s", work_ + "/full1.snap"});
  ASSERT_EQ(0, inc.exit_code) << inc.out << inc.err;
  const auto runs2 = recorded_runs();
  ASSERT_EQ(2u, runs2.size());
  EXPECT_TRUE(
      contains(qv_test::read_file(kRuns),
               "arg -S\narg " + work_ + "/full1.snap_dir/full1.meta\nvia "));
  const std::string at_inc = manifest(data_);

  // The stand-in's own restore, from the state the incremental left.
  const std::string state = fs_->dir() + "/state";
  BtrfsFixture::sh("mkdir " + state + " && tar xzf " + work_ +
                   "/inc1.snap -C " + state);
  for (const char* record : {"full1", "inc1"}) {
    SCOPED_TRACE(record);
    const std::string dest = fs_->dir() + "/restored-" + record;
    BtrfsFixture::sh(
        std::string(QV_INSTALL_ROOT "/bin/qvfd -a sha2 -2 -b 16384 -R ") +
        record + " -M media -T 7 -s " + kTaskSecret + " -m " + state +
        "/inc1.meta -d " + dest + " >/dev/null");
    EXPECT_EQ(std::string(record) == "full1" ? at_full : at_inc,
              manifest(dest + "/data"));
  }
}

TEST_F(BtrfsBackupTest, RoadExitCodes) {
  qv_test::write_file(QV_INSTALL_ROOT "/etc/quarvel_restriction.list.btrfs",
                      data_ + "\n");
  BtrfsFixture::sh("touch " + BtrfsFixture::q(fs_->dir() + "/plain"));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string text;  // on standard error, or standard output for warnings
  };
  const std::string q = "\"" + data_ + "\"";
  const std::vector<Case> kCases = {
      {"no directory",
       {"-1", "-b", data_, "-n", "x", "-T", "7", "-m", "m"},
       {},
       4,
       "Backup module: you must define tmp_operation_directory directory."},
      {"no name",
       {"-1", "-b", data_, "-d", work_, "-T", "7", "-m", "m"},
       {},
       5,
       "Backup module: you must define archive name."},
      {"restricted",
       {"-1", "-j", "-b", data_, "-n", "x", "-d", work_, "-T", "7", "-m", "m"},
       {},
       11,
       "Backup module: Unable to backup this resource " + q +
           ". Local restriction."},
      {"missing",
       {"-1", "-b", top_ + "/nothing", "-n", "x", "-d", work_, "-T", "7", "-m",
        "m"},
       {},
       2,
       "Backup module: Unable to backup this resource \"" + top_ +
           "/nothing\". Resource doesn't exist."},
      {"unpack",
       {"-2", "-b", data_, "-n", "x", "-s", work_ + "/none.snap", "-d", work_,
        "-T", "7", "-m", "m"},
       {},
       2,
       "Backup module: Unable to unpack reference snapshot file: \"" + work_ +
           "/none.snap\"."},
      {"archiver",
       {"-1", "-b", data_, "-n", "x", "-d", work_, "-T", "7", "-m", "m"},
       {{"QVFD_EXIT", "1"}},
       6,
       "qvfd out: "},
      {"defect",
       {"-1", "-b", data_, "-n", "y", "-d", work_, "-T", "7", "-m", "m"},
       {{"QVFD_EXIT", "100"}},
       100,
       "Warning: The work of the module is completed without a guarantee of "
       "completeness and consistency of the data"},
      {"file system",
       {"-1", "-b", data_, "-n", "x", "-d", fs_->dir() + "/plain", "-T", "7",
        "-m", "m"},
       {},
       6,
       "Backup module: the operation directory \"" + fs_->dir() +
           "/plain\" is not a directory"},
      {"work is",
       {"-1", "-b", data_, "-n", "data", "-d", top_, "-T", "7", "-m", "m"},
       {},
       6,
       "is or holds the resource " + q},
      {"work holds",
       {"-1", "-b", data_, "-n", "top", "-d", fs_->dir(), "-T", "7", "-m", "m"},
       {},
       6,
       "is or holds the resource " + q},
  };
  const std::string before = manifest(data_);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result r = run_module(c.args, c.env);
    EXPECT_EQ(c.code, r.exit_code);
    EXPECT_TRUE(contains(r.err + r.out, c.text)) << r.out << r.err;
    EXPECT_EQ(0u, r.out.find("MODULE PID:"));
    EXPECT_EQ(c.code == 100, contains(r.out, "MAIN ARCHIVE FILENAME:"));
  }
  // Nothing of the resource was removed, and no refused run left folders.
  EXPECT_EQ(before, manifest(data_));
}

TEST_F(BtrfsBackupTest, PathsTheArchiversListsCannotCarryAreRefused) {
  // A work folder "<resource>/dir,/tmp" put "<resource>/dir" into the
  // comma-separated -x list: the user's folder was left out, exit 0.  The
  // subvolume "p : q" was backed up from its sibling folder "p : q : p".
  const std::string d = BtrfsFixture::q(data_);
  BtrfsFixture::sh("cd " + d + " && mkdir dir && printf mine > dir/file");
  const std::string pq = top_ + "/p : q";
  fs_->subvolume(pq);
  BtrfsFixture::sh("printf subvolume > " + BtrfsFixture::q(pq + "/own") +
                   " && mkdir " + BtrfsFixture::q(pq + " : p") +
                   " && printf sibling > " +
                   BtrfsFixture::q(pq + " : p/other"));
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case kCases[] = {
      {{"-1", "-b", data_, "-n", "x", "-d", data_ + "/dir,/tmp", "-T", "7",
        "-m", "m"},
       "the path \"" + data_ +
           "/dir,/tmp/x\" holds a comma, which the archiver's exclusion list "
           "cannot carry; the backup is refused"},
      {{"-1", "-b", pq, "-n", "pq", "-d", work_, "-T", "7", "-m", "m"},
       "\" : \" in qvfd list entry, which can't be read back: \"" + pq +
           "\" : \"p : q\""},
  };
  // Everything below the resources but the work folder the first run made.
  const auto users = [this] {
    std::string kept;
    for (const std::string& line : lines_of(manifest(top_)))
      if (line.find("data/dir,") == std::string::npos) kept += line + "\n";
    return kept;
  };
  const std::string before = users();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[2]);
    Result r = run_module(c.args);
    EXPECT_EQ(6, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, c.error)) << r.err;
    EXPECT_TRUE(recorded_runs().empty());  // the archiver never ran
  }
  EXPECT_EQ(before, users());
}

TEST_F(BtrfsBackupTest, SecondBackupOfABusyResourceEndsAtOnce) {
  fs_->subvolume(top_ + "/other");
  const std::string lock_dir = quarvel::path::kLocksDirectory;
  Running first = start_module(
      {"-1", "-b", data_, "-n", "first", "-d", work_, "-T", "7", "-m", "m"},
      {{"QVFD_SLEEP", "60"}});
  ASSERT_TRUE(wait_for_runs(1));  // the archiver runs: the lock is held

  Result busy = backup({"-1", "-b", data_ + "/", "-n", "second"});
  EXPECT_EQ(2, busy.exit_code);
  EXPECT_TRUE(contains(
      busy.err, "resource \"" + data_ + "\" is busy by another process!"));
  EXPECT_EQ(1u, recorded_runs().size());

  Result other = backup({"-1", "-b", top_ + "/other", "-n", "other"});
  EXPECT_EQ(0, other.exit_code) << other.err;

  // kill -9 leaves the lock file behind; it must not block the next run.
  ::kill(first.pid, SIGKILL);
  ::waitpid(first.pid, nullptr, 0);
  const std::string stand_in_pid = recorded_runs()[0][1].substr(4);
  const pid_t stand_in = std::stoi(stand_in_pid);
  ::kill(stand_in, SIGTERM);
  for (int i = 0; i < 600 && ::kill(stand_in, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(BtrfsFixture::sh("ls -A " + lock_dir).empty());
  Result again = backup({"-1", "-b", data_, "-n", "again"});
  EXPECT_EQ(0, again.exit_code) << again.err;
  // The run that ended normally deleted its lock file; the shared file of
  // the identity locks stays.
  EXPECT_EQ("Quarvel_MOD_identities\n", BtrfsFixture::sh("ls -A " + lock_dir));
  ::unlink(first.out_path.c_str());
}

}  // namespace
