// The backup road's handling of paths before anything is touched: relative
// paths resolved against the working directory once, and a reference state
// file that would be the new state refused.
#include <unistd.h>

#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "module/qv_module_constants.h"
#include "support/capture_output.h"
#include "support/files.h"
#include "support/test_module.h"

using qv_test::TestModule;

namespace {

namespace fs = boost::filesystem;

const char kClash[] = "Unable to use reference snapshot file ";

QvModuleOptions incremental(const std::string& dir, const std::string& name,
                            const std::string& reference) {
  QvModuleOptions o;
  o.operation = OP_BACKUP;
  o.backup_type = 2;
  o.resource = dir + "/data";
  o.tmp_operation_directory = dir;
  o.archive_name = name;
  o.reference_snapshot = reference;
  return o;
}

// Each reference below would be unpacked over the state directory of the new
// backup, or is its state file: refused with 2, the file untouched and the
// module asked for nothing.  The others pass this check (and fail later
// here only because they hold no state).
TEST(BackupRoadPaths, ReferenceThatWouldBeTheNewStateIsRefused) {
  qv_test::TempDir dir;
  const std::string d = dir.path();
  fs::create_directories(d + "/data");
  fs::create_directories(d + "/other");
  qv_test::write_file(d + "/day.snap", "the client's state");
  struct Case {
    std::string reference;
    bool refused;
  };
  const Case kCases[] = {
      {d + "/day.snap", true},
      {d + "//./day.snap", true},
      {d + "/other/day.snap", true},  // unpacks into D/day.snap_dir
      {d + "/day.snap_dir/day.meta", true},
      {d + "/day.snap_dir/./x.meta", true},
      {d + "/other/../day.snap", true},
      {d + "/yesterday.snap", false},
      {d + "/other/yesterday.meta", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reference);
    TestModule module(incremental(d, "day", c.reference));
    module.prepare_answer = false;  // never on to the archiver
    qv_test::CaptureOutput capture;
    const unsigned code = module.run();
    const std::string log = capture.out.text() + capture.err.text();
    EXPECT_EQ(c.refused, log.find(kClash) != std::string::npos) << log;
    if (c.refused) {
      EXPECT_EQ(2u, code);
      EXPECT_TRUE(module.calls.empty());
      EXPECT_FALSE(fs::exists(d + "/day.snap_dir"));
    }
    EXPECT_EQ("the client's state", qv_test::read_file(d + "/day.snap"));
  }
}

// The completion removes the state directory D/N.snap_dir with everything
// in it, so a resource in it is refused before anything is made or removed.
TEST(BackupRoadPaths, ResourceInTheStateDirectoryIsRefused) {
  qv_test::TempDir dir;
  const std::string d = dir.path();
  fs::create_directories(d + "/day.snap_dir/keep");
  qv_test::write_file(d + "/day.snap_dir/keep/file", "precious");
  for (const std::string& resource :
       {d + "/day.snap_dir/keep", d + "//day.snap_dir"}) {
    SCOPED_TRACE(resource);
    TestModule module(incremental(d, "day", ""));
    module.options_.backup_type = 1;
    module.options_.resource = resource;
    qv_test::CaptureOutput capture;
    const unsigned code = module.run();
    const std::string log = capture.out.text() + capture.err.text();
    EXPECT_EQ(6u, code);
    EXPECT_NE(std::string::npos,
              log.find("the state directory \"" + d +
                       "/day.snap_dir\" is or holds the resource"))
        << log;
    EXPECT_TRUE(module.calls.empty());
    EXPECT_EQ("precious", qv_test::read_file(d + "/day.snap_dir/keep/file"));
    EXPECT_FALSE(fs::exists(d + "/day.snap_dir/leveldb"));
  }
}

// The archiver runs from "/"; the module resolves -b, -d, -s and every -B
// entry where it was started, before anything uses them.
TEST(BackupRoadPaths, RelativePathsAreMadeAbsoluteOnce) {
  qv_test::TempDir dir;
  char previous[4096];
  ASSERT_NE(nullptr, ::getcwd(previous, sizeof previous));
  ASSERT_EQ(0, ::chdir(dir.path().c_str()));
  const std::string cwd = fs::current_path().string();

  TestModule module(incremental("w", "arch", "./w/ref.snap"));
  module.options_.resource = "data//vol/./";
  module.prepare_answer = false;  // stops the road before the archiver
  qv_test::write_file("list.json",
                      R"([{"path": "a/./b/"}, {"path": "/abs//c"}])");
  QvModuleOptions list_options = incremental("w/", "arch", "");
  list_options.operation = OP_BACKUP_LIST;
  list_options.backup_type = 1;
  list_options.resource = "list.json";
  ASSERT_TRUE(list_options.resource_list.parse_json_file("list.json"));
  TestModule list(list_options);
  list.prepare_answer = false;
  {
    qv_test::CaptureOutput capture;
    module.run();
    list.run();
  }
  ASSERT_EQ(0, ::chdir(previous));

  EXPECT_EQ(cwd + "/data/vol", module.options_.resource);
  EXPECT_EQ(cwd + "/w", module.options_.tmp_operation_directory);
  EXPECT_EQ(cwd + "/w/ref.snap", module.options_.reference_snapshot);
  EXPECT_EQ(cwd + "/list.json", list.options_.resource);
  EXPECT_EQ(cwd + "/w", list.options_.tmp_operation_directory);
  EXPECT_EQ((std::list<std::string>{cwd + "/a/b", "/abs/c"}),
            list.options_.resource_list.resources());
}

}  // namespace
