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
      {"user/to-root", "leads to \"@/root-only\" through \"/\"", ""},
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
      std::string refusal = c.refusal;
      const std::string::size_type at = refusal.find('@');
      if (at != std::string::npos) refusal.replace(at, 1, top_);
      EXPECT_FALSE(held.ok());
      EXPECT_NE(std::string::npos, error.find(refusal)) << error;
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
// umask, and only where a later walk takes them: never in a folder (or
// behind a link) of another user, where the next walk would refuse what
// this one made.  Without `make` a missing folder is missing, nothing made.
TEST_F(HeldFolderWalk, FoldersAreMadeOnlyWhereTheNextWalkTakesThem) {
  struct Case {
    const char* path;     // below the test's folder
    const char* refusal;  // empty: made, else a piece of the error
    const char* first;    // the first folder the walk makes (or would)
  };
  const Case kCases[] = {
      {"made/a/b", "", "made"},
      {"sticky/a/b", "", "sticky/a"},
      {"user/own/a/b",
       "can't be reached safely: \"@/user/own/a\" would be made (owner uid "
       "0) in \"@/user/own\" of another user (owner uid 65534)",
       "user/own/a"},
      {"user/a", "would be made (owner uid 0) in \"@/user\"", "user/a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const std::string path = top_ + "/" + c.path;
    const std::string first = top_ + "/" + c.first;
    std::string error;
    bool made = true;
    const quarvel::HeldFolder missing =
        quarvel::HeldFolder::open_walking(path, false, 0755, made, error);
    EXPECT_TRUE(missing.missing());
    EXPECT_FALSE(made);
    EXPECT_NE(0, ::access(first.c_str(), F_OK));

    // The same answer on every run: the first makes, the next takes.
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      const mode_t old = ::umask(077);
      const quarvel::HeldFolder held =
          quarvel::HeldFolder::open_walking(path, true, 0755, made, error);
      ::umask(old);
      if (*c.refusal != '\0') {
        std::string refusal = c.refusal;
        for (std::string::size_type at = refusal.find('@');
             at != std::string::npos; at = refusal.find('@', at + 1))
          refusal.replace(at, 1, top_);
        EXPECT_FALSE(held.ok());
        EXPECT_FALSE(made);
        EXPECT_NE(std::string::npos, error.find(refusal)) << error;
        EXPECT_NE(0, ::access(first.c_str(), F_OK));
        continue;
      }
      ASSERT_TRUE(held.ok()) << error;
      EXPECT_EQ(run == 0, made);
      for (std::string folder = path; folder.size() >= first.size();
           folder = folder.substr(0, folder.rfind('/'))) {
        SCOPED_TRACE(folder);
        struct stat st {};
        ASSERT_EQ(0, ::stat(folder.c_str(), &st));
        EXPECT_EQ(0755u, st.st_mode & 07777);
        EXPECT_EQ(0u, st.st_uid);
      }
    }
  }
  // A folder root made in the user's (or the user moved there) stays
  // refused, as any other step the user could have laid.
  bool made = false;
  std::string error;
  EXPECT_FALSE(quarvel::HeldFolder::open_walking(top_ + "/user/root-owned/a",
                                                 true, 0755, made, error)
                   .ok());
  EXPECT_NE(std::string::npos, error.find("can't be reached safely")) << error;
  EXPECT_NE(0, ::access((top_ + "/user/root-owned/a").c_str(), F_OK));
}

}  // namespace
