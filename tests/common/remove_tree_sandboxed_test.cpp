// The tree-removal helper on real trees in the test's own mount namespace:
// what it may remove goes; a mount or subvolume below, a link, a foreign
// file stop it, and nothing of theirs is touched.
#include <sys/mount.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_remove_tree.h"
#include "support/btrfs_fixture.h"
#include "support/capture_output.h"
#include "support/e2e_runs.h"
#include "support/e2e_support.h"
#include "support/files.h"

namespace {

using quarvel::EntryKind;
using quarvel::HeldFolder;
using quarvel::TreeOwner;
using qv_test::BtrfsFixture;
using qv_test::contains;
using qv_test::lexists;
using qv_test::manifest;
using qv_test::Mounted;

std::string sh(const std::string& command) { return BtrfsFixture::sh(command); }
std::string q(const std::string& value) { return BtrfsFixture::q(value); }

// The folder at `path` held as the run holds what it made or found: never
// through a link at its name.
HeldFolder held(const std::string& path) {
  std::string error;
  HeldFolder folder =
      HeldFolder::open(path, quarvel::LinkAtFolder::refuse, error);
  // A missing folder passes as well as an open one, so a tree that is already gone can still be
  // handed to removal. Any other failure fails the calling test and shows the path and the error
  // text.
  EXPECT_TRUE(folder.ok() || folder.missing()) << path << ": " << error;
  return folder;
}

// Opens the folder afresh at each call and hands the held folder to the library's remove_tree.
// known defaults to an empty KnownEntry, which is what the kThisRun cases here pass.
bool remove_tree(const std::string& path, TreeOwner owner,
                 const quarvel::KnownEntry& known = {}) {
  return quarvel::remove_tree(held(path), owner, known);
}

// Like remove_tree above, but asks only for the refusal text. The known-files test expects "" when
// nothing is refused and the message otherwise.
std::string tree_refusal(const std::string& path, TreeOwner owner,
                         const quarvel::KnownEntry& known = {}) {
  return quarvel::tree_refusal(held(path), owner, known);
}

class RemoveTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests mount and unmount, which needs the test's own mount namespace. Outside the sandbox
    // they stop here, before any mount is made.
    ASSERT_TRUE(qv_test::in_sandbox()) << "run through scripts/sandbox.sh";
    tree_ = dir_ / "tree";
    outside_ = dir_ / "outside";
    // Builds tree/a/one and tree/a/b/two, a link from inside the tree to the outside folder, and a
    // link to outside/kept. Each test can then check that links are removed as links and that
    // outside/kept keeps its text.
    sh("mkdir -p " + q(tree_ + "/a/b") + " " + q(outside_) + " && echo one > " +
       q(tree_ + "/a/one") + " && echo two > " + q(tree_ + "/a/b/two") +
       " && echo kept > " + q(outside_ + "/kept") + " && ln -s " + q(outside_) +
       " " + q(tree_ + "/a/to-outside") + " && ln -s " + q(outside_ + "/kept") +
       " " + q(tree_ + "/file-link"));
  }

  // The scratch folder of one test. tree_ and outside_ are built beneath it in SetUp.
  qv_test::TempDir dir_;
  std::string tree_, outside_;
};

TEST_F(RemoveTree, TreeOfThisRunGoesLinksAsLinks) {
  // The manifest is taken before and compared after, so any change made through the two links
  // inside the tree would show.
  const std::string before = manifest(outside_);
  // Captures stdout and stderr. A successful removal must print nothing, which is checked at the
  // end.
  qv_test::CaptureOutput capture;
  EXPECT_TRUE(remove_tree(tree_, TreeOwner::kThisRun));
  EXPECT_FALSE(lexists(tree_));
  EXPECT_EQ(before, manifest(outside_));
  EXPECT_EQ("kept\n", qv_test::read_file(outside_ + "/kept"));
  // Nothing there is nothing to remove.
  EXPECT_TRUE(remove_tree(tree_, TreeOwner::kThisRun));
  // Covers both calls: the removal itself and the second call on the now missing tree.
  EXPECT_EQ("", capture.out.text() + capture.err.text());
}

// The recursive removal this helper replaced went down through mounts and
// deleted what was mounted there.
TEST_F(RemoveTree, MountBelowStopsItAndNothingIsRemoved) {
  // shared is the source of the two bind cases. lone is later bound over a single file of the
  // tree.
  sh("mkdir -p " + q(outside_ + "/shared") + " && echo mine > " +
     q(outside_ + "/shared/file") + " && echo lone > " + q(outside_ + "/lone"));
  struct Case {
    const char* name;
    std::string where;
    std::string how;
  };
  // The three cases are a tmpfs deep inside the tree, a bind within the tree, and a bind over the
  // tree's top itself. Each one must make the whole removal refuse.
  const std::vector<Case> kCases = {
      {"tmpfs", tree_ + "/a/b/m", "-t tmpfs tmp"},
      {"bind of a folder of the same file system", tree_ + "/a/bound",
       "--bind " + q(outside_ + "/shared")},
      {"bind over the tree's top", tree_, "--bind " + q(outside_ + "/shared")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Mounted mounted(c.where, c.how);
    // A fresh tmpfs is empty, so a file is written into it. The bind cases already show
    // outside/shared/file at c.where, so all three can read file under c.where afterwards.
    if (c.how.find("tmpfs") != std::string::npos)
      qv_test::write_file(c.where + "/file", "mine\n");
    const std::string tree_before = manifest(tree_);
    const std::string outside_before = manifest(outside_);
    qv_test::CaptureOutput capture;
    EXPECT_FALSE(remove_tree(tree_, TreeOwner::kThisRun));
    const std::string log = capture.out.text() + capture.err.text();
    // Only the start and the end of the message are matched. The words between them depend on
    // which kind of mount was found.
    EXPECT_TRUE(contains(log, "Unable to remove \"" + tree_ + "\": it "))
        << log;
    EXPECT_TRUE(contains(log, "; nothing was removed")) << log;
    // Both manifests are unchanged, which shows the refusal came before any deletion, not partway
    // through it.
    EXPECT_EQ(tree_before, manifest(tree_));
    EXPECT_EQ(outside_before, manifest(outside_));
    EXPECT_EQ("mine\n", qv_test::read_file(c.where + "/file"));
  }
  // A file bind-mounted over one of the tree's files stops it too.
  {
    // A bind over the single file a/one. The refusal must leave lone's text and also a/b/two, so
    // nothing of the tree goes before the mount is found.
    Mounted file(tree_ + "/a/one", "--bind " + q(outside_ + "/lone"));
    qv_test::CaptureOutput capture;
    EXPECT_FALSE(remove_tree(tree_, TreeOwner::kThisRun));
    EXPECT_EQ("lone\n", qv_test::read_file(outside_ + "/lone"));
    EXPECT_TRUE(lexists(tree_ + "/a/b/two"));
  }
}

TEST_F(RemoveTree, SubvolumeBelowOrAtTheTopStopsIt) {
  BtrfsFixture fs("remove tree");
  const std::string top = fs.mount(fs.dir() + "/top");
  sh("mkdir -p " + q(top + "/tree/d") + " && echo x > " + q(top + "/tree/x"));
  // sv lies below the tree to remove. sv-top is itself handed to remove_tree.
  fs.subvolume(top + "/tree/d/sv");
  fs.subvolume(top + "/sv-top");
  qv_test::write_file(top + "/tree/d/sv/photo", "photo");
  qv_test::write_file(top + "/sv-top/photo", "photo");
  qv_test::CaptureOutput capture;
  // Because the tree holds d/sv, it is refused as a whole, and the sibling file x stays too.
  EXPECT_FALSE(remove_tree(top + "/tree", TreeOwner::kThisRun));
  EXPECT_EQ("photo", qv_test::read_file(top + "/tree/d/sv/photo"));
  EXPECT_TRUE(lexists(top + "/tree/x"));
  EXPECT_FALSE(remove_tree(top + "/sv-top", TreeOwner::kThisRun));
  EXPECT_EQ("photo", qv_test::read_file(top + "/sv-top/photo"));
  const std::string log = capture.out.text() + capture.err.text();
  // The two messages differ. A subvolume below the tree is named in parentheses, while one at the
  // top is described as being a mount point or a subvolume.
  EXPECT_TRUE(contains(log, "holds a mount point or another subvolume (\"" +
                                top + "/tree/d/sv\")"))
      << log;
  EXPECT_TRUE(contains(log, "\"" + top +
                                "/sv-top\": it is a mount point or "
                                "a subvolume"))
      << log;
  // A plain folder on BTRFS goes.
  sh("rm -r " + q(top + "/tree/d/sv/photo") + " && btrfs -q subvolume delete " +
     q(top + "/tree/d/sv"));
  // With the subvolume deleted, d is an ordinary folder and the same call now succeeds.
  EXPECT_TRUE(remove_tree(top + "/tree", TreeOwner::kThisRun));
  EXPECT_FALSE(lexists(top + "/tree"));
}

TEST_F(RemoveTree, LinkAtTheTopIsNeverHeld) {
  // The link points at outside_, a folder that could be opened. It is the link itself that open
  // must refuse, not its target.
  const std::string link = dir_ / "link";
  sh("ln -s " + q(outside_) + " " + q(link));
  std::string error;
  EXPECT_FALSE(
      HeldFolder::open(link, quarvel::LinkAtFolder::refuse, error).ok());
  EXPECT_EQ("is a symbolic link", error);
}

// The removal used to find the tree again by its path: a folder swapped for
// a link or a bind mount after its check was followed, and what stood there
// then was emptied.  Held, nothing of what stands there now is touched.
TEST_F(RemoveTree, TreeSwappedAfterItWasHeldIsNotTouched) {
  sh("mkdir -p " + q(outside_ + "/shared") + " && echo mine > " +
     q(outside_ + "/shared/file"));
  struct Case {
    const char* name;
    bool parent;  // the parent is swapped, not the tree itself
    bool bind;    // a bind mount, not a rename and a link
    // now is the fragment the message must contain, describing what stands at the swapped name
    // when removal runs.
    const char* now;
  };
  const Case kCases[] = {
      {"link at the tree's name", false, false, "a symbolic link to \""},
      {"bind over the tree", false, true, "a mount point stands there now"},
      {"link at the parent's name", true, false, "a symbolic link to \""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string parent = dir_ / "parent";
    const std::string tree = parent + "/tree";
    // Rebuilt for each case: a tree holding leveldb/CURRENT under parent, which the swap then
    // moves aside.
    sh("mkdir -p " + q(tree + "/leveldb") + " && echo run > " +
       q(tree + "/leveldb/CURRENT"));
    // Both folders are held before the swap. Removal then works from the folders opened here, not
    // from whatever their paths name later.
    const HeldFolder held_parent = held(parent);
    const HeldFolder held_tree = held(tree);
    std::unique_ptr<Mounted> bind;
    // The swap hits the tree in the first two cases and its parent in the third.
    const std::string swapped = c.parent ? parent : tree;
    if (c.bind) {
      bind =
          std::make_unique<Mounted>(tree, "--bind " + q(outside_ + "/shared"));
    } else {
      // The real folder is renamed to .moved, and a link at its old name points into outside_.
      // When the parent is swapped, the link points at outside_ itself.
      sh("mv " + q(swapped) + " " + q(swapped + ".moved") + " && ln -s " +
         q(c.parent ? outside_ : outside_ + "/shared") + " " + q(swapped));
      // This makes outside/tree/leveldb exist, so the link at the parent's name leads to a tree
      // shaped like the held one.
      if (c.parent) sh("mkdir -p " + q(outside_ + "/tree/leveldb"));
    }
    const std::string before = manifest(outside_);
    qv_test::CaptureOutput capture;
    // Removal must refuse both through the held tree and through the held parent with the child
    // name "tree".
    EXPECT_FALSE(quarvel::remove_tree(held_tree, TreeOwner::kThisRun));
    EXPECT_FALSE(
        quarvel::remove_tree(held_parent, "tree", TreeOwner::kThisRun));
    const std::string log = capture.out.text() + capture.err.text();
    EXPECT_TRUE(contains(log, "Unable to remove \"" + tree + "\": ")) << log;
    EXPECT_TRUE(contains(log, c.now)) << log;
    EXPECT_TRUE(contains(log, "; nothing was removed")) << log;
    EXPECT_EQ(before, manifest(outside_));
    EXPECT_EQ("mine\n", qv_test::read_file(outside_ + "/shared/file"));
    // bind is reset before the rm -rf of parent. In the cases without a bind it is empty and the
    // reset does nothing.
    bind.reset();
    // Removes the parent, its moved original and the outside/tree made in the parent-link case, so
    // the next case starts anew.
    sh("rm -rf " + q(parent) + " " + q(parent + ".moved") + " " +
       q(outside_ + "/tree"));
  }
}

TEST_F(RemoveTree, KnownFilesOnlyRefusesAForeignEntry) {
  // A folder shaped like module state: day.meta beside leveldb/CURRENT.
  const std::string state = dir_ / "day.snap_dir";
  sh("mkdir -p " + q(state + "/leveldb") + " && touch " +
     q(state + "/day.meta") + " " + q(state + "/leveldb/CURRENT"));
  // known accepts exactly three entries, by path relative to the top and by kind: leveldb as a
  // folder, day.meta and leveldb/CURRENT as files. Anything else, or a known name of another kind,
  // is foreign.
  const quarvel::KnownEntry known = [](const std::string& relative,
                                       EntryKind kind) {
    return (relative == "leveldb" && kind == EntryKind::kDirectory) ||
           ((relative == "day.meta" || relative == "leveldb/CURRENT") &&
            kind == EntryKind::kFile);
  };
  struct Case {
    const char* name;
    std::string foreign;  // a command that adds it
    std::string path;
  };
  // The three foreign entries are a file at the top, a folder inside leveldb, and a link at
  // day.meta whose name is known but whose kind is not accepted.
  const std::vector<Case> kCases = {
      {"a photo", "echo photo > " + q(state + "/photo.jpg"),
       state + "/photo.jpg"},
      {"a folder in the database", "mkdir " + q(state + "/leveldb/mine"),
       state + "/leveldb/mine"},
      {"a link named like a known file",
       "rm " + q(state + "/day.meta") + " && ln -s " + q(outside_ + "/kept") +
           " " + q(state + "/day.meta"),
       state + "/day.meta"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    sh(c.foreign);
    const std::string before = manifest(state);
    qv_test::CaptureOutput capture;
    // The message names the foreign path. Each case adds exactly one such entry, so the expected
    // path is certain.
    EXPECT_EQ("holds what the module did not make (\"" + c.path + "\")",
              tree_refusal(state, TreeOwner::kKnownFilesOnly, known));
    EXPECT_FALSE(remove_tree(state, TreeOwner::kKnownFilesOnly, known));
    EXPECT_EQ(before, manifest(state));
    EXPECT_EQ("kept\n", qv_test::read_file(outside_ + "/kept"));
    // Removes the foreign entry and puts back a plain day.meta, so the folder again holds only
    // known entries before the next case.
    sh("rm -r " + q(c.path) + " && touch " + q(state + "/day.meta"));
  }
  // Once only known entries remain there is no refusal, and the whole folder goes.
  EXPECT_EQ("", tree_refusal(state, TreeOwner::kKnownFilesOnly, known));
  EXPECT_TRUE(remove_tree(state, TreeOwner::kKnownFilesOnly, known));
  EXPECT_FALSE(lexists(state));
}

}  // namespace
