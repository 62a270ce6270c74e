// What an ordinary user can lay in the run's way, on real BTRFS: a work or
// state folder of theirs, a list or a link put in after the run's checks
// while the archiver waits, a link at D, at D's parent or at a restore's
// destination, a state file of theirs at D/N.snap.  Root's own files stay
// byte-identical, no record holds root-only data, and a run that backed up
// anything but the resource never ends 0.  Ordinary runs keep working with
// D and DEST owned by the user or under /tmp, and everything the run makes
// has its own mode whatever the caller's umask.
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
  };
  const std::vector<Case> kCases = {
      {"work folder made by the user, list swapped", false, "mkdir @/arch",
       list + "@/arch/mine && mv -f @/arch/mine @/arch/qvfd.list", "@", 6,
       "the work directory \"@/arch\" belongs to another user (owner uid "
       "65534, mode "},
      {"work folder of the run's renamed aside for the user's", false, "",
       "mv @/arch @/aside && mkdir @/arch && " + list + "@/arch/qvfd.list", "@",
       6,
       "the work directory \"@/arch\" is no longer the folder the run "
       "checked"},
      {"state folder made by the user, meta link planted", false,
       "mkdir @/arch.snap_dir",
       "ln -s " + secret_ + "/victim @/arch.snap_dir/arch.meta", "@", 6,
       "the state directory \"@/arch.snap_dir\" belongs to another user"},
      {"state folder of the run's swapped for the user's with a meta link",
       false, "",
       "mv @/arch.snap_dir @/aside && mkdir @/arch.snap_dir && ln -s " +
           secret_ + "/victim @/arch.snap_dir/arch.meta",
       "@", 6,
       "the state directory \"@/arch.snap_dir\" is no longer the folder the "
       "run checked"},
      {"D a link of the user's to a root-only folder", false,
       "ln -s " + secret_ + " @/d", "", "@/d", 6, "can't be reached safely"},
      {"D's parent a link of the user's", false, "ln -s " + top_ + " @/p", "",
       "@/p/secret", 6, "can't be reached safely"},
      {"D/N.snap made by the user", false,
       "printf mine > @/arch.snap && chmod 0666 @/arch.snap", "", "@", 6,
       "the state file \"@/arch.snap\" belongs to another user (owner uid "
       "65534, mode 0666)"},
      {"destination a link of the user's to a root-only folder", true,
       "ln -s " + secret_ + " @/dest", "", "@/dest", 7,
       "can't be reached safely"},
      {"destination made by the run swapped for a link of the user's", true, "",
       "mv @/dest @/aside && ln -s " + secret_ + " @/dest", "@/dest", 7,
       "the restore directory \"@/dest\" is no longer the folder the run "
       "checked"},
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
      args = {"-1",   "-b", sv_, "-d", in_u(c.d), "-n",
              "arch", "-T", "7", "-m", "media"};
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

// Ordinary runs with D and DEST under /tmp (made by root, or reached through
// a link root made there) stay byte-identical round trips.  In a D of the
// user's, the state file root made there is not taken back: the user could
// have put any file of root's at its name.
TEST_F(OtherUsersTest, FoldersOfTheUserAndUnderTmpStillWork) {
  const auto line = [](std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  const std::string tmp_roots =
      line(BtrfsFixture::sh("mktemp -d /tmp/qv-root.XXXXXX"));
  const std::string tmp_users = line(BtrfsFixture::sh(
      "setpriv --reuid=65534 --regid=65534 --clear-groups mktemp -d "
      "/tmp/qv-user.XXXXXX"));
  const std::string tmp_link = tmp_roots + "-link";
  BtrfsFixture::sh("ln -s " + q(tmp_roots) + " " + q(tmp_link));
  struct Case {
    const char* name;
    std::string d;
    bool users;  // D is the user's
  };
  const Case kCases[] = {{"D of the user's", users_folder("owned"), true},
                         {"D made by root in /tmp", tmp_roots, false},
                         {"D made by the user in /tmp", tmp_users, true},
                         {"D through root's link in /tmp", tmp_link, false}};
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
    if (c.users) {
      EXPECT_EQ(2, i.exit_code) << i.out << i.err;
      EXPECT_TRUE(contains(i.err, "the state file \"" + c.d + "/" + full +
                                      ".snap\" can't be reached safely"))
          << i.err;
      continue;
    }
    ASSERT_EQ(0, i.exit_code) << i.out << i.err;
    const std::string dest = c.d + "/dest" + std::to_string(n);
    const qv_test::Result r =
        qv_test::run_module({"-r", inc, "-m", "media", "-T", "7", "-d", dest,
                             "-M", c.d + "/" + inc + ".snap"});
    ASSERT_EQ(0, r.exit_code) << r.out << r.err;
    EXPECT_EQ(manifest(sv_), manifest(dest + "/sv"));
  }
  BtrfsFixture::sh("rm -rf " + q(tmp_roots) + " " + q(tmp_users) + " " +
                   q(tmp_link));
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
