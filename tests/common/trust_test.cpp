// The rules of who may own what the run adopts or lets a program write into
// by name, judged on what a stat of it says.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/qv_trust.h"

namespace {

constexpr uid_t kUser = 65534;

struct Case {
  uid_t uid;
  mode_t mode;
  const char* adopt;   // may_adopt: empty when allowed, else its reason
  const char* writes;  // may_take_writes_by_name, likewise
};

TEST(Trust, AdoptingAndWritingByNameNameOwnerAndModeOfWhatIsRefused) {
  const uid_t me = ::geteuid();
  ASSERT_EQ(0u, me) << "root's folders are judged as the run's own";
  const Case kCases[] = {
      {me, 040700, "", ""},
      {me, 040755, "", ""},
      {me, 0100644, "", ""},
      {me, 040775, "can be written by other users (owner uid 0, mode 0775)",
       "can be written by other users (owner uid 0, mode 0775)"},
      {me, 041777, "can be written by other users (owner uid 0, mode 1777)",
       "can be written by other users (owner uid 0, mode 1777)"},
      {kUser, 040700, "belongs to another user (owner uid 65534, mode 0700)",
       "belongs to another user (owner uid 65534, mode 0700)"},
      {kUser, 0100666, "belongs to another user (owner uid 65534, mode 0666)",
       "belongs to another user (owner uid 65534, mode 0666)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.uid) + " " + std::to_string(c.mode));
    struct stat st {};
    st.st_uid = c.uid;
    st.st_mode = c.mode;
    const quarvel::trust::Verdict adopt = quarvel::trust::may_adopt(st);
    EXPECT_EQ(c.adopt, adopt.why);
    EXPECT_EQ(*c.adopt == '\0', static_cast<bool>(adopt));
    const quarvel::trust::Verdict writes =
        quarvel::trust::may_take_writes_by_name(st);
    EXPECT_EQ(c.writes, writes.why);
    EXPECT_EQ(*c.writes == '\0', static_cast<bool>(writes));
  }
}

// The one rule of a safe step: an entry another user could change (in a
// folder of theirs, or in a folder of root's others may write that is not
// sticky, or sticky with another user's entry) is refused.  Root folders
// open to others (0777, 0775, 2775) used to count as root's own.
TEST(Trust, AStepIsSafeOnlyWhereNobodyButRootAndTheRunsUserCanChangeIt) {
  ASSERT_EQ(0u, ::geteuid());
  struct Step {
    uid_t folder_uid;
    mode_t folder_mode;
    uid_t entry_uid;
    const char* step;  // may_step: empty when allowed, else its reason
    const char* link;  // may_follow_link for a link of `entry_uid`
  };
  const char* const kUsers =
      "belongs to another user (owner uid 65534, mode 0755)";
  const Step kSteps[] = {
      {0, 040755, 0, "", ""},
      {0, 040700, kUser, "",
       "holds a symbolic link of another user (owner uid 65534)"},
      {0, 041777, 0, "", ""},
      {0, 041775, 0, "", ""},
      {kUser, 040755, kUser, kUsers, kUsers},
      {kUser, 040755, 0, kUsers, kUsers},
      {0, 040777, 0, "can be written by other users (owner uid 0, mode 0777)",
       "can be written by other users (owner uid 0, mode 0777)"},
      {0, 040775, 0, "can be written by other users (owner uid 0, mode 0775)",
       "can be written by other users (owner uid 0, mode 0775)"},
      {0, 042775, 0, "can be written by other users (owner uid 0, mode 2775)",
       "can be written by other users (owner uid 0, mode 2775)"},
      {0, 041777, kUser,
       "can be written by other users (owner uid 0, mode 1777), and the entry "
       "is not root's or the run's user's (owner uid 65534)",
       "can be written by other users (owner uid 0, mode 1777), and the entry "
       "is not root's or the run's user's (owner uid 65534)"},
      {0, 041775, kUser,
       "can be written by other users (owner uid 0, mode 1775), and the entry "
       "is not root's or the run's user's (owner uid 65534)",
       "can be written by other users (owner uid 0, mode 1775), and the entry "
       "is not root's or the run's user's (owner uid 65534)"},
  };
  for (const Step& c : kSteps) {
    SCOPED_TRACE(std::to_string(c.folder_uid) + " " +
                 std::to_string(c.folder_mode) + " " +
                 std::to_string(c.entry_uid));
    struct stat folder {};
    folder.st_uid = c.folder_uid;
    folder.st_mode = c.folder_mode;
    struct stat entry {};
    entry.st_uid = c.entry_uid;
    entry.st_mode = 040755;
    EXPECT_EQ(c.step, quarvel::trust::may_step(folder, entry).why);
    entry.st_mode = 0120777;
    EXPECT_EQ(c.link, quarvel::trust::may_follow_link(folder, entry).why);
    // What the run makes is its own: where its own entry is safe.
    entry.st_uid = 0;
    EXPECT_EQ(quarvel::trust::may_step(folder, entry).why,
              quarvel::trust::may_make_in(folder).why);
  }
}

// Run as another user than root, a folder of root's is still one the
// archiver may write into, but never one to adopt.
TEST(Trust, RootsFolderTakesWritesButIsNoOneElsesToAdopt) {
  const pid_t pid = ::fork();
  ASSERT_LE(0, pid);
  if (pid == 0) {
    if (::setresuid(kUser, kUser, kUser) != 0) ::_exit(2);
    struct stat roots {};
    roots.st_uid = 0;
    roots.st_mode = 040755;
    const bool ok = quarvel::trust::may_take_writes_by_name(roots) &&
                    !quarvel::trust::may_adopt(roots) &&
                    quarvel::trust::may_keep(roots).why ==
                        "is owned by user 0 (mode 0755), not by the run's "
                        "user 65534";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
