// The walk that holds a folder the caller named one step at a time, and the
// rule for what another user could change: a step another user could have
// laid (a link of theirs, a folder of theirs holding someone else's entry, a
// link in an open sticky folder) is refused, the rest is followed as the
// kernel would.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/qv_held_folder.h"
#include "support/files.h"

namespace {

constexpr uid_t kUser = 65534;

void run(const std::string& command) {
  ASSERT_EQ(0, std::system(command.c_str())) << command;
}

class HeldFolderWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0u, ::geteuid()) << "the cases give files to another user";
    char tmpl[] = "/tmp/qv-walk.XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    top_ = tmpl;
    // Root's folders, a user's folder inside, an open sticky folder as /tmp
    // is, and one of the user's own that others may write too.
    run("cd " + top_ +
        " && chmod 0755 . && mkdir root-only && echo secret > "
        "root-only/secret && chmod 0700 root-only"
        " && mkdir user user/own user/root-owned sticky user-sticky"
        " user-sticky/own && chmod 1777 sticky user-sticky"
        " && echo plain > file"
        " && ln -s " +
        top_ +
        "/root-only user/to-root && ln -s ../root-only user/up-to-root"
        " && ln -s own user/to-own && ln -s " +
        top_ + "/root-only user/root-made-link && ln -s " + top_ +
        "/root-only root-link && ln -s " + top_ +
        "/root-only sticky/users-link && ln -s " + top_ +
        "/root-only sticky/roots-link && ln -s own user-sticky/to-own"
        " && chown 65534:65534 user user/own user-sticky user-sticky/own"
        " && chown -h 65534:65534 user/to-root user/up-to-root user/to-own"
        " sticky/users-link user-sticky/to-own");
  }
  void TearDown() override {
    if (!top_.empty()) run("rm -rf " + top_);
  }

  std::string top_;
};

TEST_F(HeldFolderWalk, StepsAnotherUserCouldLayAreRefused) {
  struct Case {
    const char* path;     // below the test's folder
    const char* refusal;  // empty: held, else a piece of the error
    const char* reached;  // the folder held, below the test's folder
  };
  const Case kCases[] = {
      {"root-only", "", "root-only"},
      {"root-link", "", "root-only"},
      {"user/own", "", "user/own"},
      {"user/to-own", "", "user/own"},
      {"user/own/../own", "", "user/own"},
      {"user-sticky/to-own", "", "user-sticky/own"},
      {"sticky/roots-link", "", "root-only"},
      {"user/to-root", "can't be reached safely", ""},
      {"user/up-to-root", "can't be reached safely", ""},
      {"user/root-owned", "can't be reached safely", ""},
      {"user/root-made-link", "can't be reached safely", ""},
      {"user/own/..", "", "user"},
      {"user/../root-only", "can't be reached safely", ""},
      {"sticky/users-link", "lies in the sticky folder", ""},
      {"file", "is not a directory", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const std::string path = top_ + "/" + c.path;
    std::string error;
    bool made = true;
    const quarvel::HeldFolder held =
        quarvel::HeldFolder::open_walking(path, false, 0755, made, error);
    EXPECT_FALSE(made);
    EXPECT_EQ(path, held.path());
    if (*c.refusal != '\0') {
      EXPECT_FALSE(held.ok());
      EXPECT_NE(std::string::npos, error.find(c.refusal)) << error;
      continue;
    }
    ASSERT_TRUE(held.ok()) << error;
    struct stat want {};
    ASSERT_EQ(0, ::stat((top_ + "/" + c.reached).c_str(), &want));
    EXPECT_EQ(want.st_dev, held.dev());
    EXPECT_EQ(want.st_ino, held.ino());
    EXPECT_EQ("", held.moved());
  }
  EXPECT_EQ("secret\n", qv_test::read_file(top_ + "/root-only/secret"));
}

// Missing folders on the way are made with the mode asked for, whatever the
// umask; without `make` a missing folder is missing, nothing made.
TEST_F(HeldFolderWalk, MissingFoldersAreMadeWithTheirModeWhateverTheUmask) {
  const std::string path = top_ + "/user/own/a/b";
  std::string error;
  bool made = true;
  const quarvel::HeldFolder missing =
      quarvel::HeldFolder::open_walking(path, false, 0755, made, error);
  EXPECT_TRUE(missing.missing());
  EXPECT_FALSE(made);
  EXPECT_NE(0, ::access((top_ + "/user/own/a").c_str(), F_OK));

  const mode_t old = ::umask(077);
  const quarvel::HeldFolder held =
      quarvel::HeldFolder::open_walking(path, true, 0755, made, error);
  ::umask(old);
  ASSERT_TRUE(held.ok()) << error;
  EXPECT_TRUE(made);
  for (const char* folder : {"/user/own/a", "/user/own/a/b"}) {
    SCOPED_TRACE(folder);
    struct stat st {};
    ASSERT_EQ(0, ::stat((top_ + folder).c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);
  }
  // Once made, root's folder in the user's is a step the user could have
  // laid (moved there): a later walk refuses it, as any other.
  const quarvel::HeldFolder again =
      quarvel::HeldFolder::open_walking(path, true, 0755, made, error);
  EXPECT_FALSE(again.ok());
  EXPECT_FALSE(made);
  EXPECT_NE(std::string::npos, error.find("can't be reached safely")) << error;

  // In root's own folder the walk takes what is there and makes nothing.
  const std::string roots = top_ + "/made/c";
  ASSERT_TRUE(
      quarvel::HeldFolder::open_walking(roots, true, 0700, made, error).ok())
      << error;
  EXPECT_TRUE(made);
  EXPECT_TRUE(
      quarvel::HeldFolder::open_walking(roots, true, 0700, made, error).ok())
      << error;
  EXPECT_FALSE(made);
}

TEST(OthersCanChange, NamesOwnerAndModeOfWhatAnotherUserCouldChange) {
  struct Case {
    uid_t uid;
    mode_t mode;
    const char* want;
  };
  const uid_t me = ::geteuid();
  const Case kCases[] = {
      {me, 040700, ""},
      {me, 040755, ""},
      {me, 0100644, ""},
      {me, 040775, "can be written by other users (owner uid "},
      {me, 040757, "can be written by other users (owner uid "},
      {kUser, 040700, "belongs to another user (owner uid 65534, mode 0700)"},
      {kUser, 0100666, "belongs to another user (owner uid 65534, mode 0666)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.uid) + " " + std::to_string(c.mode));
    struct stat st {};
    st.st_uid = c.uid;
    st.st_mode = c.mode;
    const std::string why = quarvel::others_can_change(st);
    if (*c.want == '\0')
      EXPECT_EQ("", why);
    else
      EXPECT_EQ(0u, why.find(c.want)) << why;
  }
}

}  // namespace
