// The backup road on real BTRFS never destroys what it backs up: work,
// state and reference directories compared by identity (bind and subvol=
// mounts, mounts below them), foreign ones left alone, a work directory
// inside the resource (and "/") backed up, a reference named like the new
// state refused, relative paths resolved where the client started the
// module, and one spelling (and one identity) per resource for locks and
// restrictions.
#include <signal.h>
#include <sys/mount.h>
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
#include "support/non_regular_input.h"

namespace {

using qv_test::BtrfsFixture;
using qv_test::contains;
using qv_test::manifest;
using qv_test::Mounted;
using qv_test::recorded_runs;
using qv_test::Result;
using qv_test::run_module;

using qv_test::kTaskSecret;
const char kRestrictions[] =
    QV_INSTALL_ROOT "/etc/quarvel_restriction.list.btrfs";

// The value that follows `option` in one recorded archiver run.
std::string recorded_value(const std::vector<std::string>& run,
                           const std::string& option) {
  for (std::size_t i = 0; i + 1 < run.size(); ++i)
    if (run[i] == "arg " + option) return run[i + 1].substr(4);
  return "";
}

class RoadSafetyTest : public qv_test::ArchiverRunTest {
 protected:
  void SetUp() override {
    ArchiverRunTest::SetUp();
    if (HasFatalFailure()) return;
    fs_ = std::make_unique<BtrfsFixture>("road safety");
    top_ = fs_->mount(fs_->dir() + "/top");
    sv_ = top_ + "/sv3";
    fs_->subvolume(sv_);
    work_ = fs_->dir() + "/work";
    BtrfsFixture::sh("mkdir -p " + q(work_) + " && cd " + q(sv_) +
                     " && mkdir sub && printf 'alpha\\n' > a.txt"
                     " && head -c 65536 /dev/urandom > sub/blob");
    before_ = manifest(sv_);
  }
  void TearDown() override { fs_.reset(); }

  static std::string q(const std::string& s) { return BtrfsFixture::q(s); }

  Result backup(std::vector<std::string> args,
                const std::map<std::string, std::string>& env = {}) {
    args.insert(args.end(), {"-T", "7", "-m", "media"});
    return run_module(args, env);
  }
  // The resource keeps every file and is still a subvolume.
  void expect_resource_intact() {
    EXPECT_EQ(before_, manifest(sv_));
    EXPECT_NO_THROW(
        BtrfsFixture::sh("btrfs subvolume show " + q(sv_) + " >/dev/null"));
  }

  // Ends a backup that held the resource's lock with its archiver still
  // running: 17, and no further archiver run was started meanwhile.
  static void end_holder(const qv_test::Running& holder) {
    ::kill(holder.pid, SIGTERM);
    int status = 0;
    ::waitpid(holder.pid, &status, 0);
    EXPECT_EQ(17, WEXITSTATUS(status));
    ::unlink(holder.out_path.c_str());
    EXPECT_EQ(1u, recorded_runs().size());
  }
  std::string digest(const std::string& file) {
    return BtrfsFixture::sh("sha256sum < " + q(file));
  }
  Result restore(const std::string& dest, const std::string& state_file) {
    return run_module(
        {"-r", "base", "-m", "media", "-T", "7", "-d", dest, "-M", state_file});
  }

  std::unique_ptr<BtrfsFixture> fs_;
  std::string top_, sv_, work_, before_;
};

// A work directory D/N that is the resource under another name used to be
// emptied, subvolume and all, and the run ended 0.
TEST_F(RoadSafetyTest, WorkDirectoryThatIsTheResourceByAnotherPathIsRefused) {
  // Mounted through the fixture first, so that its teardown unmounts it.
  const std::string bind = fs_->mount(fs_->dir() + "/b", "sv3");
  BtrfsFixture::sh("umount " + q(bind) + " && mount --bind " + q(sv_) + " " +
                   q(bind));
  const std::string alias = fs_->mount(fs_->dir() + "/m", "sv3");
  struct Case {
    const char* name;
    std::string resource;
  };
  const Case kCases[] = {{"bind mount", bind}, {"subvol= mount", alias}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result r = backup({"-1", "-b", c.resource, "-d", top_, "-n", "sv3"});
    EXPECT_EQ(6, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "the work directory \"" + top_ +
                                    "/sv3\" is or holds the resource \"" +
                                    c.resource + "\"; nothing was removed"))
        << r.err;
    EXPECT_FALSE(contains(r.out, "MAIN ARCHIVE FILENAME:"));
    expect_resource_intact();
    EXPECT_FALSE(qv_test::lexists(top_ + "/sv3.snap_dir"));
  }
  EXPECT_TRUE(recorded_runs().empty());
}

// Someone's folder at D/N is not the module's to empty.
TEST_F(RoadSafetyTest, ForeignWorkDirectoryIsRefusedAndKept) {
  BtrfsFixture::sh("mkdir -p " + q(work_ + "/arch/old") + " && echo mine > " +
                   q(work_ + "/arch/notes") + " && echo list > " +
                   q(work_ + "/arch/qvfd.list"));
  const std::string foreign = manifest(work_ + "/arch");
  Result r = backup({"-1", "-b", sv_, "-d", work_, "-n", "arch"});
  EXPECT_EQ(6, r.exit_code) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "holds what the module did not make")) << r.err;
  EXPECT_EQ(foreign, manifest(work_ + "/arch"));
  EXPECT_FALSE(qv_test::lexists(work_ + "/arch.snap_dir"));
  EXPECT_TRUE(recorded_runs().empty());
  expect_resource_intact();

  // The list file an earlier run left is the module's own: the run goes on.
  BtrfsFixture::sh("rm -r " + q(work_ + "/arch/old") + " " +
                   q(work_ + "/arch/notes"));
  Result again = backup({"-1", "-b", sv_, "-d", work_, "-n", "arch"});
  EXPECT_EQ(0, again.exit_code) << again.out << again.err;
  EXPECT_EQ("QVFD file list:\n   " + sv_ + " : sv3\n",
            qv_test::read_file(work_ + "/arch/qvfd.list"));
}

// A work directory inside the resource used to end every such backup with 6
// (the root subvolume holding D, "/" itself).  Now the backup runs and the
// archiver leaves the run's own files out.
TEST_F(RoadSafetyTest, WorkDirectoryInsideTheResourceIsBackedUp) {
  const std::string inner = sv_ + "/work";
  Result r = backup({"-1", "-b", sv_, "-d", inner, "-n", "arch"});
  ASSERT_EQ(0, r.exit_code) << r.out << r.err;
  const auto runs = recorded_runs();
  ASSERT_EQ(1u, runs.size());
  EXPECT_EQ(QV_INSTALL_ROOT "/keys/master-key," QV_INSTALL_ROOT
                            "/keys/secret-key.pem," +
                inner + "/arch," + inner + "/arch.snap_dir",
            recorded_value(runs[0], "-x"));
  EXPECT_EQ(inner + "/arch/qvfd.list", recorded_value(runs[0], "-c"));
  EXPECT_TRUE(qv_test::lexists(inner + "/arch.snap"));
  EXPECT_EQ("alpha\n", qv_test::read_file(sv_ + "/a.txt"));

  // "/" reaches the archiver named ".": its contents go straight into the
  // restore target.  The stand-in checks the run and stops.
  Result root = backup({"-1", "-b", "/", "-d", work_, "-n", "root"},
                       {{"QVFD_CHECK_ONLY", "1"}});
  EXPECT_EQ(0, root.exit_code) << root.out << root.err;
  EXPECT_EQ("QVFD file list:\n   / : .\n",
            qv_test::read_file(work_ + "/root/qvfd.list"));
  const auto all = recorded_runs();
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ(work_ + "/root/qvfd.list", recorded_value(all[1], "-c"));
  EXPECT_EQ(QV_INSTALL_ROOT "/keys/master-key," QV_INSTALL_ROOT
                            "/keys/secret-key.pem," +
                work_ + "/root," + work_ + "/root.snap_dir",
            recorded_value(all[1], "-x"));
}

// A reference state file named like the state this backup writes used to be
// unpacked over the run's own state directory and deleted.
TEST_F(RoadSafetyTest, ReferenceNamedLikeTheNewStateIsRefused) {
  ASSERT_EQ(0, backup({"-1", "-b", sv_, "-d", work_, "-n", "day"}).exit_code);
  const std::string state = work_ + "/day.snap";
  BtrfsFixture::sh("mkdir " + q(fs_->dir() + "/keep") + " && cp " + q(state) +
                   " " + q(fs_->dir() + "/keep/day.snap") + " && ln -s " +
                   q(state) + " " + q(fs_->dir() + "/link.snap"));
  const std::string digest = BtrfsFixture::sh("sha256sum < " + q(state));
  const std::string kept =
      BtrfsFixture::sh("sha256sum < " + q(fs_->dir() + "/keep/day.snap"));
  const std::vector<std::string> kReferences = {state, work_ + "//./day.snap",
                                                fs_->dir() + "/keep/day.snap",
                                                fs_->dir() + "/link.snap"};
  for (const std::string& reference : kReferences) {
    SCOPED_TRACE(reference);
    Result r =
        backup({"-2", "-b", sv_, "-d", work_, "-n", "day", "-s", reference});
    EXPECT_EQ(2, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Unable to use reference snapshot file \"" +
                                    reference +
                                    "\": it is named like the state file \"" +
                                    state + "\" of this backup."))
        << r.err;
    EXPECT_EQ(digest, BtrfsFixture::sh("sha256sum < " + q(state)));
    EXPECT_EQ(kept, BtrfsFixture::sh("sha256sum < " +
                                     q(fs_->dir() + "/keep/day.snap")));
    EXPECT_FALSE(qv_test::lexists(work_ + "/day.snap_dir"));
  }
  EXPECT_EQ(1u, recorded_runs().size());
}

// The archiver runs from "/": relative -b, -d and -s used to mean one thing
// to the module and another to the archiver.
TEST_F(RoadSafetyTest, RelativePathsAreResolvedWhereTheModuleStarted) {
  char previous[4096];
  ASSERT_NE(nullptr, ::getcwd(previous, sizeof previous));
  ASSERT_EQ(0, ::chdir(fs_->dir().c_str()));
  Result full = backup({"-1", "-b", "top/sv3/", "-d", "work", "-n", "rel1"});
  Result inc = backup({"-2", "-b", "top//sv3", "-d", "./work", "-n", "rel2",
                       "-s", "work/rel1.snap"});
  ASSERT_EQ(0, ::chdir(previous));
  EXPECT_EQ(0, full.exit_code) << full.out << full.err;
  EXPECT_EQ(0, inc.exit_code) << inc.out << inc.err;
  EXPECT_EQ("QVFD file list:\n   " + sv_ + " : sv3\n",
            qv_test::read_file(work_ + "/rel1/qvfd.list"));
  EXPECT_EQ("QVFD file list:\n   " + sv_ + " : sv3\n",
            qv_test::read_file(work_ + "/rel2/qvfd.list"));
  const auto runs = recorded_runs();
  ASSERT_EQ(2u, runs.size());
  EXPECT_EQ(work_ + "/rel1/qvfd.list", recorded_value(runs[0], "-c"));
  EXPECT_EQ(work_ + "/rel1.snap_dir/rel1.meta", recorded_value(runs[0], "-m"));
  EXPECT_EQ(work_ + "/rel1.snap_dir/rel1.meta", recorded_value(runs[1], "-S"));
  EXPECT_EQ(work_ + "/rel2.snap_dir/rel2.meta", recorded_value(runs[1], "-m"));
  EXPECT_TRUE(qv_test::lexists(work_ + "/rel2.snap"));
}

// Other spellings of a resource used to get past its lock and its
// restriction.
TEST_F(RoadSafetyTest, EverySpellingOfAResourceIsOneResource) {
  const std::string list = fs_->dir() + "/list.json";
  qv_test::write_file(list, "[{\"path\": \"" + sv_ + "/\"}]");
  const std::vector<std::vector<std::string>> kSpellings = {
      {"-b", top_ + "//sv3"}, {"-b", top_ + "/./sv3/"}, {"-B", list}};

  qv_test::Running holder = qv_test::start_module(
      {"-1", "-b", sv_, "-d", work_, "-n", "held", "-T", "7", "-m", "media"},
      {{"QVFD_SLEEP", "60"}});
  ASSERT_TRUE(
      qv_test::wait_for_runs(1));  // the archiver runs: the lock is held
  for (const auto& spelling : kSpellings) {
    SCOPED_TRACE(spelling[1]);
    Result r =
        backup({"-1", spelling[0], spelling[1], "-d", work_, "-n", "other"});
    EXPECT_EQ(2, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(
        contains(r.err, "resource \"" + sv_ + "\" is busy by another process!"))
        << r.err;
  }
  end_holder(holder);

  qv_test::write_file(kRestrictions, sv_ + "\n");
  for (const auto& spelling : kSpellings) {
    SCOPED_TRACE(spelling[1]);
    Result r = backup(
        {"-1", "-j", spelling[0], spelling[1], "-d", work_, "-n", "other"});
    EXPECT_EQ(11, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Local restriction")) << r.err;
  }
  EXPECT_EQ(1u, recorded_runs().size());
}

// The state directory D/N.snap_dir used to reach into the resource through
// a mount: the completion's recursive removal deleted the resource's files
// (the whole subvolume through a bind below a tmpfs D) and the run ended 6.
TEST_F(RoadSafetyTest, StateDirectoryReachingIntoTheResourceIsRefused) {
  fs_->subvolume(sv_ + "/nested");
  qv_test::write_file(sv_ + "/nested/photo", "nested photo\n");
  before_ = manifest(sv_);
  const std::string tmpfs_d = fs_->dir() + "/tmpfs-d";
  struct Case {
    const char* name;
    std::string d;
    std::vector<std::pair<std::string, std::string>> mounts;  // where, how
  };
  const std::vector<Case> kCases = {
      {"bind of a folder of the resource",
       work_,
       {{work_ + "/arch.snap_dir", "--bind " + q(sv_ + "/sub")}}},
      {"the resource's nested subvolume",
       work_,
       {{work_ + "/arch.snap_dir",
         "-o subvol=sv3/nested " + q(fs_->device())}}},
      {"bind of the whole resource below, D on a tmpfs",
       tmpfs_d,
       {{tmpfs_d, "-t tmpfs -o mode=0755 tmp"},
        {tmpfs_d + "/arch.snap_dir/in", "--bind " + q(sv_)}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Mounted>> mounts;
    for (const auto& [where, how] : c.mounts)
      mounts.push_back(std::make_unique<Mounted>(where, how));
    Result r = backup({"-1", "-b", sv_, "-d", c.d, "-n", "arch"});
    EXPECT_EQ(6, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(
        contains(r.err, "the state directory \"" + c.d + "/arch.snap_dir\" "))
        << r.err;
    EXPECT_TRUE(contains(r.err, "; nothing was removed")) << r.err;
    EXPECT_FALSE(contains(r.out, "MAIN ARCHIVE FILENAME:"));
    expect_resource_intact();
    EXPECT_NO_THROW(BtrfsFixture::sh("btrfs subvolume show " +
                                     q(sv_ + "/nested") + " >/dev/null"));
  }
  EXPECT_TRUE(recorded_runs().empty());
}

// A user's own folder or snapshot named like the state directory used to be
// packed into the state file and deleted, with exit 0.
TEST_F(RoadSafetyTest, UsersFolderNamedLikeTheStateDirectoryIsKept) {
  BtrfsFixture::sh("mkdir -p " + q(work_ + "/arch.snap_dir/album") +
                   " && echo photo > " +
                   q(work_ + "/arch.snap_dir/album/1.jpg") +
                   " && echo notes > " + q(work_ + "/arch.snap_dir/notes.txt"));
  fs_->snapshot(sv_, top_ + "/arch.snap_dir");
  struct Case {
    const char* name;
    std::string d;
  };
  const Case kCases[] = {{"plain folder with files", work_},
                         {"BTRFS snapshot beside the resource", top_}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string folder = c.d + "/arch.snap_dir";
    const std::string mine = manifest(folder);
    Result r = backup({"-1", "-b", sv_, "-d", c.d, "-n", "arch"});
    EXPECT_EQ(6, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "the state directory \"" + folder + "\" "))
        << r.err;
    EXPECT_EQ(mine, manifest(folder));
    EXPECT_FALSE(qv_test::lexists(c.d + "/arch.snap"));
    expect_resource_intact();
  }
  EXPECT_NO_THROW(BtrfsFixture::sh("btrfs subvolume show " +
                                   q(top_ + "/arch.snap_dir") + " >/dev/null"));
  EXPECT_TRUE(recorded_runs().empty());

  // What a failed run of the module left there is its own: the run goes on.
  BtrfsFixture::sh("mkdir -p " + q(work_ + "/left.snap_dir/leveldb") +
                   " && touch " + q(work_ + "/left.snap_dir/left.meta") + " " +
                   q(work_ + "/left.snap_dir/leveldb/CURRENT"));
  Result again = backup({"-1", "-b", sv_, "-d", work_, "-n", "left"});
  EXPECT_EQ(0, again.exit_code) << again.out << again.err;
  EXPECT_FALSE(qv_test::lexists(work_ + "/left.snap_dir"));
}

// The reference directory D/<stem>.snap_dir, where -s is unpacked, was
// removed recursively without any check: a bind of the resource there
// emptied it, a user's folder there went with 0.  A restore unpacks -M in a
// private folder of its own and leaves DEST/<stem>.snap_dir alone.
TEST_F(RoadSafetyTest, ReferenceDirectoryThatIsNotTheModulesIsRefused) {
  ASSERT_EQ(0, backup({"-1", "-b", sv_, "-d", work_, "-n", "base"}).exit_code);
  const std::string kept = fs_->dir() + "/base.snap.kept";
  BtrfsFixture::sh("cp " + q(work_ + "/base.snap") + " " + q(kept));
  const std::string dest = fs_->dir() + "/dest";
  BtrfsFixture::sh("mkdir -p " + q(dest) + " && cp " + q(kept) + " " +
                   q(dest + "/base.snap"));
  const std::string state_digest = digest(kept);
  struct Case {
    const char* name;
    bool restore;
    bool bind;  // else a plain folder with the user's files
  };
  const Case kCases[] = {{"bind of the resource, incremental", false, true},
                         {"bind of the resource, restore", true, true},
                         {"user's folder, incremental", false, false},
                         {"user's folder, restore", true, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string d = c.restore ? dest : work_;
    const std::string folder = d + "/base.snap_dir";
    std::unique_ptr<Mounted> bind;
    if (c.bind) {
      bind = std::make_unique<Mounted>(folder, "--bind " + q(sv_));
    } else {
      BtrfsFixture::sh("mkdir -p " + q(folder) + " && echo photo > " +
                       q(folder + "/photo.jpg"));
    }
    const std::string mine = manifest(folder);
    Result r = c.restore ? restore(dest, dest + "/base.snap")
                         : backup({"-2", "-b", sv_, "-d", work_, "-n", "inc",
                                   "-s", work_ + "/base.snap"});
    if (c.restore) {
      EXPECT_EQ(0, r.exit_code) << r.out << r.err;
      EXPECT_EQ(before_, manifest(dest + "/sv3"));
      BtrfsFixture::sh("rm -r " + q(dest + "/sv3") + " && cp " + q(kept) + " " +
                       q(dest + "/base.snap"));
    } else {
      EXPECT_EQ(2, r.exit_code) << r.out << r.err;
      EXPECT_TRUE(
          contains(r.err, "the reference directory \"" + folder + "\" "))
          << r.err;
    }
    EXPECT_EQ(mine, manifest(folder));
    expect_resource_intact();
    EXPECT_EQ(state_digest, digest(d + "/base.snap"));
    bind.reset();
    if (!c.bind) BtrfsFixture::sh("rm -r " + q(folder));
  }
  EXPECT_EQ(3u, recorded_runs().size());

  // Without them both roads go on, and the state file goes at their end.
  Result inc = backup(
      {"-2", "-b", sv_, "-d", work_, "-n", "inc", "-s", work_ + "/base.snap"});
  EXPECT_EQ(0, inc.exit_code) << inc.out << inc.err;
  EXPECT_TRUE(contains(
      inc.out, "Removing obsolete snapshot file: " + work_ + "/base.snap"))
      << inc.out;
  EXPECT_FALSE(qv_test::lexists(work_ + "/base.snap"));
  Result back = restore(dest, dest + "/base.snap");
  EXPECT_EQ(0, back.exit_code) << back.out << back.err;
  EXPECT_EQ(before_, manifest(dest + "/sv3"));
  EXPECT_FALSE(qv_test::lexists(dest + "/base.snap"));
}

// The lock was keyed by the path's spelling: a backup through a symbolic
// link, or through another mount of the subvolume, ran beside a backup that
// held the resource's lock.
TEST_F(RoadSafetyTest, EveryPathToAResourceMeetsItsLock) {
  const std::string link = fs_->dir() + "/link";
  BtrfsFixture::sh("ln -s " + q(sv_) + " " + q(link));
  const std::string alias = fs_->mount(fs_->dir() + "/alias", "sv3");
  qv_test::Running holder = qv_test::start_module(
      {"-1", "-b", sv_, "-d", work_, "-n", "held", "-T", "7", "-m", "media"},
      {{"QVFD_SLEEP", "60"}});
  ASSERT_TRUE(qv_test::wait_for_runs(1));  // the archiver runs: lock held
  for (const std::string& path : {link, link + "/", alias}) {
    SCOPED_TRACE(path);
    Result r = backup({"-1", "-b", path, "-d", work_, "-n", "other"});
    EXPECT_EQ(2, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, " is busy by another process!")) << r.err;
  }
  end_holder(holder);
  // Free again, the link is backed up under its own name.
  Result r = backup({"-1", "-b", link, "-d", work_, "-n", "other"});
  EXPECT_EQ(0, r.exit_code) << r.out << r.err;
  expect_resource_intact();
}

// A -B that names a directory is a list that cannot be read, not a crash of
// the option parser.
TEST_F(RoadSafetyTest, ListThatIsADirectoryIsAParseFailure) {
  Result r = backup({"-1", "-B", work_, "-d", work_, "-n", "x"});
  EXPECT_EQ(14, r.exit_code);
  EXPECT_TRUE(contains(r.err,
                       "Error: bool ResourceList::parse_json_file(const "
                       "string&): json parser error: "))
      << r.err;
  EXPECT_TRUE(
      contains(r.err,
               "Error: bool QvModuleUniversal::parse_module_options(int, "
               "char**, QvModuleOptions&): can't parse json file: " +
                   work_))
      << r.err;
}

}  // namespace

namespace {

using qv_test::lexists;

// Waits (bounded) until `file` exists.
bool wait_for_file(const std::string& file) {
  for (int i = 0; i < 600; ++i) {
    if (lexists(file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Waits for a module started with start_module; its exit code and its
// merged output.
std::pair<int, std::string> finish_module(const qv_test::Running& running) {
  int status = 0;
  ::waitpid(running.pid, &status, 0);
  const std::string out = qv_test::read_file(running.out_path);
  ::unlink(running.out_path.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Runs a shell command as the ordinary user nobody.
void as_user(const std::string& command) {
  BtrfsFixture::sh("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c " +
                   BtrfsFixture::q(command));
}

class HeldFoldersTest : public RoadSafetyTest {
 protected:
  void SetUp() override {
    RoadSafetyTest::SetUp();
    if (HasFatalFailure()) return;
    // An ordinary user may reach the file system's folders.
    BtrfsFixture::sh("chmod 0711 " + q(fs_->dir()));
  }
  // A root-only folder of a user's with a database folder, a photo and a
  // folder named like a reference directory.
  std::string user_folder(const std::string& name) {
    const std::string folder = top_ + "/" + name;
    BtrfsFixture::sh("mkdir -p " + q(folder + "/leveldb") + " " +
                     q(folder + "/base.snap_dir") + " && echo mine > " +
                     q(folder + "/leveldb/keep") + " && echo photo > " +
                     q(folder + "/photo.jpg") + " && echo notes > " +
                     q(folder + "/base.snap_dir/notes") + " && chmod 0700 " +
                     q(folder));
    return folder;
  }
};

// The state directory and a restore's destination were checked once and
// then found again by their paths: swapped while the archiver ran, a user's
// folder had its "leveldb" deleted, its files packed into the state file in
// D (a root-only folder's too, for a user who owns D), and a destination's
// "<stem>.snap_dir" was deleted with exit 0.
TEST_F(HeldFoldersTest, FoldersSwappedWhileTheArchiverRunsAreLeftAlone) {
  ASSERT_EQ(0, backup({"-1", "-b", sv_, "-d", work_, "-n", "base"}).exit_code);
  const std::string kept = fs_->dir() + "/base.snap.kept";
  BtrfsFixture::sh("cp " + q(work_ + "/base.snap") + " " + q(kept));
  const std::string state_digest = digest(kept);
  struct Case {
    const char* name;
    bool restore;
    bool bind;  // else renamed and replaced by a link
    // Swapped while the archiver sleeps before its work, which it then
    // writes into the folder the run holds, not into the user's; else
    // after it.
    bool before_work;
  };
  const Case kCases[] = {
      {"state directory, bind", false, true, false},
      {"state directory, link", false, false, false},
      {"state directory, link before the archiver's work", false, false, true},
      {"destination, bind", true, true, false},
      {"destination, link", true, false, false}};
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(++n);
    const std::string user = user_folder("user" + id);
    const std::string mine = manifest(user);
    // D of the backup, or the folder that holds the restore's destination:
    // root's, as the archiver writes into it by name; whoever swaps what
    // the run holds there (a process of root's, a mount) is not trusted
    // either.
    const std::string owned = top_ + "/owned" + id;
    const std::string dest = owned + "/dest";
    const std::string state = owned + "/base.snap";
    BtrfsFixture::sh("mkdir -p " + q(dest) + " && cp " + q(kept) + " " +
                     q(state));
    const std::string done = fs_->dir() + "/done" + id;
    const std::size_t runs_before = recorded_runs().size();
    const std::map<std::string, std::string> env =
        c.before_work
            ? std::map<std::string, std::string>{{"QVFD_SLEEP", "1"}}
            : std::map<std::string, std::string>{{"QVFD_SLEEP_AFTER", "1"},
                                                 {"QVFD_DONE_FILE", done}};
    const qv_test::Running running =
        c.restore
            ? qv_test::start_module({"-r", "base", "-m", "media", "-T", "7",
                                     "-d", dest, "-M", state},
                                    env)
            : qv_test::start_module({"-1", "-b", sv_, "-d", owned, "-n",
                                     "arch" + id, "-T", "7", "-m", "media"},
                                    env);
    if (!(c.before_work ? qv_test::wait_for_runs(runs_before + 1)
                        : wait_for_file(done))) {
      ADD_FAILURE() << finish_module(running).second;
      continue;
    }
    const std::string swapped =
        c.restore ? dest : owned + "/arch" + id + ".snap_dir";
    std::unique_ptr<Mounted> bind;
    if (c.bind) {
      bind = std::make_unique<Mounted>(swapped, "--bind " + q(user));
    } else {
      BtrfsFixture::sh("mv " + q(swapped) + " " + q(owned + "/moved") +
                       " && ln -s " + q(user) + " " + q(swapped));
    }
    const auto [code, out] = finish_module(running);
    EXPECT_EQ(c.restore ? 7 : 6, code) << out;
    EXPECT_TRUE(contains(
        out,
        std::string("the ") + (c.restore ? "restore" : "state") +
            " directory \"" + swapped +
            "\" is no longer the folder the run "
            "checked: " +
            (c.bind ? "a mount point stands there now"
                    : "a symbolic link to \"" + user + "\" stands there now")))
        << out;
    EXPECT_FALSE(contains(out, "MAIN ARCHIVE FILENAME:")) << out;
    bind.reset();
    EXPECT_EQ(mine, manifest(user));
    expect_resource_intact();
    if (c.restore) {
      // The client's state file stays for a retry.
      EXPECT_EQ(state_digest, digest(state));
    } else {
      EXPECT_FALSE(lexists(owned + "/arch" + id + ".snap"));
    }
  }
}

// The client's state file was deleted by its path at the end of a
// successful run: a file put at that path while the archiver ran (root's
// state file moved aside, here by another of root's own jobs: a folder
// another user may write is refused before anything starts) went in its
// place.
TEST_F(HeldFoldersTest, StateFileReplacedWhileTheArchiverRunsIsKept) {
  ASSERT_EQ(0, backup({"-1", "-b", sv_, "-d", work_, "-n", "base"}).exit_code);
  const std::string kept = fs_->dir() + "/base.snap.kept";
  BtrfsFixture::sh("cp " + q(work_ + "/base.snap") + " " + q(kept));
  struct Case {
    const char* name;
    bool restore;
  };
  int n = 0;
  for (const Case& c : {Case{"incremental", false}, Case{"restore", true}}) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(++n);
    // The state file lies in a folder of its own; D and DEST are root's.
    const std::string owned = top_ + "/owned" + id;
    const std::string state = owned + "/base.snap";
    const std::string dest = fs_->dir() + "/dest" + id;
    BtrfsFixture::sh("mkdir -p " + q(owned) + " && cp " + q(kept) + " " +
                     q(state) + " && chmod 0755 " + q(owned));
    const std::string done = fs_->dir() + "/done" + id;
    const qv_test::Running running =
        c.restore ? qv_test::start_module(
                        {"-r", "base", "-m", "media", "-T", "7", "-d", dest,
                         "-M", state},
                        {{"QVFD_SLEEP_AFTER", "1"}, {"QVFD_DONE_FILE", done}})
                  : qv_test::start_module(
                        {"-2", "-b", sv_, "-d", work_, "-n", "inc", "-T", "7",
                         "-m", "media", "-s", state},
                        {{"QVFD_SLEEP_AFTER", "1"}, {"QVFD_DONE_FILE", done}});
    if (!wait_for_file(done)) {
      ADD_FAILURE() << finish_module(running).second;
      continue;
    }
    BtrfsFixture::sh("mv " + q(state) + " " + q(owned + "/moved.snap") +
                     " && echo mine > " + q(state));
    const auto [code, out] = finish_module(running);
    EXPECT_EQ(0, code) << out;
    EXPECT_EQ("mine\n", qv_test::read_file(state));
    EXPECT_TRUE(contains(out, "\"" + state +
                                  "\" is no longer the state file the run "
                                  "read; it was kept"))
        << out;
    EXPECT_EQ(digest(kept), digest(owned + "/moved.snap"));
  }
}

// A restored entry named "<stem>.snap_dir" landed where the restore had
// unpacked its reference state: the reference's removal took it, and the
// client's state file went with exit 0.
TEST_F(HeldFoldersTest, EntryNamedLikeTheReferenceDirectoryIsRestored) {
  const std::string source = top_ + "/base.snap_dir";
  fs_->subvolume(source);
  BtrfsFixture::sh("cd " + q(source) +
                   " && mkdir album && echo one > album/1.jpg"
                   " && head -c 40000 /dev/urandom > blob");
  const std::string want = manifest(source);
  ASSERT_EQ(0,
            backup({"-1", "-b", source, "-d", work_, "-n", "base"}).exit_code);
  const std::string dest = fs_->dir() + "/dest";
  BtrfsFixture::sh("mkdir -p " + q(dest));
  Result r = restore(dest, work_ + "/base.snap");
  EXPECT_EQ(0, r.exit_code) << r.out << r.err;
  EXPECT_EQ(want, manifest(dest + "/base.snap_dir"));
  EXPECT_EQ("base.snap_dir\n", BtrfsFixture::sh("ls -A " + q(dest)));
  EXPECT_FALSE(lexists(work_ + "/base.snap"));
}

// What the module takes for its own left-over in a state directory was
// wider than what it writes: a resource file hard-linked as N.meta had its
// content replaced by the archiver's meta file, and a user's "photo.meta"
// made "photo.jpg" the module's (".meta" every dot-file): deleted after the
// backup and packed into the state file, exit 0.
TEST_F(HeldFoldersTest, OnlyTheModulesOwnFilesAreALeftOver) {
  const std::string d = sv_ + "/work";
  const std::string state = d + "/arch.snap_dir";
  struct Case {
    const char* name;
    std::string make;  // a command that lays the files in the state folder
  };
  const Case kCases[] = {
      {"a resource file hard-linked as the meta file",
       "ln " + q(sv_ + "/a.txt") + " " + q(state + "/arch.meta")},
      {"a user's photo beside its metadata",
       "echo meta > " + q(state + "/photo.meta") + " && echo jpg > " +
           q(state + "/photo.jpg")},
      {"a dot-file beside a file named \".meta\"",
       "echo > " + q(state + "/.meta") + " && echo 'PATH=x' > " +
           q(state + "/.profile")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BtrfsFixture::sh("mkdir -p " + q(state) + " && " + c.make);
    const std::string mine = manifest(state);
    before_ = manifest(sv_);
    Result r = backup({"-1", "-b", sv_, "-d", d, "-n", "arch"});
    EXPECT_EQ(6, r.exit_code) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "the state directory \"" + state +
                                    "\" holds what the module did not make"))
        << r.err;
    EXPECT_EQ(mine, manifest(state));
    EXPECT_EQ("alpha\n", qv_test::read_file(sv_ + "/a.txt"));
    EXPECT_FALSE(lexists(d + "/arch.snap"));
    expect_resource_intact();
    BtrfsFixture::sh("rm -r " + q(d));
  }
  EXPECT_TRUE(recorded_runs().empty());
}

// tar blocked in the open of a FIFO given as the client's state file, and
// the module waited for it without a bound.
TEST_F(HeldFoldersTest, FifoAsTheStateFileFailsAtOnce) {
  const std::string fifo = fs_->dir() + "/fifo.snap";
  BtrfsFixture::sh("mkfifo " + q(fifo));
  const std::vector<std::vector<std::string>> kRuns = {
      {"-2", "-b", sv_, "-d", work_, "-n", "inc", "-s", fifo, "-T", "7", "-m",
       "media"},
      {"-r", "base", "-m", "media", "-T", "7", "-d", fs_->dir() + "/dest", "-M",
       fifo}};
  for (const auto& args : kRuns) {
    SCOPED_TRACE(args[0]);
    const auto start = std::chrono::steady_clock::now();
    Result r = run_module(args);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(2, r.exit_code) << r.out << r.err;
    EXPECT_LT(took, qv_test::kInputRefusalLimit);
    EXPECT_TRUE(contains(r.err, "\"" + fifo + "\"") ||
                contains(r.err, "'" + fifo + "'"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "not a regular file")) << r.err;
    EXPECT_FALSE(lexists(work_ + "/fifo.snap_dir"));
    EXPECT_FALSE(lexists(fs_->dir() + "/fifo.snap_dir"));
  }
  EXPECT_TRUE(recorded_runs().empty());
}

// With -d spelled through a link into the resource, the exclusion list
// named the link's spelling, which the archiver never meets: the run's own
// work folders went into the backup.  D as a link to a plain folder keeps
// working, round trip included; a state file that can't be unpacked leaves
// no reference folder behind.
TEST_F(HeldFoldersTest, WorkFoldersAreExcludedAsTheResourceReachesThem) {
  const std::string inner = sv_ + "/work";
  const std::string into = fs_->dir() + "/into-resource";
  const std::string plain = fs_->dir() + "/plain";
  const std::string to_plain = fs_->dir() + "/to-plain";
  BtrfsFixture::sh("mkdir -p " + q(inner) + " " + q(plain) + " && ln -s " +
                   q(inner) + " " + q(into) + " && ln -s " + q(plain) + " " +
                   q(to_plain));
  Result r = backup({"-1", "-b", sv_, "-d", into, "-n", "arch"});
  ASSERT_EQ(0, r.exit_code) << r.out << r.err;
  auto runs = recorded_runs();
  ASSERT_EQ(1u, runs.size());
  EXPECT_EQ(QV_INSTALL_ROOT "/keys/master-key," QV_INSTALL_ROOT
                            "/keys/secret-key.pem," +
                inner + "/arch," + inner + "/arch.snap_dir",
            recorded_value(runs[0], "-x"));

  BtrfsFixture::sh("rm -r " + q(inner));
  Result full = backup({"-1", "-b", sv_, "-d", to_plain, "-n", "full"});
  ASSERT_EQ(0, full.exit_code) << full.out << full.err;
  qv_test::write_file(sv_ + "/later.txt", "later\n");
  Result inc = backup({"-2", "-b", sv_, "-d", to_plain, "-n", "inc", "-s",
                       to_plain + "/full.snap"});
  ASSERT_EQ(0, inc.exit_code) << inc.out << inc.err;
  const std::string dest_link = fs_->dir() + "/to-dest";
  BtrfsFixture::sh("mkdir " + q(fs_->dir() + "/dest") + " && ln -s " +
                   q(fs_->dir() + "/dest") + " " + q(dest_link));
  Result back = run_module({"-r", "inc", "-m", "media", "-T", "7", "-d",
                            dest_link, "-M", to_plain + "/inc.snap"});
  ASSERT_EQ(0, back.exit_code) << back.out << back.err;
  EXPECT_EQ(manifest(sv_), manifest(fs_->dir() + "/dest/sv3"));

  qv_test::write_file(plain + "/bad.snap", "not a state file");
  Result bad = backup({"-2", "-b", sv_, "-d", to_plain, "-n", "inc2", "-s",
                       plain + "/bad.snap"});
  EXPECT_EQ(2, bad.exit_code) << bad.out << bad.err;
  EXPECT_FALSE(lexists(plain + "/bad.snap_dir"));
  EXPECT_TRUE(lexists(plain + "/bad.snap"));
}

// The archiver reads the resource by its path: what stands there when it
// is done must be what the run checked, or the backup is not used.
TEST_F(HeldFoldersTest, ResourceReplacedWhileTheArchiverRunsFailsTheBackup) {
  const std::string other = fs_->dir() + "/other";
  BtrfsFixture::sh("mkdir " + q(other) + " && echo other > " + q(other + "/x"));
  const std::string done = fs_->dir() + "/done";
  const qv_test::Running running = qv_test::start_module(
      {"-1", "-b", sv_, "-d", work_, "-n", "arch", "-T", "7", "-m", "media"},
      {{"QVFD_SLEEP_AFTER", "1"}, {"QVFD_DONE_FILE", done}});
  ASSERT_TRUE(wait_for_file(done)) << finish_module(running).second;
  auto bind = std::make_unique<Mounted>(sv_, "--bind " + q(other));
  const auto [code, out] = finish_module(running);
  bind.reset();
  EXPECT_EQ(6, code) << out;
  EXPECT_TRUE(contains(out, "the resource \"" + sv_ +
                                "\" is no longer what the run checked: a "
                                "mount point stands there now"))
      << out;
  EXPECT_FALSE(contains(out, "MAIN ARCHIVE FILENAME:")) << out;
  expect_resource_intact();
}

// Root's folders that others may write counted as root's own: the user's
// link "../task2D" at task 1's D in such a folder led task 1's incremental
// into task 2's root-only folder (built on task 2's state, removed it as
// obsolete, exit 0); D in such a folder, and a state file there, were
// taken as they stood.  Each is refused now, before the archiver starts.
TEST_F(HeldFoldersTest, WaysThroughFoldersOthersMayWriteAreRefused) {
  const std::string task2 = top_ + "/task2D";
  BtrfsFixture::sh("mkdir -m 0700 " + q(task2));
  ASSERT_EQ(0, backup({"-1", "-b", sv_, "-d", task2, "-n", "base"}).exit_code);
  const std::string task2_state = digest(task2 + "/base.snap");
  struct Case {
    const char* name;
    const char* mode;  // of root's shared folder; its group is the user's
  };
  const Case kCases[] = {{"open to all", "0777"},
                         {"the user's group may write", "0775"},
                         {"a shared group folder", "2775"},
                         {"sticky, the user's group may write", "1775"}};
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string shared = top_ + "/shared" + std::to_string(++n);
    BtrfsFixture::sh("mkdir " + q(shared) + " && chgrp 65534 " + q(shared) +
                     " && chmod " + c.mode + " " + q(shared));
    const std::string refused =
        "\"" + shared + "\" can be written by other users (owner uid 0, mode " +
        c.mode + ")";
    const std::size_t runs = recorded_runs().size();

    // Task 1's D is the user's link to task 2's folder.
    as_user("ln -s ../task2D " + q(shared + "/D"));
    Result inc = backup({"-2", "-b", sv_, "-d", shared + "/D", "-n", "inc",
                         "-s", shared + "/D/base.snap"});
    EXPECT_EQ(6, inc.exit_code) << inc.out << inc.err;
    EXPECT_TRUE(contains(inc.err, "could have placed: " + refused)) << inc.err;
    EXPECT_EQ(task2_state, digest(task2 + "/base.snap"));
    EXPECT_FALSE(lexists(task2 + "/inc.snap"));
    EXPECT_FALSE(lexists(task2 + "/base.snap_dir"));
    BtrfsFixture::sh("rm " + q(shared + "/D"));

    // D of root's, and root's state file, in the shared folder: in a
    // sticky one no other user can move them, and they are taken.
    BtrfsFixture::sh("mkdir -m 0755 " + q(shared + "/D") + " && cp " +
                     q(task2 + "/base.snap") + " " + q(shared + "/base.snap"));
    Result full = backup({"-1", "-b", sv_, "-d", shared + "/D", "-n", "full"});
    Result from =
        backup({"-2", "-b", sv_, "-d", work_, "-n", "inc" + std::to_string(n),
                "-s", shared + "/base.snap"});
    if (c.mode[0] == '1') {
      EXPECT_EQ(0, full.exit_code) << full.out << full.err;
      EXPECT_EQ(0, from.exit_code) << from.out << from.err;
      EXPECT_EQ(runs + 2, recorded_runs().size());
      continue;
    }
    EXPECT_EQ(6, full.exit_code) << full.out << full.err;
    EXPECT_TRUE(contains(full.err,
                         "which can be written by other users "
                         "(owner uid 0, mode " +
                             std::string(c.mode) +
                             "); give a folder that only root can "
                             "change"))
        << full.err;
    EXPECT_EQ(2, from.exit_code) << from.out << from.err;
    EXPECT_TRUE(contains(from.err, "lies in \"" + shared + "\", which " +
                                       refused.substr(refused.find("can "))))
        << from.err;
    EXPECT_TRUE(lexists(shared + "/base.snap"));
    // A meta file given directly: the same.
    BtrfsFixture::sh("printf meta > " + q(shared + "/x.meta") +
                     " && chmod 0600 " + q(shared + "/x.meta"));
    Result meta = backup(
        {"-2", "-b", sv_, "-d", work_, "-n", "inc", "-s", shared + "/x.meta"});
    EXPECT_EQ(2, meta.exit_code) << meta.out << meta.err;
    EXPECT_TRUE(contains(meta.err, "the meta file \"" + shared +
                                       "/x.meta\" can't be reached safely"))
        << meta.err;
    EXPECT_EQ(runs, recorded_runs().size());
    expect_resource_intact();
  }
}

// Ordinary ways keep working: D and DEST of root's under /var/lib and /srv
// (made there for the test and removed after), D reached through root's own
// link, the round trip byte-identical.
TEST_F(HeldFoldersTest, RootsOwnWaysStillRoundTrip) {
  int n = 0;
  for (const char* base : {"/var/lib", "/srv"}) {
    SCOPED_TRACE(base);
    if (!lexists(base)) continue;
    std::string d =
        BtrfsFixture::sh("mktemp -d " + q(std::string(base) + "/qv-rt.XXXXXX"));
    while (!d.empty() && d.back() == '\n') d.pop_back();
    ASSERT_FALSE(d.empty());
    const std::string name = "rt" + std::to_string(++n);
    const std::string dest = d + "/dest";
    Result full = backup({"-1", "-b", sv_, "-d", d + "/D", "-n", name});
    EXPECT_EQ(0, full.exit_code) << full.out << full.err;
    // The incremental reaches D, and the state file in it, through root's
    // own link.
    BtrfsFixture::sh("ln -s D " + q(d + "/via"));
    const std::string inc = name + "i";
    Result incremental = backup({"-2", "-b", sv_, "-d", d + "/via", "-n", inc,
                                 "-s", d + "/via/" + name + ".snap"});
    EXPECT_EQ(0, incremental.exit_code) << incremental.out << incremental.err;
    Result back = run_module({"-r", inc, "-m", "media", "-T", "7", "-d", dest,
                              "-M", d + "/D/" + inc + ".snap"});
    EXPECT_EQ(0, back.exit_code) << back.out << back.err;
    EXPECT_EQ(before_, manifest(dest + "/sv3"));
    BtrfsFixture::sh("rm -rf " + q(d));
  }
}

}  // namespace
