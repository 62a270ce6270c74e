// What an ordinary user can lay in the run's way, on real BTRFS: a work or
// state folder of theirs, a list or a link put in after the run's checks
// while the archiver waits, a link at D, at D's parent or at a restore's
// destination, a state file of theirs at D/N.snap.  Root's own files stay
// byte-identical, no record holds root-only data, and a run that backed up
// anything but the resource never ends 0.  D and DEST another user could
// change (theirs, in theirs, open to all) are refused on every run, before
// anything is made; ordinary runs keep working with D and DEST of root's
// under /tmp, through root's link, on ext4 and on tmpfs; a link planted in
// a lock folder left open goes; and everything the run makes has its own
// mode whatever the caller's umask.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_paths.h"
#include "support/btrfs_fixture.h"
#include "support/e2e_runs.h"
#include "support/e2e_support.h"

namespace {

using qv_test::BtrfsFixture;
using qv_test::contains;
using qv_test::lexists;
using qv_test::manifest;
using qv_test::recorded_runs;

constexpr char kStore[] = QV_INSTALL_ROOT "/var/qvfd-store";
constexpr char kResourceMark[] = "resource-marker-7f3a";
constexpr char kRootOnlyMark[] = "root-only-marker-c91e";

std::string q(const std::string& s) { return BtrfsFixture::q(s); }

// Runs a shell command as the ordinary user nobody.
void as_user(const std::string& command) {
  BtrfsFixture::sh("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c " +
                   q(command));
}

// The run's exit code and its merged output.
struct Ended {
  int code = -1;
  std::string out;
};

Ended finish(const qv_test::Running& running) {
  int status = 0;
  ::waitpid(running.pid, &status, 0);
  Ended ended;
  ended.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ended.out = qv_test::read_file(running.out_path);
  ::unlink(running.out_path.c_str());
  return ended;
}

// Runs the program; when `while_held` is given, the archiver waits after
// it was started (before it reads anything it was given) until that
// command has run as the user.  A run that ends before it starts the
// archiver never waits.
Ended run(const std::vector<std::string>& args, const std::string& while_held,
          const std::string& go) {
  const std::size_t before = recorded_runs().size();
  const qv_test::Running running =
      qv_test::start_module(args, {{"QVFD_HOLD_UNTIL", go}});
  bool started = false;
  for (int i = 0; i < 1200 && !started; ++i) {
    started = recorded_runs().size() > before;
    int status = 0;
    if (!started && ::waitpid(running.pid, &status, WNOHANG) == running.pid) {
      Ended ended;
      ended.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      ended.out = qv_test::read_file(running.out_path);
      ::unlink(running.out_path.c_str());
      return ended;
    }
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (started && !while_held.empty()) as_user(while_held);
  BtrfsFixture::sh("touch " + q(go));
  return finish(running);
}

class OtherUsersTest : public qv_test::ArchiverRunTest {
 protected:
  void SetUp() override {
    ArchiverRunTest::SetUp();
    if (HasFatalFailure()) return;
    fs_ = std::make_unique<BtrfsFixture>("other users");
    // An ordinary user may reach the file system's folders, not the image.
    BtrfsFixture::sh("chmod 0711 " + q(fs_->dir()));
    top_ = fs_->mount(fs_->dir() + "/top");
    sv_ = top_ + "/sv";
    fs_->subvolume(sv_);
    secret_ = top_ + "/secret";
    BtrfsFixture::sh(
        "cd " + q(top_) + " && printf '" + kResourceMark +
        "\\n' > sv/a.txt && mkdir sv/sub && head -c 20000 /dev/urandom >"
        " sv/sub/blob && mkdir secret && printf '" +
        kRootOnlyMark + "\\n' > secret/victim && chmod 0600 secret/victim" +
        " && chmod 0700 secret");
    root_only_ = manifest(secret_);
    resource_ = manifest(sv_);
  }
  void TearDown() override { fs_.reset(); }

  // A folder of the user nobody's (0755) in the file system's top.
  std::string users_folder(const std::string& name) {
    const std::string folder = top_ + "/" + name;
    BtrfsFixture::sh("mkdir " + q(folder) + " && chown 65534:65534 " +
                     q(folder));
    return folder;
  }
  // A state file of a full backup of the resource, copied to `to`.
  void state_file(const std::string& to) {
    if (base_.empty()) {
      const std::string work = top_ + "/base-work";
      const qv_test::Result r =
          qv_test::run_module({"-1", "-b", sv_, "-d", work, "-n", "base", "-T",
                               "7", "-m", "media"});
      ASSERT_EQ(0, r.exit_code) << r.out << r.err;
      base_ = work + "/base.snap";
    }
    BtrfsFixture::sh("cp " + q(base_) + " " + q(to));
  }
  // Root's files are as they were, no record holds them, and a run that
  // ended 0 made a record of the resource.
  void expect_roots_files_untouched(int code) {
    EXPECT_EQ(root_only_, manifest(secret_));
    EXPECT_EQ("", BtrfsFixture::sh("grep -rla " + std::string(kRootOnlyMark) +
                                   " " + kStore + " 2>/dev/null || true"));
    if (code == 0) {
      EXPECT_NE("", BtrfsFixture::sh("grep -rla " + std::string(kResourceMark) +
                                     " " + kStore + " 2>/dev/null || true"));
    }
    EXPECT_EQ(resource_, manifest(sv_));
  }

  std::unique_ptr<BtrfsFixture> fs_;
  std::string top_, sv_, secret_, root_only_, resource_, base_;
};

// A folder the user made (or put in place of the run's) was taken for the
// run's own, and root's archiver was handed paths into it: it backed up a
// root-only folder from the user's list (exit 0), wrote its meta file
// through the user's link over a root-only file, or wrote a backup and
// restored into the folder a link of the user's led to.
TEST_F(OtherUsersTest, WhatAnotherUserLaysInTheWayIsNeverTaken) {
  const std::string list =
      "printf 'QVFD file list:\\n   " + top_ + "/secret : secret\\n' > ";
  struct Case {
    const char* name;
    bool restore;
    std::string before;      // as the user, in the user's folder "@"
    std::string while_held;  // as the user while the archiver waits
    std::string d;           // -d
    int code;
    std::string message;
    std::vector<std::string> target = {"-T", "7", "-m", "media"};
  };
  // Since the archiver writes into D by name, a D the user can write is
  // refused before anything is made, whatever the user laid in it.
  const std::string users_d =
      "the operation directory \"@\" belongs to another user (owner uid "
      "65534, mode 0755); give a folder that only root can change";
  const std::vector<Case> kCases = {
      {"work folder made by the user, list swapped", false, "mkdir @/arch",
       list + "@/arch/mine && mv -f @/arch/mine @/arch/qvfd.list", "@", 6,
       users_d},
      {"work folder of the run's renamed aside for the user's", false, "",
       "mv @/arch @/aside && mkdir @/arch && " + list + "@/arch/qvfd.list", "@",
       6, users_d},
      {"state folder made by the user, meta link planted", false,
       "mkdir @/arch.snap_dir",
       "ln -s " + secret_ + "/victim @/arch.snap_dir/arch.meta", "@", 6,
       users_d},
      {"state folder of the run's swapped for the user's with a meta link",
       false, "",
       "mv @/arch.snap_dir @/aside && mkdir @/arch.snap_dir && ln -s " +
           secret_ + "/victim @/arch.snap_dir/arch.meta",
       "@", 6, users_d},
      {"a link at D/N.signature of a signed backup",
       false,
       "ln -s " + secret_ + "/victim @/arch.signature",
       "",
       "@",
       6,
       users_d,
       {"-T", "7", "-m", "media", "--dgst"}},
      {"links at the archive's names of an autonomous backup",
       false,
       "ln -s " + secret_ + "/victim @/arch.qvfd && ln -s " + secret_ +
           "/victim @/arch.qvfd.signature",
       "",
       "@",
       6,
       users_d,
       {"--autonomous", "--dgst"}},
      {"D a link of the user's to a root-only folder", false,
       "ln -s " + secret_ + " @/d", "", "@/d", 6, "can't be reached safely"},
      {"D's parent a link of the user's", false, "ln -s " + top_ + " @/p", "",
       "@/p/secret", 6, "can't be reached safely"},
      {"D/N.snap made by the user", false,
       "printf mine > @/arch.snap && chmod 0666 @/arch.snap", "", "@", 6,
       users_d},
      {"destination a link of the user's to a root-only folder", true,
       "ln -s " + secret_ + " @/dest", "", "@/dest", 7,
       "can't be reached safely"},
      {"destination the run would make in the user's folder", true, "",
       "mv @/dest @/aside && ln -s " + secret_ + " @/dest", "@/dest", 7,
       "\"@/dest\" would be made (owner uid 0) in \"@\" of another user "
       "(owner uid 65534); give a folder that only root can change"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(++n);
    const std::string u = users_folder("u" + id);
    // Each case's record is its own.
    BtrfsFixture::sh("rm -f " + std::string(kStore) + "/arch.qvfd");
    const auto in_u = [&u](std::string text) {
      for (std::string::size_type at = text.find('@'); at != std::string::npos;
           at = text.find('@', at + u.size()))
        text.replace(at, 1, u);
      return text;
    };
    if (!c.before.empty()) as_user(in_u(c.before));
    std::vector<std::string> args;
    if (c.restore) {
      state_file(u + "/base.snap");
      if (HasFatalFailure()) return;
      args = {"-r", "base", "-m",      "media", "-T",
              "7",  "-d",   in_u(c.d), "-M",    u + "/base.snap"};
    } else {
      args = {"-1", "-b", sv_, "-d", in_u(c.d), "-n", "arch"};
      args.insert(args.end(), c.target.begin(), c.target.end());
    }
    const std::string users_before = manifest(u);
    const Ended ended = run(args, in_u(c.while_held), fs_->dir() + "/go" + id);
    EXPECT_EQ(c.code, ended.code) << ended.out;
    EXPECT_TRUE(contains(ended.out, in_u(c.message))) << ended.out;
    EXPECT_FALSE(contains(ended.out, "MAIN ARCHIVE FILENAME:")) << ended.out;
    expect_roots_files_untouched(ended.code);
    // What the user had stays theirs, as it was.
    if (lexists(u + "/arch.snap")) {
      EXPECT_EQ("mine", qv_test::read_file(u + "/arch.snap"));
    } else if (c.while_held.empty()) {
      EXPECT_EQ(users_before, manifest(u));
    }
  }
}

// D or DEST another user could change: theirs, made by them in /tmp, open
// to all, or one the run would make in theirs (where the next run would
// refuse what this one made, and did: 0 once, then 6 forever).  Refused on
// the first run as on every later one, with what to do, and nothing made.
TEST_F(OtherUsersTest, FoldersAnotherUserCouldChangeAreRefusedOnEveryRun) {
  const std::string u = users_folder("u");
  const std::string tmp_users = BtrfsFixture::sh(
      "setpriv --reuid=65534 --regid=65534 --clear-groups mktemp -d "
      "/tmp/qv-user.XXXXXX | tr -d '\\n'");
  const std::string open_to_all = top_ + "/open";
  BtrfsFixture::sh("mkdir " + q(open_to_all) + " && chmod 0777 " +
                   q(open_to_all) + " && mkdir " + q(u + "/roots") +
                   " && chown 0:0 " + q(u + "/roots"));
  const std::string states = top_ + "/states";
  BtrfsFixture::sh("mkdir -m 0700 " + q(states));
  state_file(states + "/base.snap");
  if (HasFatalFailure()) return;
  const std::string advice =
      "; give a folder that only root can change, on a path through folders "
      "no other user owns, such as one under /var/lib or /srv (to restore "
      "for a user, restore there and hand the files over afterwards)";
  struct Case {
    const char* name;
    bool restore;
    std::string d;
    std::string message;
  };
  const Case kCases[] = {
      {"D of the user's", false, u,
       "the operation directory \"" + u +
           "\" belongs to another user (owner uid 65534, mode 0755)" + advice},
      {"D to be made in the user's folder", false, u + "/backups",
       "can't be reached safely: \"" + u +
           "/backups\" would be made (owner uid 0) in \"" + u +
           "\" of another user (owner uid 65534)" + advice},
      {"D of root's in the user's folder", false, u + "/roots",
       "can't be reached safely: \"" + u +
           "/roots\" (owner uid 0) is reached from \"" + u +
           "\" of another user (owner uid 65534)" + advice},
      {"D the user made in /tmp", false, tmp_users,
       "\" belongs to another user (owner uid 65534, mode 0700)" + advice},
      {"D of root's open to all", false, open_to_all,
       "\" can be written by other users (owner uid 0, mode 0777)" + advice},
      {"DEST of the user's", true, u,
       "\" belongs to another user (owner uid 65534, mode 0755)" + advice},
      {"DEST to be made in the user's folder", true, u + "/dest",
       "/dest\" would be made (owner uid 0) in \"" + u +
           "\" of another user (owner uid 65534)" + advice},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string before = manifest(u) + manifest(tmp_users) +
                               manifest(open_to_all) + manifest(states);
    const std::vector<std::string> args =
        c.restore
            ? std::vector<std::string>{"-r", "base",
                                       "-m", "media",
                                       "-T", "7",
                                       "-d", c.d,
                                       "-M", states + "/base.snap"}
            : std::vector<std::string>{"-1",   "-b", sv_, "-d", c.d,    "-n",
                                       "arch", "-T", "7", "-m", "media"};
    for (int n = 1; n <= 2; ++n) {
      SCOPED_TRACE("run " + std::to_string(n));
      const qv_test::Result r = qv_test::run_module(args);
      EXPECT_EQ(c.restore ? 7 : 6, r.exit_code) << r.out << r.err;
      EXPECT_TRUE(contains(r.err, c.message)) << r.err;
      EXPECT_FALSE(contains(r.out, "MAIN ARCHIVE FILENAME:")) << r.out;
      EXPECT_EQ(before, manifest(u) + manifest(tmp_users) +
                            manifest(open_to_all) + manifest(states));
    }
  }
  EXPECT_EQ(1u, recorded_runs().size());  // the base backup alone
  BtrfsFixture::sh("rm -rf " + q(tmp_users));
}

// Ordinary runs with D and DEST made by root under /tmp, reached through a
// link root made there, on ext4 and on tmpfs, stay byte-identical round
// trips.
TEST_F(OtherUsersTest, FoldersOfRootsUnderTmpAndOnOtherFileSystemsStillWork) {
  const std::string tmp_roots =
      BtrfsFixture::sh("mktemp -d /tmp/qv-root.XXXXXX | tr -d '\\n'");
  const std::string tmp_link = tmp_roots + "-link";
  BtrfsFixture::sh("ln -s " + q(tmp_roots) + " " + q(tmp_link));
  const std::string ext4_image = fs_->dir() + "/ext4.img";
  BtrfsFixture::sh("truncate -s 32M " + q(ext4_image) + " && mkfs.ext4 -q -F " +
                   q(ext4_image));
  const qv_test::Mounted ext4(fs_->dir() + "/ext4", "-o loop " + q(ext4_image));
  const qv_test::Mounted tmpfs(fs_->dir() + "/tmpfs",
                               "-t tmpfs -o mode=0755 tmpfs");
  struct Case {
    const char* name;
    std::string d;
  };
  const Case kCases[] = {{"D made by root in /tmp", tmp_roots + "/d"},
                         {"D through root's link in /tmp", tmp_link},
                         {"D on ext4", fs_->dir() + "/ext4/d"},
                         {"D on tmpfs", fs_->dir() + "/tmpfs/d"}};
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string full = "full" + std::to_string(++n);
    const std::string inc = "inc" + std::to_string(n);
    const qv_test::Result f = qv_test::run_module(
        {"-1", "-b", sv_, "-d", c.d, "-n", full, "-T", "7", "-m", "media"});
    ASSERT_EQ(0, f.exit_code) << f.out << f.err;
    BtrfsFixture::sh("printf more >> " + q(sv_ + "/a.txt"));
    const qv_test::Result i =
        qv_test::run_module({"-2", "-b", sv_, "-d", c.d, "-n", inc, "-T", "7",
                             "-m", "media", "-s", c.d + "/" + full + ".snap"});
    ASSERT_EQ(0, i.exit_code) << i.out << i.err;
    const std::string dest = c.d + "/dest" + std::to_string(n);
    const qv_test::Result r =
        qv_test::run_module({"-r", inc, "-m", "media", "-T", "7", "-d", dest,
                             "-M", c.d + "/" + inc + ".snap"});
    ASSERT_EQ(0, r.exit_code) << r.out << r.err;
    EXPECT_EQ(manifest(sv_), manifest(dest + "/sv"));
  }
  BtrfsFixture::sh("rm -rf " + q(tmp_roots) + " " + q(tmp_link));
}

// A lock folder an earlier version left open to all, with a link of the
// user's at the lock file every backup takes: the link goes with a Warning
// naming it and its owner, the backup ends 0, and root's file stays as it
// was.
TEST_F(OtherUsersTest, LinkPlantedInAnOpenLockFolderGoesAndTheBackupEnds0) {
  const std::string locks = quarvel::path::kLocksDirectory;
  const std::string planted = locks + "/Quarvel_MOD_identities";
  BtrfsFixture::sh("mkdir -p " + q(locks) + " && chmod 0777 " + q(locks));
  as_user("ln -s " + secret_ + "/victim " + planted);
  const std::string d = top_ + "/d";
  const qv_test::Result r = qv_test::run_module(
      {"-1", "-b", sv_, "-d", d, "-n", "arch", "-T", "7", "-m", "media"});
  EXPECT_EQ(0, r.exit_code) << r.out << r.err;
  EXPECT_TRUE(
      contains(r.out + r.err, "Warning: lock file \"" + planted +
                                  "\": a symbolic link to \"" + secret_ +
                                  "/victim\" of user 65534 stood at its name"))
      << r.out << r.err;
  expect_roots_files_untouched(r.exit_code);
  struct stat st {};
  ASSERT_EQ(0, ::stat(locks.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
}

// Started with umask 000, the run made its folders and files open to
// everyone: a user who owns nothing could rewrite the list or plant a link
// in the state folder.  Each now has its own mode.
TEST_F(OtherUsersTest, WhatTheRunMakesHasItsOwnModeWhateverTheUmask) {
  const std::string d = top_ + "/made/d";
  const std::string dest = top_ + "/restored/dest";
  const std::string go = fs_->dir() + "/go";
  const auto mode_of = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 01000u;
  };
  std::map<std::string, unsigned> seen;
  const mode_t old = ::umask(0);
  const qv_test::Running running = qv_test::start_module(
      {"-1", "-b", sv_, "-d", d, "-n", "arch", "-T", "7", "-m", "media"},
      {{"QVFD_HOLD_UNTIL", go}});
  ::umask(old);
  if (qv_test::wait_for_runs(1)) {
    for (const char* name : {"", "/arch", "/arch/qvfd.list", "/arch.snap_dir",
                             "/arch.snap_dir/leveldb"})
      seen[std::string("D") + name] = mode_of(d + name);
  }
  BtrfsFixture::sh("touch " + q(go));
  const Ended backup = finish(running);
  ASSERT_EQ(0, backup.code) << backup.out;
  seen["D/arch.snap"] = mode_of(d + "/arch.snap");
  seen["D's parent"] = mode_of(top_ + "/made");

  ::umask(0);
  const qv_test::Result restore =
      qv_test::run_module({"-r", "arch", "-m", "media", "-T", "7", "-d", dest,
                           "-M", d + "/arch.snap"});
  ::umask(old);
  ASSERT_EQ(0, restore.exit_code) << restore.out << restore.err;
  seen["DEST"] = mode_of(dest);
  seen["DEST's parent"] = mode_of(top_ + "/restored");

  const std::map<std::string, unsigned> want = {
      {"D", 0755},
      {"D's parent", 0755},
      {"D/arch", 0700},
      {"D/arch/qvfd.list", 0600},
      {"D/arch.snap_dir", 0700},
      {"D/arch.snap_dir/leveldb", 0700},
      {"D/arch.snap", 0600},
      {"DEST", 0755},
      {"DEST's parent", 0755}};
  EXPECT_EQ(want, seen);
  EXPECT_EQ(manifest(sv_), manifest(dest + "/sv"));
}

}  // namespace
