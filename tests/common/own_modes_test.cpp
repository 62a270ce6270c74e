// Tests of the modes the program gives what it makes, whatever the umask.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "common/qv_own_modes.h"
#include "support/files.h"

namespace {

using qv_test::TempDir;

mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(0, ::stat(path.c_str(), &info)) << path;
  return info.st_mode & 07777;
}

// Under the program's own umask a folder made "0755" used to come out 0700:
// the install root's folders then differed with the operation that made
// them first.  A folder that stands already is left as it is.
TEST(OwnModes, FolderIsMadeWithExactlyItsMode) {
  TempDir dir;
  const mode_t caller = ::umask(quarvel::kOwnUmask);
  const std::string above = dir / "var";
  const std::string inner = above + "/locks";
  EXPECT_TRUE(quarvel::make_folder(above, 0755));
  EXPECT_TRUE(quarvel::make_folder(inner, 0700));
  EXPECT_TRUE(quarvel::make_folder(above, 0700));
  errno = 0;
  EXPECT_FALSE(quarvel::make_folder(dir / "missing/var", 0755));
  const int missing = errno;
  ::umask(caller);
  EXPECT_EQ(0755u, mode_of(above));
  EXPECT_EQ(0700u, mode_of(inner));
  EXPECT_EQ(ENOENT, missing);
}

}  // namespace
