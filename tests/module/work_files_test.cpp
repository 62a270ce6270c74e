// Names of the work files, packing the state directory into the state file
// and unpacking a reference state file, with real /bin/tar runs in scratch
// directories whose names hold shell characters.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_remove_tree.h"
#include "support/capture_output.h"
#include "support/plain_lines.h"
#include "support/test_module.h"

using qv_test::TestModule;

namespace fs = boost::filesystem;

namespace {

TEST(WorkFileNames, FollowDirectoryAndArchiveName) {
  struct Case {
    const char* dir;
    bool autonomous;
    const char *archive, *meta, *snap, *snap_dir, *leveldb, *sign;
  };
  const Case kCases[] = {
      {"/tmp/w", false, "/tmp/w/arch", "/tmp/w/arch.snap_dir/arch.meta",
       "/tmp/w/arch.snap", "/tmp/w/arch.snap_dir",
       "/tmp/w/arch.snap_dir/leveldb", "/tmp/w/arch.signature"},
      {"/tmp/w", true, "/tmp/w/arch.qvfd", "/tmp/w/arch.snap_dir/arch.meta",
       "/tmp/w/arch.snap", "/tmp/w/arch.snap_dir",
       "/tmp/w/arch.snap_dir/leveldb", "/tmp/w/arch.qvfd.signature"},
      {"/tmp/w/", false, "/tmp/w//arch", "/tmp/w//arch.snap_dir/arch.meta",
       "/tmp/w//arch.snap", "/tmp/w//arch.snap_dir",
       "/tmp/w//arch.snap_dir/leveldb", "/tmp/w//arch.signature"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.dir) + (c.autonomous ? " autonomous" : ""));
    QvModuleOptions options;
    options.tmp_operation_directory = c.dir;
    options.archive_name = "arch";
    options.autonomous = c.autonomous;
    TestModule module(options);
    EXPECT_EQ(c.archive, module.archive_filename());
    EXPECT_EQ(c.meta, module.meta_filename());
    EXPECT_EQ(c.snap, module.snapshot_filename());
    EXPECT_EQ(c.snap_dir, module.snapshot_directory_path());
    EXPECT_EQ(c.leveldb, module.leveldb_directory_path());
    EXPECT_EQ(c.sign, module.archive_sign_filename());
  }
}

// D holds a blank, an apostrophe, a semicolon and a command substitution:
// every command line must keep it one word and run nothing of it.
class StateFile : public ::testing::Test {
 protected:
  StateFile()
      : root_("/tmp", "qv-state-%%%%-%%%%"),
        dir_(root_ / "w d'x;$(touch PWNED)") {
    fs::create_directories(dir_);
    options_.tmp_operation_directory = dir_;
    options_.archive_name = "arch";
  }
  ~StateFile() override { EXPECT_FALSE(pwned()); }
  bool pwned() const {
    return fs::exists(root_ / "PWNED") || fs::exists(dir_ + "/PWNED") ||
           fs::exists("PWNED");
  }
  // A state file named `name` in D packed from the given files.
  std::string make_state_file(const std::string& name,
                              const std::vector<std::string>& files) {
    qv_test::TempDir content;
    for (const std::string& f : files)
      qv_test::write_file(content / f, "content of " + f);
    const std::string file = dir_ + "/" + name;
    const std::string cmd =
        "cd '" + content.path() + "' && /bin/tar czf \"$F\" .";
    ::setenv("F", file.c_str(), 1);
    EXPECT_EQ(0, std::system(cmd.c_str()));
    ::unsetenv("F");
    return file;
  }

  qv_test::TempDir root_;
  std::string dir_;
  QvModuleOptions options_;
};

TEST_F(StateFile, PacksTheStateDirectoryPrivately) {
  TestModule module(options_);
  ASSERT_TRUE(module.hold_state_directory(true, ""));
  ::rmdir(module.leveldb_directory_path().c_str());
  qv_test::write_file(module.meta_filename(), "meta");
  const mode_t old = ::umask(077);
  const int result = module.pack_snapshot_file();
  ::umask(old);
  ASSERT_EQ(0, result);
  struct stat st {};
  ASSERT_EQ(0, ::stat(module.snapshot_filename().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // The packed names are relative to the state directory.
  const std::string list = root_ / "list";
  ::setenv("F", module.snapshot_filename().c_str(), 1);
  ASSERT_EQ(0, std::system(("/bin/tar tzf \"$F\" > '" + list + "'").c_str()));
  ::unsetenv("F");
  EXPECT_EQ("./\n./arch.meta\n", qv_test::read_file(list));
}

// tar wrote the state file by its path: a link placed there by the owner
// of D made it overwrite the link's target, a second hard link the other
// name's content.  Neither is the module's file: nothing is packed.
TEST_F(StateFile, StateFileThatIsALinkIsNotWritten) {
  const std::string target = root_ / "someone's file";
  struct Case {
    const char* name;
    bool symbolic;
    const char* error;
  };
  const Case kCases[] = {{"symbolic link", true, "is a symbolic link"},
                         {"hard link", false, "has another hard link"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestModule module(options_);
    ASSERT_TRUE(module.hold_state_directory(true, ""));
    qv_test::write_file(module.meta_filename(), "meta");
    qv_test::write_file(target, "precious");
    if (c.symbolic) {
      fs::create_symlink(target, module.snapshot_filename());
    } else {
      fs::create_hard_link(target, module.snapshot_filename());
    }
    qv_test::CaptureOutput capture;
    EXPECT_EQ(12, module.pack_snapshot_file());
    const std::string log = capture.out.text() + capture.err.text();
    EXPECT_NE(
        std::string::npos,
        log.find("Error: Unable to pack snapshot file: the state file \"" +
                 module.snapshot_filename() + "\" " + c.error +
                 "; nothing was packed"))
        << log;
    EXPECT_EQ("precious", qv_test::read_file(target));
    EXPECT_TRUE(fs::exists(fs::symlink_status(module.snapshot_filename())));
    fs::remove(module.snapshot_filename());
    fs::remove(target);
  }
}

TEST_F(StateFile, MetaFileIsUsedDirectly) {
  TestModule module(options_);
  qv_test::CaptureOutput capture;
  EXPECT_EQ(0, module.unpack_snapshot_file("/nowhere/ref.meta"));
  EXPECT_EQ("/nowhere/ref.meta", module.options_.unpacked_meta_file);
  EXPECT_EQ("", module.reference_snapshot_directory);
}

TEST_F(StateFile, RefusesOtherExtensions) {
  for (const char* file : {"/x/ref.snap.gz", "/x/ref", "/x/ref.SNAP"}) {
    SCOPED_TRACE(file);
    TestModule module(options_);
    qv_test::CaptureOutput capture;
    EXPECT_EQ(12, module.unpack_snapshot_file(file));
    EXPECT_NE(
        std::string::npos,
        (capture.out.text() + capture.err.text())
            .find(std::string("Error: Invalid snapshot file extension: \"") +
                  file + "\""));
    EXPECT_EQ("", module.options_.unpacked_meta_file);
  }
}

// The client's state file stays until the run has succeeded; only then (and
// not in autonomous mode) is it deleted.
TEST_F(StateFile, UnpacksIntoTheReferenceDirectoryAndKeepsTheStateFile) {
  for (bool autonomous : {false, true}) {
    SCOPED_TRACE(autonomous ? "autonomous" : "with media server");
    const std::string file = make_state_file("ref 1.snap", {"ref 1.meta", "x"});
    options_.autonomous = autonomous;
    TestModule module(options_);
    qv_test::CaptureOutput capture;
    ASSERT_EQ(0, module.unpack_snapshot_file(file));
    const std::string ref = dir_ + "/ref 1.snap_dir";
    EXPECT_EQ(ref, module.reference_snapshot_directory);
    EXPECT_EQ(ref + "/ref 1.meta", module.options_.unpacked_meta_file);
    EXPECT_EQ("content of x", qv_test::read_file(ref + "/x"));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(std::string::npos,
              capture.out.text().find("Removing obsolete snapshot file"));
    module.remove_reference_snapshot_directory();
    EXPECT_FALSE(fs::exists(ref));
    module.remove_obsolete_state_file();
    EXPECT_EQ(autonomous, fs::exists(file));
    EXPECT_EQ(!autonomous, capture.out.text().find(
                               "Info: Removing obsolete snapshot file: " +
                               file) != std::string::npos);
    fs::remove(file);
  }
}

// A reference directory left by an earlier run of the module is replaced;
// anything else there is not the module's to remove.
TEST_F(StateFile, ReplacesOnlyTheModulesOwnReferenceDirectory) {
  const std::string file = make_state_file("ref.snap", {"ref.meta"});
  const std::string ref = dir_ + "/ref.snap_dir";
  struct Case {
    const char* name;
    std::vector<std::string> dirs, files;
    bool replaced;
  };
  const Case kCases[] = {
      {"left-over of the module",
       {"leveldb"},
       {"ref.meta", "ref.0.snar", "leveldb/CURRENT"},
       true},
      {"a folder of its own", {"old"}, {"ref.meta"}, false},
      {"a user's file", {}, {"ref.meta", "photo.jpg"}, false},
      {"a file of a name it never writes", {}, {"other.0.snar"}, false},
      // A ".meta" file of another name made its whole name family the
      // module's: a user's photo beside its own metadata, and with a file
      // named just ".meta" every dot-file.
      {"a user's photo with its metadata",
       {},
       {"photo.meta", "photo.jpg"},
       false},
      {"a dot-file beside \".meta\"", {}, {".meta", ".profile"}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(ref);
    for (const std::string& d : c.dirs) fs::create_directories(ref + "/" + d);
    for (const std::string& f : c.files)
      qv_test::write_file(ref + "/" + f, "left");
    TestModule module(options_);
    qv_test::CaptureOutput capture;
    const std::string log = [&] {
      EXPECT_EQ(c.replaced ? 0 : 12, module.unpack_snapshot_file(file));
      return capture.out.text() + capture.err.text();
    }();
    EXPECT_TRUE(fs::exists(file));
    if (c.replaced) {
      EXPECT_NE(std::string::npos,
                log.find(": Removing already existing directory " + ref));
      EXPECT_FALSE(fs::exists(ref + "/ref.0.snar"));
      EXPECT_EQ("content of ref.meta", qv_test::read_file(ref + "/ref.meta"));
    } else {
      EXPECT_NE(std::string::npos,
                log.find("the reference directory \"" + ref +
                         "\" holds what the module did not make"))
          << log;
      EXPECT_EQ("", module.reference_snapshot_directory);
      for (const std::string& f : c.files)
        EXPECT_EQ("left", qv_test::read_file(ref + "/" + f));
      // Not this run's: the clean-up of a failed run leaves it alone.
      module.remove_reference_snapshot_directory();
      EXPECT_TRUE(fs::exists(ref + "/" + c.files.front()));
    }
    std::string error;
    ASSERT_TRUE(quarvel::remove_tree(
        quarvel::HeldFolder::open(ref, quarvel::LinkAtFolder::refuse, error),
        quarvel::TreeOwner::kThisRun));
  }
}

// The client's only copy of the reference state must survive an unpacking
// that did not yield a usable state.
TEST_F(StateFile, FailedUnpackingKeepsTheStateFile) {
  struct Case {
    const char* name;
    bool corrupt;
    const char* error;
  };
  const Case kCases[] = {
      {"no meta inside", false, "Snapshot doesn't contain any metafile!"},
      {"not a tar file", true, "' returned code: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string file = make_state_file("ref.snap", {"other.txt"});
    if (c.corrupt) qv_test::write_file(file, "not gzip");
    TestModule module(options_);
    qv_test::CaptureOutput capture;
    EXPECT_EQ(12, module.unpack_snapshot_file(file));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_NE(std::string::npos,
              (capture.out.text() + capture.err.text()).find(c.error))
        << (capture.out.text() + capture.err.text());
    EXPECT_EQ("", module.options_.unpacked_meta_file);
    // The roads clean up after a failed unpacking.
    module.remove_reference_snapshot_directory();
    fs::remove(file);
  }
}

TEST_F(StateFile, RemovingWithoutAReferenceDoesNothing) {
  TestModule module(options_);
  qv_test::CaptureOutput capture;
  module.remove_reference_snapshot_directory();
  EXPECT_EQ("", (capture.out.text() + capture.err.text()));
}

}  // namespace
