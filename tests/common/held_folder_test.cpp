// The walk that holds a folder the caller named one step at a time, and the
// one rule of a safe step: an entry of a folder another user owns or may
// write (a root folder open to others included, unless it is sticky and the
// entry root's), a link another user could have laid, and a ".." out of a
// folder whose place others could change are refused; the rest is followed
// as the kernel would.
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
    // is, root's folders others may write (0777, a 0775 and a 2775 group
    // folder, a sticky 1775 one) holding root's entries and links, and the
    // user's links ("../root-only" at a name in a folder others may write).
    run("cd " + top_ +
        " && chmod 0755 . && mkdir root-only && echo secret > "
        "root-only/secret && chmod 0700 root-only"
        " && mkdir user user/own user/root-owned sticky sticky/roots"
        " sticky/users open open/roots group group/roots groupw groupw/roots"
        " shared shared/roots && chmod 1777 sticky && chmod 0777 open"
        " && chmod 2775 group && chmod 0775 groupw && chmod 1775 shared"
        " && echo plain > file"
        " && ln -s " +
        top_ +
        "/root-only user/to-root && ln -s ../root-only user/up-to-root"
        " && ln -s own user/to-own && ln -s " +
        top_ + "/root-only user/root-made-link && ln -s " + top_ +
        "/root-only root-link && ln -s " + top_ +
        "/root-only sticky/users-link && ln -s " + top_ +
        "/root-only sticky/roots-link && ln -s ../root-only open/users-link"
        " && ln -s ../root-only open/roots-link && ln -s " +
        top_ +
        "/root-only open/roots-abs-link && ln -s ../root-only "
        "shared/users-link && ln -s ../root-only shared/roots-link"
        " && ln -s ../root-only group/roots-link && ln -s root-only users-link"
        " && chown 65534:65534 user user/own sticky/users"
        " && chown -h 65534:65534 user/to-root user/up-to-root user/to-own"
        " sticky/users-link open/users-link shared/users-link users-link");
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
      {"user", "", "user"},
      {"user/..", "", "."},
      {"sticky/roots", "", "sticky/roots"},
      {"sticky/roots-link", "", "root-only"},
      {"shared/roots", "", "shared/roots"},
      {"shared/roots-link", "", "root-only"},
      {"user/own",
       "\"@/user/own\" (owner uid 65534) is reached from \"@/user\", which "
       "belongs to another user (owner uid 65534, mode 0755)",
       ""},
      {"user/to-own", "could have placed: \"@/user\" belongs to another user",
       ""},
      {"user/own/..", "is reached from \"@/user\"", ""},
      {"user/to-root", "could have placed", ""},
      {"user/up-to-root", "could have placed", ""},
      {"user/root-owned", "can't be reached safely", ""},
      {"user/root-made-link", "can't be reached safely", ""},
      {"sticky/users-link",
       "\"@/sticky\" can be written by other users (owner uid 0, mode 1777), "
       "and the entry is not root's or the run's user's (owner uid 65534)",
       ""},
      {"users-link",
       "\"@\" holds a symbolic link of another user (owner uid 65534)", ""},
      {"sticky/users",
       "which can be written by other users (owner uid 0, mode 1777), and the "
       "entry is not root's or the run's user's (owner uid 65534)",
       ""},
      // What the user's link "../root-only" at a name in a root folder
      // others may write led to: another run's root-only folder.
      {"open/users-link",
       "the link \"@/open/users-link\" (owner uid 65534) is a symbolic link "
       "another user could have placed: \"@/open\" can be written by other "
       "users (owner uid 0, mode 0777)",
       ""},
      {"open/roots-link", "could have placed: \"@/open\" can be written", ""},
      {"open/roots-abs-link", "could have placed", ""},
      {"open/roots",
       "which can be written by other users (owner uid 0, mode 0777)", ""},
      {"groupw/roots", "(owner uid 0, mode 0775)", ""},
      {"group/roots", "(owner uid 0, mode 2775)", ""},
      {"group/roots-link", "(owner uid 0, mode 2775)", ""},
      {"shared/users-link",
       "\"@/shared\" can be written by other users (owner uid 0, mode 1775), "
       "and the entry is not root's",
       ""},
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
      for (std::string::size_type at = refusal.find('@');
           at != std::string::npos; at = refusal.find('@', at + 1))
        refusal.replace(at, 1, top_);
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

// ".." leaves a folder for wherever it lies now: from a working folder in a
// root folder others may write, the way up is one another user could have
// changed (they could have moved the folder under their own), and is
// refused; from one in a folder only root can change it is followed.
TEST_F(HeldFolderWalk, UpIsJudgedByThePlaceOfTheFolderLeft) {
  struct Case {
    const char* from;     // the working folder, below the test's folder
    const char* refusal;  // empty: held, else a piece of the error
  };
  const Case kCases[] = {
      {"sticky/roots", ""},
      {"open/roots",
       "\".\" (owner uid 0) lies in \"./..\", which can be written by other "
       "users (owner uid 0, mode 0777)"},
      {"group/roots",
       "which can be written by other users (owner uid 0, mode "
       "2775)"},
  };
  char here[4096];
  ASSERT_NE(nullptr, ::getcwd(here, sizeof here));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.from);
    ASSERT_EQ(0, ::chdir((top_ + "/" + c.from).c_str()));
    std::string error;
    bool made = true;
    const quarvel::HeldFolder held = quarvel::HeldFolder::open_walking(
        "../../root-only", false, 0755, made, error);
    ASSERT_EQ(0, ::chdir(here));
    if (*c.refusal != '\0') {
      EXPECT_FALSE(held.ok());
      EXPECT_NE(std::string::npos, error.find(c.refusal)) << error;
      continue;
    }
    ASSERT_TRUE(held.ok()) << error;
    struct stat want {};
    ASSERT_EQ(0, ::stat((top_ + "/root-only").c_str(), &want));
    EXPECT_EQ(want.st_ino, held.ino());
  }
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
      {"user/a/b",
       "can't be reached safely: \"@/user/a\" would be made (owner uid 0) in "
       "\"@/user\", which belongs to another user (owner uid 65534, mode "
       "0755)",
       "user/a"},
      {"open/a",
       "would be made (owner uid 0) in \"@/open\", which can be written by "
       "other users (owner uid 0, mode 0777)",
       "open/a"},
      {"group/a", "(owner uid 0, mode 2775)", "group/a"},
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
