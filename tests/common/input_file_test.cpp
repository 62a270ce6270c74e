// Tests of opening an input file: only a regular file is taken, and nothing
// at the path (a FIFO without a writer, a device) can make the open wait.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "common/qv_input_file.h"
#include "support/files.h"
#include "support/non_regular_input.h"

namespace {

using quarvel::LinkAtInput;
using quarvel::open_regular_input;
using qv_test::TempDir;

TEST(InputFile, TakesARegularFileAndGivesABlockingDescriptor) {
  TempDir dir;
  qv_test::write_file(dir / "state.snap", "abc");
  ASSERT_EQ(0, ::symlink((dir / "state.snap").c_str(), (dir / "link").c_str()));
  for (const std::string name : {"state.snap", "link"}) {
    SCOPED_TRACE(name);
    struct stat info {};
    std::string error;
    const quarvel::Fd fd = open_regular_input(dir / name, info, error);
    ASSERT_TRUE(fd.ok()) << error;
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(3, info.st_size);
    EXPECT_EQ(0, ::fcntl(fd.get(), F_GETFL) & O_NONBLOCK);
    char text[4] = {};
    EXPECT_EQ(3, ::read(fd.get(), text, sizeof text));
    EXPECT_STREQ("abc", text);
  }
}

// A FIFO used to hold every reader until somebody wrote to it.
TEST(InputFile, RefusesAtOnceWhatIsNoRegularFile) {
  TempDir dir;
  ASSERT_EQ(0, ::mkfifo((dir / "fifo").c_str(), 0600));
  ASSERT_EQ(0, ::symlink((dir / "fifo").c_str(), (dir / "to-fifo").c_str()));
  ASSERT_EQ(0, ::mkdir((dir / "folder").c_str(), 0700));
  qv_test::write_file(dir / "file", "x");
  ASSERT_EQ(0, ::symlink((dir / "file").c_str(), (dir / "to-file").c_str()));
  const struct {
    std::string path;
    LinkAtInput link;
    std::string error;
  } cases[] = {
      {dir / "fifo", LinkAtInput::follow, "not a regular file"},
      {dir / "to-fifo", LinkAtInput::follow, "not a regular file"},
      {"/dev/null", LinkAtInput::follow, "not a regular file"},
      {dir / "folder", LinkAtInput::follow, "not a regular file"},
      {dir / "missing", LinkAtInput::follow, "No such file or directory"},
      {dir / "to-file", LinkAtInput::refuse, "Too many levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    const quarvel::Fd fd = open_regular_input(c.path, error, c.link);
    EXPECT_FALSE(fd.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              qv_test::kInputRefusalLimit);
    EXPECT_NE(std::string::npos, error.find("Can't read '" + c.path + "': "))
        << error;
    EXPECT_NE(std::string::npos, error.find(c.error)) << error;
  }
}

}  // namespace
