// The BTRFS module's preparation of the archiver's list file and its guard
// of the work directory, on directories made under a temporary folder.
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "btrfs/qv_module_btrfs.h"
#include "support/capture_output.h"

namespace {

namespace fs = boost::filesystem;

class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fs::unique_path("qv-prepare-%%%%%%%%");
    fs::create_directories(root_ / "data" / "vol" / "keep");
    write(root_ / "data" / "vol" / "keep" / "file", "precious");
    write(root_ / "data" / "image.raw", "raw");
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p.string()) << text;
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string at(const std::string& rel) const {
    return (root_ / rel).string();
  }

  QvModuleOptions options(const std::string& resource, const std::string& dir,
                          const std::string& name) const {
    QvModuleOptions o;
    o.operation = OP_BACKUP;
    o.resource = resource;
    o.tmp_operation_directory = dir;
    o.archive_name = name;
    return o;
  }

  fs::path root_;
};

TEST_F(PrepareTest, WritesTheEntryWithItsLastComponent) {
  struct Case {
    std::string resource, want_resource, want_entry;
  };
  const Case kCases[] = {
      {at("data/vol/"), at("data/vol"), at("data/vol") + " : vol"},
      {at("data/vol"), at("data/vol"), at("data/vol") + " : vol"},
      {at("data/image.raw"), at("data/image.raw"),
       at("data/image.raw") + " : image.raw"},
      // One spelling per resource: never the entry name ".".
      {at("data/vol/."), at("data/vol"), at("data/vol") + " : vol"},
      {at("data//vol/./"), at("data/vol"), at("data/vol") + " : vol"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.resource);
    // An earlier run's list file is the module's own: replaced.
    fs::create_directories(root_ / "w" / "arch");
    write(root_ / "w" / "arch" / "qvfd.list",
          "QVFD file list:\n   /old : old\n");
    QvModuleBTRFS module(options(c.resource, at("w"), "arch"));
    qv_test::CaptureFd out(1);
    ASSERT_TRUE(module.prepare_resource_before_backup(false));
    EXPECT_EQ(c.want_resource, module.options_.resource);
    EXPECT_EQ(at("w/arch/qvfd.list"), module.options_.resource_list_file);
    EXPECT_EQ("QVFD file list:\n   " + c.want_entry + "\n",
              read(at("w/arch/qvfd.list")));
  }
}

// "/" used to lose its only character and reach the archiver as an empty
// path; then it was refused because every work directory lies inside it.
// The archiver gets "/" named ".", which restores into the target itself.
TEST_F(PrepareTest, RootIsListedAsDot) {
  QvModuleBTRFS module(options("/", at("w"), "arch"));
  qv_test::CaptureFd out(1);
  ASSERT_TRUE(module.prepare_resource_before_backup(false));
  EXPECT_EQ("/", module.options_.resource);
  EXPECT_EQ("QVFD file list:\n   / : .\n", read(at("w/arch/qvfd.list")));
}

// A work directory inside the resource is allowed; the archiver is told to
// leave the run's own files out.
TEST_F(PrepareTest, WorkDirectoryInsideTheResourceIsAllowed) {
  QvModuleOptions o = options(at("data/vol"), at("data/vol/keep"), "arch");
  QvModuleBTRFS module(o);
  qv_test::CaptureFd out(1);
  ASSERT_TRUE(module.prepare_resource_before_backup(false));
  EXPECT_EQ("precious", read(at("data/vol/keep/file")));
  EXPECT_EQ((std::vector<std::string>{at("data/vol/keep/arch"),
                                      at("data/vol/keep/arch.snap_dir")}),
            module.work_paths_inside_resources());
  QvModuleBTRFS apart(options(at("data/vol"), at("w"), "arch"));
  EXPECT_TRUE(apart.work_paths_inside_resources().empty());
}

// A work directory that is, holds or lies in the resource used to be emptied
// with everything in it, resource data included.
TEST_F(PrepareTest, RefusesWorkDirectoriesThatWouldDestroyData) {
  struct Case {
    std::string resource, dir, name;
  };
  fs::create_directories(root_ / "mine" / "arch" / "old");
  write(root_ / "mine" / "arch" / "notes", "someone's");
  fs::create_symlink(at("data/vol"), root_ / "link");
  const Case kCases[] = {
      {at("data/vol"), at("data"), "vol"},       // is the resource
      {at("data/vol"), at("data/vol"), "keep"},  // holds someone's files
      {at("data/vol"), root_.string(), "data"},  // holds it
      {at("data/vol"), at("data/vol/../../data"), "vol"},
      {at("data//vol/"), at("data/."), "vol"},
      {at("link/keep"), at("data"), "vol"},  // holds it, by identity
      {at("data/vol/keep/file"), at("data/vol"), "keep"},
      {at("data/vol"), at("mine"), "arch"},      // not the module's own
      {at("data/vol"), root_.string(), "link"},  // a link is not ours
      {at("data/vol"), at("w"), ""},
      {at("data/vol"), at("data/vol/keep"), "."},
      {at("data/vol"), at("data/vol/keep"), ".."},
      {at("data/vol"), at("data"), "vol/keep"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dir + " / " + c.name);
    QvModuleBTRFS module(options(c.resource, c.dir, c.name));
    qv_test::CaptureFd err(1);  // records go to stdout here
    EXPECT_FALSE(module.prepare_resource_before_backup(false));
    EXPECT_NE(std::string::npos,
              err.text().find("virtual bool QvModuleBTRFS::prepare_resource_"
                              "before_backup(const bool&): "));
    EXPECT_EQ("precious", read(at("data/vol/keep/file")));
    EXPECT_EQ("someone's", read(at("mine/arch/notes")));
    EXPECT_TRUE(fs::is_directory(root_ / "mine" / "arch" / "old"));
    EXPECT_TRUE(fs::is_symlink(root_ / "link"));
  }
}

TEST_F(PrepareTest, UnwritableWorkDirectoryReportsTheRemovalError) {
  write(root_ / "plain", "a file, not a directory");
  QvModuleBTRFS module(options(at("data/vol"), at("plain"), "arch"));
  qv_test::CaptureFd err(1);  // records go to stdout here
  EXPECT_FALSE(module.prepare_resource_before_backup(false));
  EXPECT_NE(std::string::npos,
            err.text().find("the operation directory \"" + at("plain") +
                            "\" is not a directory"))
      << err.text();
}

TEST_F(PrepareTest, ListBackupNamesEveryListedResource) {
  const std::string json = at("list.json");
  write(json, "[{\"path\": \"" + at("data/vol/") + "\"}, {\"path\": \"" +
                  at("data/image.raw") + "\"}]");
  QvModuleOptions o = options(json, at("w"), "arch");
  o.operation = OP_BACKUP_LIST;
  ASSERT_TRUE(o.resource_list.parse_json_file(json));
  QvModuleBTRFS module(o);
  qv_test::CaptureFd out(1);
  ASSERT_TRUE(module.resource_exists());
  ASSERT_TRUE(module.prepare_resource_before_backup(false));
  EXPECT_EQ("QVFD file list:\n   " + at("data/image.raw") +
                " : image.raw\n   " + at("data/vol") + " : vol\n",
            read(at("w/arch/qvfd.list")));

  // Every listed resource must exist.
  write(json, "[{\"path\": \"" + at("data/vol") + "\"}, {\"path\": \"" +
                  at("data/missing") + "\"}]");
  ASSERT_TRUE(o.resource_list.parse_json_file(json));
  QvModuleBTRFS missing(o);
  EXPECT_FALSE(missing.resource_exists());
  EXPECT_NE(std::string::npos,
            out.text().find("Resource doesn't exist: " + at("data/missing")));
}

TEST_F(PrepareTest, ReleaseDeletesNothingWithoutASnapshot) {
  QvModuleBTRFS module(options(at("data/vol"), at("w"), "arch"));
  qv_test::CaptureFd out(1);
  qv_test::CaptureFd err(2);
  EXPECT_TRUE(module.release_resource_after_backup());
  EXPECT_EQ("", out.text());
  EXPECT_EQ("", err.text());
}

}  // namespace
