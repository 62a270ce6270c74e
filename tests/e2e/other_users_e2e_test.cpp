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
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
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
#include "support/holding_child.h"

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
  // A record of a set-user-ID copy of id of root's, as a user could make
  // one: backed up from the subvolume ev as "evil"; its work folder is
  // top_/evwork.
  void users_record() {
    const std::string ev = top_ + "/ev";
    fs_->subvolume(ev);
    BtrfsFixture::sh("cp /usr/bin/id " + q(ev + "/id") + " && chmod 4755 " +
                     q(ev + "/id"));
    const qv_test::Result evil =
        qv_test::run_module({"-1", "-b", ev, "-d", top_ + "/evwork", "-n",
                             "evil", "-T", "7", "-m", "media"});
    ASSERT_EQ(0, evil.exit_code) << evil.out << evil.err;
  }
  // No set-user-ID file was made anywhere but in ev.
  void expect_no_setuid_file_made() {
    EXPECT_EQ("", BtrfsFixture::sh(
                      "find " + q(top_) + " -type f -perm /6000 ! -path " +
                      q(top_ + "/ev/*") + " -print 2>/dev/null || true"));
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
       "\"@/dest\" would be made (owner uid 0) in \"@\", which belongs to "
       "another user (owner uid 65534, mode 0755); give a folder that only "
       "root can change"},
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
      // The client's state file is root's, in a folder of root's.
      const std::string state = top_ + "/state" + id + "/base.snap";
      BtrfsFixture::sh("mkdir " + q(top_ + "/state" + id));
      state_file(state);
      if (HasFatalFailure()) return;
      args = {"-r", "base", "-m",      "media", "-T",
              "7",  "-d",   in_u(c.d), "-M",    state};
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
           "\", which belongs to another user (owner uid 65534, mode 0755)" +
           advice},
      {"D of root's in the user's folder", false, u + "/roots",
       "can't be reached safely: \"" + u +
           "/roots\" (owner uid 0) is reached from \"" + u +
           "\", which belongs to another user (owner uid 65534, mode 0755)" +
           advice},
      {"D the user made in /tmp", false, tmp_users,
       "\" (owner uid 65534) is reached from \"/tmp\", which can be written "
       "by other users (owner uid 0, mode 1777), and the entry is not root's "
       "or the run's user's (owner uid 65534)" +
           advice},
      {"D of root's open to all", false, open_to_all,
       "\" can be written by other users (owner uid 0, mode 0777)" + advice},
      {"DEST of the user's", true, u,
       "\" belongs to another user (owner uid 65534, mode 0755)" + advice},
      {"DEST to be made in the user's folder", true, u + "/dest",
       "/dest\" would be made (owner uid 0) in \"" + u +
           "\", which belongs to another user (owner uid 65534, mode 0755)" +
           advice},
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

// What a process that opens `file` (as the user nobody, or as root) takes:
// a whole-file write lock of `kind`.
enum LockKind { kOpenFile, kFlock, kRecord };
std::function<bool()> lock_of(const std::string& file, int kind,
                              bool as_nobody) {
  return [file, kind, as_nobody] {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
                      ::setuid(65534) != 0))
      return false;
    const int fd = ::open(file.c_str(), O_RDWR);  // kept open
    return fd >= 0 && (kind == kOpenFile ? ::fcntl(fd, F_OFD_SETLK, &whole) == 0
                       : kind == kFlock  ? ::flock(fd, LOCK_EX | LOCK_NB) == 0
                                         : ::fcntl(fd, F_SETLK, &whole) == 0);
  };
}

// An earlier version left the lock folder 0777 and its files 0666.  A full
// folder of the user's at the shared lock file's name ended every backup 2
// ("Is a directory"), and so did an open file lock the user took on that
// file while it was 0666; a flock lock stayed on it unseen.  Each goes with
// a Warning naming it and its owner, and the backup ends 0; a record lock
// of a root process (a run of an earlier version) still keeps the backup
// out as before.
TEST_F(OtherUsersTest, NothingAUserLeftInAnOpenLockFolderBlocksABackup) {
  const std::string locks = quarvel::path::kLocksDirectory;
  const std::string shared = locks + "/Quarvel_MOD_identities";
  struct Case {
    const char* name;
    std::string lay;  // run as the user nobody
    int kind;         // a LockKind, or -1: nothing held
    bool root_holds;
    std::string warning;  // empty: the backup is busy
  };
  const std::string replaced =
      "Warning: lock file \"" + shared +
      "\" could be opened by other users (owner uid 0, mode 0666) and was "
      "locked by process ";
  const Case kCases[] = {
      {"a full folder of the user's",
       "rm " + shared + " && mkdir -p " + shared + "/inner && echo x > " +
           shared + "/inner/kept",
       -1, false,
       "Warning: lock file \"" + shared +
           "\": a folder of user 65534 stood at its name; it was removed"},
      {"an open file lock", "", kOpenFile, false,
       " of user 65534 (an open file lock): a new lock file replaces it"},
      {"a flock lock", "", kFlock, false,
       " of user 65534 (a flock lock): a new lock file replaces it"},
      {"a record lock", "", kRecord, false,
       " of user 65534 (a record lock): a new lock file replaces it"},
      {"a root process's record lock", "", kRecord, true, ""},
  };
  const std::string d = top_ + "/d";
  int record = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BtrfsFixture::sh("rm -rf " + q(locks) + " " + q(d) + " && mkdir -p " +
                     q(locks) + " && chmod 0777 " + q(locks) + " && touch " +
                     q(shared) + " && chmod 0666 " + q(shared));
    if (!c.lay.empty()) as_user(c.lay);
    std::unique_ptr<qv_test::HoldingChild> holder;
    if (c.kind >= 0) {
      holder = std::make_unique<qv_test::HoldingChild>(
          lock_of(shared, c.kind, !c.root_holds));
      ASSERT_TRUE(holder->locked());
    }
    const qv_test::Result r = qv_test::run_module(
        {"-1", "-b", sv_, "-d", d, "-n", "open" + std::to_string(++record),
         "-T", "7", "-m", "media"});
    if (c.warning.empty()) {
      EXPECT_EQ(2, r.exit_code) << r.out << r.err;
      EXPECT_TRUE(contains(r.err, "is busy by another process!")) << r.err;
      continue;
    }
    EXPECT_EQ(0, r.exit_code) << r.out << r.err;
    const std::string expected =
        holder ? replaced + std::to_string(holder->pid()) + c.warning
               : c.warning;
    EXPECT_TRUE(contains(r.out, expected)) << expected << "\n" << r.out;
    expect_roots_files_untouched(r.exit_code);
    struct stat st {};
    ASSERT_EQ(0, ::stat(locks.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
  }
  BtrfsFixture::sh("rm -rf " + q(locks) + " " + q(d));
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

// The resource was checked where its path led and handed to the archiver by
// its path: with the user's subvolume below a folder of theirs, they
// exchanged the folder on the way for a link as the archiver started, and
// the root-only folder -j lists was packed ("completed successfully", exit
// 0).  A resource whose way another user could change is refused before the
// archiver starts; a user's subvolume in a folder only root may write is
// backed up as before.
TEST_F(OtherUsersTest, ResourceOnAWayAnotherUserCouldChangeIsRefused) {
  const std::string restrictions =
      QV_INSTALL_ROOT "/etc/quarvel_restriction.list.btrfs";
  qv_test::write_file(restrictions, secret_ + "\n");
  const std::string work = top_ + "/work";
  BtrfsFixture::sh("mkdir -m 0755 " + q(work));
  const std::string u = users_folder("home");
  const std::string data = u + "/data";
  const std::string own = top_ + "/users-sv";
  for (const std::string& sv : {data, own}) {
    fs_->subvolume(sv);
    BtrfsFixture::sh("printf '" + std::string(kResourceMark) + "\\n' > " +
                     q(sv + "/mine.txt") + " && chown -R 65534:65534 " + q(sv));
  }
  const std::size_t before = recorded_runs().size();
  const Ended ended = run({"-1", "-b", data, "-d", work, "-n", "res", "-T", "7",
                           "-m", "media", "-j"},
                          "mv " + q(data) + " " + q(u + "/aside") +
                              " && ln -s " + q(secret_) + " " + q(data),
                          fs_->dir() + "/go-resource");
  EXPECT_EQ(6, ended.code) << ended.out;
  EXPECT_TRUE(contains(
      ended.out,
      "the resource \"" + data + "\" can't be reached safely: \"" + data +
          "\" (owner uid 65534) is reached from \"" + u +
          "\", which belongs to another user (owner uid 65534, mode 0755); "
          "give a path through folders that only root can change"))
      << ended.out;
  EXPECT_FALSE(contains(ended.out, "completed successfully")) << ended.out;
  EXPECT_EQ(before, recorded_runs().size());
  expect_roots_files_untouched(ended.code);

  const qv_test::Result r =
      qv_test::run_module({"-1", "-b", own, "-d", work, "-n", "own", "-T", "7",
                           "-m", "media", "-j"});
  EXPECT_EQ(0, r.exit_code) << r.out << r.err;
  expect_roots_files_untouched(r.exit_code);
  BtrfsFixture::sh("rm -f " + q(restrictions));
}

}  // namespace

// A state file holding a set-user-ID file of root's and a "./" entry open to
// everyone was unpacked as it stood: the file kept its owner and its bit,
// and the reference folder became 0777, so whoever could move the file out
// had a root shell.  Links, hard links and FIFOs in a state file were made
// as well.  Now what the module never packs refuses the state file before
// anything is made, and what it unpacks takes no owner and no mode from it.
TEST_F(OtherUsersTest, StateFilesAreUnpackedOnlyAsTheModulePacksThem) {
  const std::string work = top_ + "/work";
  BtrfsFixture::sh("mkdir -m 0755 " + q(work));
  // The members of a real state file, and more, packed as root's; with
  // `outside`, that name too, as it is spelled ("../x").
  const auto crafted = [&](const std::string& to, const std::string& add,
                           const std::string& outside) {
    const std::string parts = top_ + "/parts";
    state_file(top_ + "/real.snap");
    BtrfsFixture::sh("rm -rf " + q(parts) + " && mkdir " + q(parts) +
                     " && tar xzf " + q(top_ + "/real.snap") + " -C " +
                     q(parts) + " && cd " + q(parts) + " && " + add +
                     " && tar czPf " + q(to) + " --owner=0 --group=0 . " +
                     outside + " && rm -rf " + q(parts));
  };
  const std::string setuid =
      "cp /usr/bin/id id && chmod 4755 id && chmod "
      "0777 . && mkdir -m 2777 sub && cp id sub/";
  struct Case {
    const char* name;
    std::string add;
    std::vector<std::string> args;  // the state file follows
    int code;
    std::string member;  // the member the Error names; empty: none
    std::string outside = "";
  };
  const std::vector<std::string> inc = {"-2",  "-b", sv_, "-d", work,    "-n",
                                        "inc", "-T", "7", "-m", "media", "-s"};
  const std::vector<std::string> diff = {"-3", "-b", sv_,     "-d",
                                         work, "-n", "diff",  "-T",
                                         "7",  "-m", "media", "-s"};
  const std::vector<std::string> restore = {
      "-r", "base", "-m", "media", "-T", "7", "-d", top_ + "/dest", "-M"};
  const std::vector<Case> kCases = {
      {"set-user-ID file, incremental", setuid, inc, 0, ""},
      {"set-user-ID file, differential", setuid, diff, 0, ""},
      {"set-user-ID file, restore", setuid, restore, 0, ""},
      {"a link to a root-only file", "ln -s " + q(secret_ + "/victim") + " l",
       inc, 2, "./l\", a symbolic link"},
      {"a hard link", "ln base.meta h", restore, 2, "./h\", a hard link"},
      {"a FIFO", "mkfifo f", diff, 2, "./f\", a FIFO"},
      // tar's warning about the name was taken for a member: the refusal
      // named "member names", not the member.
      {"a name that leads out", "echo x > ../out", inc, 2,
       "../out\", a member whose name leads out of its folder", "../out"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string state = top_ + "/s" + std::to_string(++n) + ".snap";
    crafted(state, c.add, c.outside);
    if (HasFatalFailure()) return;
    std::vector<std::string> args = c.args;
    args.push_back(state);
    const std::size_t before = recorded_runs().size();
    const std::string go = fs_->dir() + "/go-unpack" + std::to_string(n);
    // A refused state file never reaches the archiver: nothing to wait for.
    if (!c.member.empty()) BtrfsFixture::sh("touch " + q(go));
    const qv_test::Running running =
        qv_test::start_module(args, {{"QVFD_HOLD_UNTIL", go}});
    if (c.member.empty() && qv_test::wait_for_runs(before + 1)) {
      // While the archiver reads the reference: the folder is root's alone
      // and nothing in it has a special bit or is open to others.
      const std::string folders =
          q(work) + " " + q(quarvel::path::kPrivateStatesDirectory);
      EXPECT_EQ("", BtrfsFixture::sh("find " + folders + " -path '*s" +
                                     std::to_string(n) +
                                     ".snap_dir*' \\( -perm /7022 -o ! -user"
                                     " root \\) -print 2>/dev/null || true"));
      EXPECT_NE("", BtrfsFixture::sh("find " + folders + " -name 's" +
                                     std::to_string(n) +
                                     ".snap_dir' -type d -perm 0700 "
                                     "2>/dev/null || true"));
    }
    BtrfsFixture::sh("touch " + q(go));
    const Ended ended = finish(running);
    EXPECT_EQ(c.code, ended.code) << ended.out;
    if (!c.member.empty()) {
      EXPECT_TRUE(contains(
          ended.out, "the state file \"" + state + "\" holds \"" + c.member))
          << ended.out;
      EXPECT_EQ(before, recorded_runs().size());
      EXPECT_TRUE(lexists(state));
    }
    EXPECT_EQ("", BtrfsFixture::sh("find " + q(top_) + " " +
                                   quarvel::path::kPrivateStatesDirectory +
                                   " -perm /6000 -print 2>/dev/null || true"));
    EXPECT_FALSE(lexists(work + "/s" + std::to_string(n) + ".snap_dir"));
    expect_roots_files_untouched(c.code);
    BtrfsFixture::sh("rm -rf " + q(top_ + "/dest"));
  }
}

// Root took a state or meta file that another user wrote, or a link at the
// state file's name, as its own: it unpacked the user's set-user-ID file,
// built an incremental on another task's root-only state, and restored the
// record a user's meta file named into the user's destination.
TEST_F(OtherUsersTest, InputsAnotherUserPlacedAreNeverTaken) {
  const std::string u = users_folder("placer");
  const std::string work = top_ + "/work";
  const std::string open = top_ + "/open";  // root's, others may write it
  BtrfsFixture::sh("mkdir -m 0755 " + q(work) + " && mkdir -m 0777 " + q(open));
  // Another task's state, kept where only root reaches.
  state_file(secret_ + "/other.snap");
  if (HasFatalFailure()) return;
  root_only_ = manifest(secret_);
  state_file(top_ + "/real.snap");
  BtrfsFixture::sh("chmod 0644 " + q(top_ + "/real.snap"));
  as_user("cd " + q(u) + " && mkdir m && tar xzf " + q(top_ + "/real.snap") +
          " -C m && cp /usr/bin/id m/id && chmod 4755 m/id && chmod 0777 m" +
          " && tar czf mine.snap --owner=0 --group=0 -C m . && cp mine.snap " +
          q(open + "/mine.snap") + " && cp m/base.meta named.meta && ln -s " +
          q(secret_ + "/other.snap") + " link.snap");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string said;
  };
  const std::vector<std::string> inc = {"-2",  "-b", sv_, "-d", work,    "-n",
                                        "inc", "-T", "7", "-m", "media", "-s"};
  const auto with = [](std::vector<std::string> args, const std::string& v) {
    args.push_back(v);
    return args;
  };
  const std::vector<std::string> restore = {
      "-r", "base", "-m", "media", "-T", "7", "-d", top_ + "/dest", "-M"};
  const std::string users = "(owner uid 65534, mode 0";
  const std::vector<Case> kCases = {
      {"the user's set-user-ID state file, incremental",
       with(inc, u + "/mine.snap"), "the state file \"" + u + "/mine.snap\" "},
      {"the same in root's folder open to all, differential",
       with({"-3", "-b", sv_, "-d", work, "-n", "diff", "-T", "7", "-m",
             "media", "-s"},
            open + "/mine.snap"),
       "the state file \"" + open + "/mine.snap\" " + users},
      {"the same, restore", with(restore, u + "/mine.snap"),
       "the state file \"" + u + "/mine.snap\" "},
      {"a link at the state file's name to another task's",
       with(inc, u + "/link.snap"), "a symbolic link (owner uid 65534)"},
      {"a meta file of the user's naming a record",
       with(restore, u + "/named.meta"),
       "the meta file \"" + u + "/named.meta\" " + users},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = recorded_runs().size();
    const qv_test::Result r = qv_test::run_module(c.args);
    EXPECT_EQ(2, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, c.said)) << r.err;
    EXPECT_EQ(before, recorded_runs().size());
    EXPECT_FALSE(lexists(top_ + "/dest"));
    EXPECT_EQ("", BtrfsFixture::sh("find " + q(top_) + " " +
                                   quarvel::path::kPrivateStatesDirectory +
                                   " -perm /6000 ! -path " + q(u + "/*") +
                                   " -print 2>/dev/null || true"));
    expect_roots_files_untouched(r.exit_code);
  }
  // Root's own state file still takes the next run through.
  const qv_test::Result r = qv_test::run_module(with(inc, top_ + "/real.snap"));
  EXPECT_EQ(0, r.exit_code) << r.out << r.err;
}

// A -B list another user wrote was taken: root backed up the root-only
// folder it named (exit 0), where a state file of the user's would have
// been refused.  A list is the run's own input now; root's lists, in its
// folders and in sticky /tmp, still back up what they name.
TEST_F(OtherUsersTest, ResourceListsAreTakenOnlyAsRootsOwn) {
  const std::string u = users_folder("lister");
  const std::string work = top_ + "/work";
  const std::string roots = top_ + "/lists";
  BtrfsFixture::sh("mkdir -m 0755 " + q(work) + " " + q(roots));
  const std::string names_secret = "[{\"path\": \"" + secret_ + "\"}]";
  const std::string names_sv = "[{\"path\": \"" + sv_ + "\"}]";
  as_user("printf '%s' " + q(names_secret) + " > " + q(u + "/list.json"));
  BtrfsFixture::sh("printf '%s' " + q(names_secret) + " > " +
                   q(roots + "/wide.json") + " && chmod 0666 " +
                   q(roots + "/wide.json"));
  const auto backup = [&](const std::string& list, const std::string& name) {
    return qv_test::run_module(
        {"-1", "-B", list, "-d", work, "-n", name, "-T", "7", "-m", "media"});
  };
  const std::string refused =
      "Error: bool ResourceList::parse_json_file(const "
      "string&): the resource list file \"";
  struct Case {
    const char* name;
    std::string list;
    std::string said;
  };
  const Case kCases[] = {
      {"the user's list", u + "/list.json",
       refused + u +
           "/list.json\" (owner uid 65534, mode 0644) can be changed by "
           "another user; it is not used"},
      {"root's list others may write", roots + "/wide.json",
       refused + roots +
           "/wide.json\" (owner uid 0, mode 0666) can be changed by another "
           "user; it is not used"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = recorded_runs().size();
    const qv_test::Result r = backup(c.list, "l" + std::to_string(++n));
    EXPECT_EQ(14, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, c.said)) << r.err;
    EXPECT_EQ(before, recorded_runs().size());
    expect_roots_files_untouched(r.exit_code);
  }
  // Root's lists: in its own folder, and in sticky /tmp.
  const std::string in_tmp = BtrfsFixture::sh("mktemp /tmp/qv-list.XXXXXX");
  const std::string tmp_list = in_tmp.substr(0, in_tmp.find('\n'));
  for (const std::string& list : {roots + "/list.json", tmp_list}) {
    SCOPED_TRACE(list);
    BtrfsFixture::sh("printf '%s' " + q(names_sv) + " > " + q(list) +
                     " && chmod 0644 " + q(list));
    const qv_test::Result r = backup(list, "l" + std::to_string(++n));
    EXPECT_EQ(0, r.exit_code) << r.out << r.err;
    expect_roots_files_untouched(r.exit_code);
  }
  BtrfsFixture::sh("rm -f " + q(tmp_list));
}

// The key was checked by its path and handed to the archiver by its path:
// a user who may write the key's folder renamed their own key over it (or
// exchanged the folder) while the archiver started, and the backup was
// enciphered with the user's key.  A key in a folder others may write (or
// below one) is now refused before the archiver starts, and nothing the
// user does then reaches the run.
TEST_F(OtherUsersTest, KeySwappedWhileTheArchiverRunsChangesNothing) {
  const std::string work = top_ + "/work";
  const std::string keys = top_ + "/keys";  // root's, others may write it
  BtrfsFixture::sh("mkdir -m 0755 " + q(work) + " && mkdir -m 0777 " + q(keys) +
                   " && mkdir -m 0755 " + q(keys + "/sub") +
                   " && printf 'root key' > " + q(secret_ + "/key") +
                   " && chmod 0600 " + q(secret_ + "/key"));
  root_only_ = manifest(secret_);
  struct Case {
    const char* name;
    std::string key;
    std::string swap;
  };
  const std::vector<Case> kCases = {
      {"renamed over", keys + "/key",
       "printf 'user key' > @.mine && mv -f @.mine @"},
      {"its folder exchanged", keys + "/sub/key",
       "mv " + q(keys + "/sub") + " " + q(keys + "/old") + " && mkdir " +
           q(keys + "/sub") + " && printf 'user key' > @"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = "enc" + std::to_string(++n);
    BtrfsFixture::sh("cp " + q(secret_ + "/key") + " " + q(c.key));
    std::string swap = c.swap;
    for (std::string::size_type at = swap.find('@'); at != std::string::npos;
         at = swap.find('@', at + c.key.size()))
      swap.replace(at, 1, q(c.key));
    const Ended ended = run({"-1", "-b", sv_, "-d", work, "-n", name, "-T", "7",
                             "-m", "media", "-C", "kuznyechik", "-k", c.key},
                            swap, fs_->dir() + "/go-key" + std::to_string(n));
    EXPECT_EQ(6, ended.code) << ended.out;
    EXPECT_TRUE(contains(ended.out,
                         "\"" + keys +
                             "\", which can be written by other users (owner "
                             "uid 0, mode 0777)"))
        << ended.out;
    EXPECT_EQ("root key", qv_test::read_file(c.key));
    EXPECT_FALSE(lexists(work + "/" + name + ".snap"));
    EXPECT_EQ(root_only_, manifest(secret_));
    BtrfsFixture::sh("rm -rf " + q(keys + "/old") + " " + q(c.key));
  }
}

// A meta file given with -M or -s was checked, then handed to the archiver
// by its name in its folder: a user who may write that folder (open to all,
// or a shared group folder) renamed their own meta file over root's as the
// archiver started, and root restored the user's record, a set-user-ID
// copy of a program of root's (exit 0); an incremental built on it carried
// the user's record into the chain root restores later.  Such a folder is
// refused now; in a sticky folder root's meta file can't be replaced, and
// what the user puts beside it fails the run.
TEST_F(OtherUsersTest, MetaFileGivenDirectlyIsTheOneTheArchiverReads) {
  // The user's record, named "base" in a meta file of the user's.
  users_record();
  if (HasFatalFailure()) return;
  const std::string u = users_folder("metas");
  const std::string parts = top_ + "/parts";
  BtrfsFixture::sh("mkdir " + q(parts) + " && tar xzf " +
                   q(top_ + "/evwork/evil.snap") + " -C " + q(parts) +
                   " && sed -e 's/^name\tevil$/name\tbase/' -e "
                   "'s/^chain\tevil\t/chain\tbase\t/'"
                   " " +
                   q(parts + "/evil.meta") + " > " + q(u + "/mine.meta") +
                   " && chown 65534 " + q(u + "/mine.meta"));
  // Root's meta file of its full backup "base", with its state beside it.
  state_file(top_ + "/real.snap");
  if (HasFatalFailure()) return;
  const std::string roots = top_ + "/roots-meta";
  BtrfsFixture::sh("mkdir -m 0700 " + q(roots) + " && tar xzf " +
                   q(top_ + "/real.snap") + " -C " + q(roots));

  const std::string swap =
      "cp " + q(u + "/mine.meta") + " @/.mine && mv -f @/.mine @/base.meta";
  struct Case {
    const char* name;
    std::string folder;  // root's, holding root's meta file "base.meta"
    std::string mode;    // of that folder, with group 65534 (the user's)
    bool incremental;    // -s, else a restore with -M
    std::string while_held;
    int code;
    std::string said;
    std::string file = "base.meta";  // the meta file given
  };
  const std::string where =
      "), where another user can put their own file at its name; it is not "
      "used: keep it in a folder only root can change";
  // A folder others may write is refused by the walk, before the file is
  // opened.
  const auto open_to_others = [](const std::string& folder, const char* mode) {
    return "can't be reached safely: it (owner uid 0) lies in \"" + folder +
           "\", which can be written by other users (owner uid 0, mode " +
           mode + "); it is not used";
  };
  const std::vector<Case> kCases = {
      {"restore, folder open to all", top_ + "/open", "0777", false, swap, 2,
       open_to_others(top_ + "/open", "0777")},
      {"incremental, folder open to all", top_ + "/open-inc", "0777", true,
       swap, 2, open_to_others(top_ + "/open-inc", "0777")},
      {"restore, shared group folder", top_ + "/shared", "2775", false, swap, 2,
       open_to_others(top_ + "/shared", "2775")},
      {"restore, sticky folder: the user adds a file beside it",
       top_ + "/sticky", "1777", false,
       "mv -f " + q(u + "/mine.meta") +
           " @/base.meta 2>/dev/null; "
           "printf mine > @/base.1.snar",
       7,
       "is no longer the file the run checked: a file (owner uid 65534, mode "
       "0644) stands beside it at \"" +
           top_ + "/sticky/base.1.snar\" now"},
      {"restore, sticky folder", top_ + "/sticky-ok", "1777", false,
       "mv -f " + q(u + "/mine.meta") + " @/base.meta 2>/dev/null; true", 0,
       "has been unpacked successfully"},
      {"incremental, sticky folder", top_ + "/sticky-inc", "1777", true,
       "mv -f " + q(u + "/mine.meta") + " @/base.meta 2>/dev/null; true", 0,
       "completed successfully"},
      // Any user may make a name that is missing in a sticky folder.
      {"restore, a missing meta file in a sticky folder", top_ + "/sticky-none",
       "1777", false, "cp " + q(u + "/mine.meta") + " @/none.meta", 2,
       "(owner uid 0, mode 1777" + where, "none.meta"},
      {"restore, a missing meta file in root's folder", top_ + "/roots-none",
       "0755", false, "", 7, "does not exist", "none.meta"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(++n);
    BtrfsFixture::sh("mkdir " + q(c.folder) + " && chown 0:65534 " +
                     q(c.folder) + " && chmod " + c.mode + " " + q(c.folder) +
                     " && cp -p " + q(roots) + "/* " + q(c.folder));
    std::string while_held = c.while_held;
    for (std::string::size_type at = while_held.find('@');
         at != std::string::npos;
         at = while_held.find('@', at + c.folder.size()))
      while_held.replace(at, 1, q(c.folder));
    const std::string meta = c.folder + "/" + c.file;
    const std::string work = top_ + "/work" + id;
    const std::string dest = top_ + "/dest" + id;
    const std::vector<std::string> args =
        c.incremental
            ? std::vector<std::string>{"-2",    "-b",  sv_,  "-d", work,
                                       "-n",    "inc", "-T", "7",  "-m",
                                       "media", "-s",  meta}
            : std::vector<std::string>{"-r", "base", "-m", "media", "-T",
                                       "7",  "-d",   dest, "-M",    meta};
    const Ended ended = run(args, while_held, fs_->dir() + "/go-meta" + id);
    EXPECT_EQ(c.code, ended.code) << ended.out;
    EXPECT_TRUE(contains(ended.out, c.said)) << ended.out;
    if (c.code == 2) {
      EXPECT_TRUE(contains(ended.out, "the meta file \"" + meta + "\" "))
          << ended.out;
    }
    if (c.incremental && ended.code == 0) {
      // Root's later restore of the incremental brings back root's data.
      const qv_test::Result r =
          qv_test::run_module({"-r", "inc", "-m", "media", "-T", "7", "-d",
                               dest, "-M", work + "/inc.snap"});
      EXPECT_EQ(0, r.exit_code) << r.out << r.err;
    }
    if (ended.code == 0) {
      EXPECT_EQ(resource_, manifest(dest + "/sv"));
    }
    EXPECT_FALSE(lexists(dest + "/ev"));
    expect_no_setuid_file_made();
    expect_roots_files_untouched(ended.code);
  }
}

// An autonomous backup wrote its archive by D's path: a user who may write
// D's parent put their own folder at D's name, with a link at the archive's
// temporary name, as the archiver started, and a root-only file was
// overwritten with the archive before the run ended 6.  A D on a way
// another user can change is refused now before anything is written; an
// ordinary autonomous backup keeps its names and restores byte-identical.  An
// autonomous restore's archive in a folder others may write was read by its
// path: the user's archive, renamed over root's, put a set-user-ID file of
// root's into DEST; such an archive is refused now.
TEST_F(OtherUsersTest,
       AutonomousArchiveIsWrittenOnlyOnAWayNoOtherUserCanChange) {
  const std::string open = top_ + "/open";  // root's, others may write it
  BtrfsFixture::sh("mkdir -m 0777 " + q(open));
  struct Case {
    const char* name;
    std::string d;
    std::string while_held;
    int code;
    std::string said;
  };
  const std::vector<Case> kCases = {
      {"D exchanged for the user's folder with a link at the temporary name",
       open + "/d",
       "mv " + q(open + "/d") + " " + q(open + "/aside") + " && mkdir " +
           q(open + "/d") + " && ln -s " + q(secret_ + "/victim") + " " +
           q(open + "/d/arch.qvfd.part"),
       6,
       "the operation directory \"" + open +
           "/d\" can't be reached safely: \"" + open +
           "/d\" would be made (owner uid 0) in \"" + open +
           "\", which can be written by other users (owner uid 0, mode 0777)"},
      {"an ordinary autonomous backup", top_ + "/auto", "", 0,
       " -n " + top_ + "/auto/arch.qvfd -m " + top_ +
           "/auto/arch.snap_dir/arch.meta"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Ended ended =
        run({"-1", "-b", sv_, "-d", c.d, "-n", "arch", "--autonomous"},
            c.while_held, fs_->dir() + "/go-auto" + std::to_string(++n));
    EXPECT_EQ(c.code, ended.code) << ended.out;
    EXPECT_TRUE(contains(ended.out, c.said)) << ended.out;
    EXPECT_EQ(root_only_, manifest(secret_));
    EXPECT_EQ(resource_, manifest(sv_));
    if (c.code != 0) continue;
    const std::string dest = top_ + "/dest" + std::to_string(n);
    const qv_test::Result r =
        qv_test::run_module({"-r", "arch", "--autonomous", "--client-archive",
                             c.d + "/arch.qvfd", "-d", dest});
    EXPECT_EQ(0, r.exit_code) << r.out << r.err;
    EXPECT_EQ(resource_, manifest(dest + "/sv"));
  }

  users_record();
  if (HasFatalFailure()) return;
  const std::string u = users_folder("archives");
  BtrfsFixture::sh("cp " + q(std::string(kStore) + "/evil.qvfd") + " " +
                   q(u + "/mine.qvfd") + " && chown 65534 " +
                   q(u + "/mine.qvfd") + " && cp -p " +
                   q(top_ + "/auto/arch.qvfd") + " " + q(open + "/arch.qvfd"));
  const std::string dest = top_ + "/dest-open";
  const Ended ended =
      run({"-r", "arch", "--autonomous", "--client-archive",
           open + "/arch.qvfd", "-d", dest},
          "cp " + q(u + "/mine.qvfd") + " " + q(open + "/.mine") +
              " && mv -f " + q(open + "/.mine") + " " + q(open + "/arch.qvfd"),
          fs_->dir() + "/go-auto-restore");
  EXPECT_EQ(7, ended.code) << ended.out;
  EXPECT_TRUE(contains(ended.out, "the archive file \"" + open +
                                      "/arch.qvfd\" can't be reached safely: "
                                      "it (owner uid 0) lies in \"" +
                                      open +
                                      "\", which can be written by other "
                                      "users (owner uid 0, mode 0777)"))
      << ended.out;
  EXPECT_FALSE(lexists(dest + "/ev"));
  expect_no_setuid_file_made();
}

// The signing key and its passphrase file were handed to the archiver by
// their paths: with the keys folder open to all, a user renamed their own
// key over root's as the archiver started, and the backup was signed with
// the user's key.  A keys folder others may write is refused; root's own
// keys folder signs with root's key.
TEST_F(OtherUsersTest, SigningKeysTheArchiverReadsAreRootsOwn) {
  const std::string keys = QV_INSTALL_ROOT "/keys";
  const std::string mine = users_folder("keys");
  const auto key_pair = [](const std::string& folder, const std::string& pass) {
    return "printf '" + pass + "\\n' > " + q(folder + "/master-key") +
           " && openssl genpkey -quiet -algorithm RSA -pkeyopt "
           "rsa_keygen_bits:2048 -aes256 -pass pass:" +
           pass + " -out " + q(folder + "/secret-key.pem") +
           " && openssl pkey -in " + q(folder + "/secret-key.pem") +
           " -passin pass:" + pass + " -pubout -out " +
           q(folder + "/public.pem");
  };
  BtrfsFixture::sh("mkdir -p " + q(keys) + " && " + key_pair(keys, "rootpass") +
                   " && chmod 0600 " + q(keys) + "/*");
  as_user(key_pair(mine, "userpass"));
  const std::string swap =
      "cp " + q(mine + "/master-key") + " " + q(keys + "/.p") + " && cp " +
      q(mine + "/secret-key.pem") + " " + q(keys + "/.k") + " && mv -f " +
      q(keys + "/.p") + " " + q(keys + "/master-key") + " && mv -f " +
      q(keys + "/.k") + " " + q(keys + "/secret-key.pem");
  const auto signed_by = [](const std::string& pub, const std::string& work) {
    return BtrfsFixture::sh("openssl dgst -sha256 -verify " + q(pub) +
                            " -signature " + q(work + "/arch.signature") + " " +
                            q(std::string(kStore) + "/arch.qvfd") +
                            " >/dev/null 2>&1 && echo yes || echo no") ==
           "yes\n";
  };
  struct Case {
    const char* name;
    const char* mode;  // of the keys folder
    int code;
    std::string said;
  };
  const Case kCases[] = {
      {"keys folder open to all", "0777", 6,
       "the passphrase file \"" + keys +
           "/master-key\" can't be reached safely: it (owner uid 0) lies in "
           "\"" +
           keys +
           "\", which can be written by other users (owner uid 0, mode "
           "0777)"},
      {"root's keys folder", "0755", 0, "completed successfully"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string work = top_ + "/work" + std::to_string(++n);
    BtrfsFixture::sh("chmod " + std::string(c.mode) + " " + q(keys) +
                     " && rm -f " + std::string(kStore) + "/arch.qvfd");
    const Ended ended = run({"-1", "-b", sv_, "-d", work, "-n", "arch", "-T",
                             "7", "-m", "media", "--dgst"},
                            c.code == 0 ? "" : swap,
                            fs_->dir() + "/go-sign" + std::to_string(n));
    EXPECT_EQ(c.code, ended.code) << ended.out;
    EXPECT_TRUE(contains(ended.out, c.said)) << ended.out;
    EXPECT_FALSE(signed_by(mine + "/public.pem", work));
    EXPECT_EQ(c.code == 0, signed_by(keys + "/public.pem", work));
  }
}

// With a tasks folder a service user owns, that user could put their own
// secret at the task secret's name after the run checked root's: the
// archiver read the user's.  A secret reached from another user's folder is
// not taken at all, and the run ends before the archiver starts.
TEST_F(OtherUsersTest, TaskSecretInAnotherUsersTasksFolderIsNotTaken) {
  const std::string tasks = QV_INSTALL_ROOT "/var/tasks";
  const std::string work = top_ + "/work";
  BtrfsFixture::sh("mkdir -m 0755 " + q(work) + " && chown 65534 " + q(tasks));
  const std::vector<std::string> args = {"-1",   "-b", sv_, "-d", work,   "-n",
                                         "full", "-T", "7", "-m", "media"};
  const qv_test::Result refused = qv_test::run_module(args);
  EXPECT_EQ(14, refused.exit_code) << refused.out << refused.err;
  EXPECT_TRUE(contains(refused.err, "the task secret file \"" + tasks +
                                        "//task_secret_7\" can't be reached "
                                        "safely"))
      << refused.err;
  EXPECT_TRUE(recorded_runs().empty());
  BtrfsFixture::sh("chown 0 " + q(tasks));
  const qv_test::Result ordinary = qv_test::run_module(args);
  EXPECT_EQ(0, ordinary.exit_code) << ordinary.out << ordinary.err;
}
