// Tests of opening an input file: only a regular file is taken, and nothing
// at the path (a FIFO without a writer, a device) can make the open wait;
// an input taken as the run's own is one no other user can change or have
// laid in its place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/qv_input_file.h"
#include "support/files.h"
#include "support/non_regular_input.h"

namespace {

using quarvel::LinkAtInput;
using quarvel::open_regular_input;
using qv_test::TempDir;

// The file and a symbolic link to it are both taken under the default link handling. info
// describes the target, a regular file of 3 bytes.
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
    // Reads through the returned descriptor must block as usual, so O_NONBLOCK has to be clear.
    EXPECT_EQ(0, ::fcntl(fd.get(), F_GETFL) & O_NONBLOCK);
    // Four zeroed bytes: asking for 4 returns 3, leaving a terminator for EXPECT_STREQ.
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
  // The FIFO has no writer, so an open that waited would hang. LinkAtInput::refuse makes a link at
  // the path fail with the ELOOP text even when it leads to a regular file.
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
    // Timing each refusal against kInputRefusalLimit catches an open that blocks and is only
    // released later.
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    const quarvel::Fd fd = open_regular_input(c.path, error, c.link);
    EXPECT_FALSE(fd.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              qv_test::kInputRefusalLimit);
    // Every message starts with the path in single quotes, then ": ", then the cause.
    EXPECT_NE(std::string::npos, error.find("Can't read '" + c.path + "': "))
        << error;
    EXPECT_NE(std::string::npos, error.find(c.error)) << error;
  }
}

// A state file, key or secret another user could change or have put at
// its name was read by root as if it were root's own; what was checked was
// not even what was read.
TEST(OwnInput, TakesOnlyAFileNoOtherUserCanChangeOrHaveLaid) {
  TempDir dir;
  const std::string d = dir.path();
  ASSERT_EQ(0, ::chmod(d.c_str(), 0755));
  // Lays a file with the given uid as both owner and group, then sets its mode. These calls need
  // root.
  const auto file = [](const std::string& path, uid_t owner, mode_t mode) {
    qv_test::write_file(path, "content");
    ASSERT_EQ(0, ::chown(path.c_str(), owner, owner));
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
  };
  const auto folder = [](const std::string& path, uid_t owner, mode_t mode) {
    ASSERT_EQ(0, ::mkdir(path.c_str(), mode));
    ASSERT_EQ(0, ::chown(path.c_str(), owner, owner));
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
  };
  struct Case {
    const char* name;
    std::function<void()> lay;
    std::string path;
    quarvel::OwnInput got;
    std::string cause;  // a part of it
  };
  // The cases expect four outcomes: opened, refused (another owner, group write, a second hard
  // link, a folder or link of another user on the way), failed (a link at the final name, a FIFO),
  // and missing.
  const Case kCases[] = {
      {"root's, private", [&] { file(d + "/a", 0, 0600); }, d + "/a",
       quarvel::OwnInput::opened, ""},
      {"root's, others read", [&] { file(d + "/b", 0, 0644); }, d + "/b",
       quarvel::OwnInput::opened, ""},
      {"through root's link to its folder",
       [&] {
         folder(d + "/real", 0, 0755);
         file(d + "/real/c", 0, 0600);
         ASSERT_EQ(0, ::symlink("real", (d + "/via").c_str()));
       },
       d + "/via/c", quarvel::OwnInput::opened, ""},
      {"another user's", [&] { file(d + "/e", 65534, 0600); }, d + "/e",
       quarvel::OwnInput::refused,
       "(owner uid 65534, mode 0600) can be changed by another user"},
      {"group may write", [&] { file(d + "/f", 0, 0620); }, d + "/f",
       quarvel::OwnInput::refused,
       "(owner uid 0, mode 0620) can be changed by another user"},
      {"a second hard link",
       [&] {
         file(d + "/g", 0, 0600);
         ASSERT_EQ(0, ::link((d + "/g").c_str(), (d + "/g2").c_str()));
       },
       d + "/g", quarvel::OwnInput::refused, "has 2 hard links"},
      {"a link at its name, even root's",
       [&] {
         file(d + "/h", 0, 0600);
         ASSERT_EQ(0, ::symlink("h", (d + "/to-h").c_str()));
       },
       d + "/to-h", quarvel::OwnInput::failed, "a symbolic link (owner uid 0)"},
      {"root's, in a folder of another user's",
       [&] {
         folder(d + "/u", 65534, 0755);
         file(d + "/u/i", 0, 0600);
       },
       d + "/u/i", quarvel::OwnInput::refused,
       "can't be reached safely: it (owner uid 0) lies in"},
      {"through another user's link",
       [&] {
         folder(d + "/v", 65534, 0755);
         // lchown changes the link's own owner. The link leads back to d, so d/v/up/a reaches
         // root's file "a", but only through another user's link.
         ASSERT_EQ(0, ::symlink(d.c_str(), (d + "/v/up").c_str()));
         ASSERT_EQ(0, ::lchown((d + "/v/up").c_str(), 65534, 65534));
       },
       d + "/v/up/a", quarvel::OwnInput::refused, "can't be reached safely"},
      {"a FIFO", [&] { ASSERT_EQ(0, ::mkfifo((d + "/j").c_str(), 0600)); },
       d + "/j", quarvel::OwnInput::failed, "a FIFO"},
      {"missing", [] {}, d + "/none", quarvel::OwnInput::missing, ""},
      {"in a missing folder", [] {}, d + "/none/k", quarvel::OwnInput::missing,
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.lay();
    // An ASSERT inside lay leaves only the lambda, so the test stops here instead of checking an
    // unlaid case.
    if (HasFatalFailure()) return;
    const auto start = std::chrono::steady_clock::now();
    quarvel::Fd fd;
    struct stat info {};
    std::string cause;
    EXPECT_EQ(c.got, quarvel::open_own_input(c.path, fd, info, cause)) << cause;
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              qv_test::kInputRefusalLimit);
    EXPECT_NE(std::string::npos, cause.find(c.cause)) << cause;
    // fd holds a descriptor exactly when the result is opened.
    EXPECT_EQ(c.got == quarvel::OwnInput::opened, fd.ok());
    if (!fd.ok()) continue;
    // What was checked is what is read, whatever stands at the path later.
    qv_test::write_file(d + "/swapped", "swapped");
    // rename replaces the name in one step, yet the open descriptor still reads the checked file's
    // "content", not "swapped".
    ASSERT_EQ(0, ::rename((d + "/swapped").c_str(), c.path.c_str()));
    std::string content, why;
    ASSERT_TRUE(quarvel::read_input_descriptor(fd.get(), content, why)) << why;
    EXPECT_EQ("content", content);
    EXPECT_EQ(0, ::fcntl(fd.get(), F_GETFL) & O_NONBLOCK);
  }
}

}  // namespace
