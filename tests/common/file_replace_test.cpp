// Tests of replacing a file whole: owner, group, mode and hard links kept,
// no write through a link at a new file's place, no overwrite of a file
// another writer changed since it was read.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/qv_file_lock.h"
#include "common/qv_file_replace.h"
#include "support/files.h"

namespace {

using qv_test::read_file;
using qv_test::TempDir;
using qv_test::write_file;

struct stat stat_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &info)) << path;
  return info;
}

std::size_t entries(const TempDir& dir) {
  return static_cast<std::size_t>(
      std::distance(boost::filesystem::directory_iterator(dir.path()),
                    boost::filesystem::directory_iterator()));
}

// Saves used to become root's and leave a second hard link with the old text.
TEST(FileReplace, KeepsOwnerGroupModeAndHardLinks) {
  for (const bool second_link : {false, true}) {
    SCOPED_TRACE(second_link ? "two links" : "one link");
    TempDir dir;
    const std::string file = dir / "saved.xml";
    const std::string other = dir / "other-name.xml";
    write_file(file, "old text\n");
    ASSERT_EQ(0, ::chown(file.c_str(), 1234, 2345));
    ASSERT_EQ(0, ::chmod(file.c_str(), 0640));
    if (second_link) {
      ASSERT_EQ(0, ::link(file.c_str(), other.c_str()));
    }

    quarvel::FileReading read;
    std::string error;
    ASSERT_TRUE(quarvel::read_whole_file(file, read, error)) << error;
    quarvel::ReplaceOptions how;
    how.expected = &read;
    ASSERT_TRUE(quarvel::replace_file(file, "new text\n", how, error)) << error;

    const struct stat after = stat_of(file);
    EXPECT_EQ(1234u, after.st_uid);
    EXPECT_EQ(2345u, after.st_gid);
    EXPECT_EQ(0640u, after.st_mode & 07777);
    EXPECT_EQ("new text\n", read_file(file));
    if (second_link) {
      EXPECT_EQ(2u, after.st_nlink);
      EXPECT_EQ(after.st_ino, stat_of(other).st_ino);
      EXPECT_EQ("new text\n", read_file(other));
    }
    EXPECT_EQ(second_link ? 2u : 1u, entries(dir));  // no copy left behind
  }
}

// Writes a new file with the process's umask; a link at the place is refused
// under LinkAtDestination::refuse and its target stays as it was.
TEST(FileReplace, NewFileNeverThroughALink) {
  TempDir dir;
  TempDir elsewhere;
  const std::string target = elsewhere / "secret";
  write_file(target, "secret\n");
  struct Case {
    const char* name;
    std::string link_to;  // "" for no link at the destination
    bool ok;
  };
  const Case kCases[] = {
      {"no file", "", true},
      {"link to a file", target, false},
      {"link to nothing", elsewhere / "planted", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir / "new.xml";
    ::unlink(file.c_str());
    if (!c.link_to.empty()) {
      ASSERT_EQ(0, ::symlink(c.link_to.c_str(), file.c_str()));
    }
    quarvel::ReplaceOptions how;
    how.link = quarvel::LinkAtDestination::refuse;
    std::string error;
    EXPECT_EQ(c.ok, quarvel::replace_file(file, "mine\n", how, error)) << error;
    EXPECT_EQ("secret\n", read_file(target));
    EXPECT_FALSE(qv_test::exists(elsewhere / "planted"));
    if (c.ok) {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      EXPECT_EQ(0666u & ~mask, stat_of(file).st_mode & 07777);
      EXPECT_EQ("mine\n", read_file(file));
    } else {
      EXPECT_TRUE(S_ISLNK(stat_of(file).st_mode));
      EXPECT_NE(std::string::npos, error.find("symbolic link")) << error;
    }
    EXPECT_EQ(1u, entries(dir));
  }
}

// A file replaced, changed or removed between the read and the write used to
// be overwritten with success; a writer that ignores the lock of the read is
// caught as well.
TEST(FileReplace, RefusesAFileChangedSinceItWasRead) {
  struct Case {
    const char* name;
    const char* change;
  };
  const Case kCases[] = {
      {"swapped by rename", "swap"},
      {"rewritten in place", "rewrite"},
      {"removed", "remove"},
      {"link pointed elsewhere", "relink"},
  };
  for (const Case& c : kCases) {
    for (const bool locked : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (locked ? ", locked" : ""));
      TempDir dir;
      const std::string file = dir / "saved.xml";
      const std::string path = dir / "link.xml";
      write_file(file, "as read\n");
      ASSERT_EQ(0, ::symlink("saved.xml", path.c_str()));
      quarvel::FileReading read;
      std::string error;
      quarvel::ReadOptions lock;
      if (locked) lock.lock = quarvel::ReadLock::exclusive;
      ASSERT_TRUE(quarvel::read_whole_file(path, read, error, lock)) << error;

      const std::string change = c.change;
      std::string theirs = "theirs\n";
      if (change == "swap") {
        write_file(dir / "theirs.xml", theirs);
        ASSERT_EQ(0, std::rename((dir / "theirs.xml").c_str(), file.c_str()));
      } else if (change == "rewrite") {
        write_file(file, theirs);
      } else if (change == "remove") {
        ASSERT_EQ(0, ::unlink(file.c_str()));
        theirs = "";
      } else {
        write_file(dir / "other.xml", "as read\n");
        ASSERT_EQ(0, ::unlink(path.c_str()));
        ASSERT_EQ(0, ::symlink("other.xml", path.c_str()));
        theirs = "as read\n";
      }
      quarvel::ReplaceOptions how;
      how.expected = &read;
      EXPECT_FALSE(quarvel::replace_file(path, "mine\n", how, error));
      EXPECT_NE(std::string::npos, error.find("since it was read")) << error;
      if (change == "remove") {
        EXPECT_FALSE(qv_test::exists(file));
      } else if (change == "relink") {
        EXPECT_EQ("as read\n", read_file(dir / "other.xml"));
        EXPECT_EQ("as read\n", read_file(file));
      } else {
        EXPECT_EQ(theirs, read_file(file));
      }
    }
  }
}

// A save that does not depend on what it read waited for an editor's lock,
// and when the editor had renamed its new file into place, the save failed
// ("replaced by another writer meanwhile") instead of writing over the
// editor's file as it would have a moment later.
TEST(FileReplace, SaveThatWaitedForAnEditorWritesOverTheEditorsFile) {
  TempDir dir;
  const std::string file = dir / "saved.config";
  write_file(file, "before\n");
  quarvel::FileReading edit;
  std::string error;
  quarvel::ReadOptions exclusive;
  exclusive.lock = quarvel::ReadLock::exclusive;
  ASSERT_TRUE(quarvel::read_whole_file(file, edit, error, exclusive)) << error;

  bool saved = false;
  std::string save_error;
  std::atomic<bool> waiting{false};
  quarvel::file_lock_order().writer_waiting = [&](dev_t, ino_t) {
    waiting = true;
  };
  std::thread other(
      [&] { saved = quarvel::replace_file(file, "theirs\n", {}, save_error); });
  // The other save is waiting for the editor's lock meanwhile, however long
  // it takes to get there (the count of looks is a hang guard alone).
  for (int i = 0; i < 60000 && !waiting; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(waiting);
  quarvel::ReplaceOptions how;
  how.expected = &edit;
  EXPECT_TRUE(quarvel::replace_file(file, "edited\n", how, error)) << error;
  edit = quarvel::FileReading();  // the editor is done: its lock goes
  other.join();
  quarvel::file_lock_order().writer_waiting = nullptr;
  EXPECT_TRUE(saved) << save_error;
  EXPECT_EQ("theirs\n", read_file(file));
  EXPECT_EQ(1u, entries(dir));
}

TEST(FileReplace, RefusalsWriteNothing) {
  TempDir dir;
  const std::string file = dir / "saved.xml";
  write_file(file, "old\n");
  std::string error;
  // A directory, a device: never replaced by a regular file.
  EXPECT_FALSE(quarvel::replace_file(dir.path(), "x", {}, error));
  EXPECT_FALSE(quarvel::replace_file("/dev/null", "x", {}, error));
  EXPECT_EQ("Can't replace '/dev/null': not a regular file", error);
  EXPECT_FALSE(quarvel::replace_file(dir / "missing/a.xml", "x", {}, error));
  EXPECT_NE(std::string::npos, error.find("missing/a.xml")) << error;
  quarvel::FileReading read;
  EXPECT_FALSE(quarvel::read_whole_file(dir.path(), read, error));
  EXPECT_FALSE(quarvel::read_whole_file(dir / "missing", read, error));
  EXPECT_EQ("old\n", read_file(file));
  EXPECT_EQ(1u, entries(dir));
}

}  // namespace

// What an in-place save killed halfway can leave, and what it can't: a
// file that holds anything else was changed by someone else, and a copy of
// its former content put back over it would undo that change.
TEST(FileReplace, TornWriteIsOnlyWhatTheSaveCouldLeave) {
  const std::string old = "<A>old-name</A>\n";
  const std::string longer = "<A>a-longer-new-name</A>\n";
  const std::string shorter = "<A>n</A>\n";
  struct Case {
    const char* name;
    std::string now;
    std::string next;
    bool torn;
  };
  const Case kCases[] = {
      {"the longer new content's start over the old",
       "<A>a-longe" + old.substr(10), longer, true},
      {"the longer new content's start past the old length",
       longer.substr(0, old.size() + 3), longer, true},
      {"the shorter new content's start over the old",
       shorter.substr(0, 5) + old.substr(5), shorter, true},
      {"the shorter new content and part of its padding",
       shorter + std::string(3, '\n') + old.substr(shorter.size() + 3), shorter,
       true},
      {"the shorter new content padded to the old length",
       shorter + std::string(old.size() - shorter.size(), '\n'), shorter, true},
      {"the whole old content", old, longer, false},
      {"the whole new content", shorter, shorter, false},
      {"another writer's change in the middle", "<A>admin-fix</A>\n", longer,
       false},
      {"another writer's change at the end", "<A>old-name</B>\n", shorter,
       false},
      {"the new content's start, then not the old", "<A>a-longeXXXXXX\n",
       longer, false},
      {"shorter than the old content and not the new", "<A>old</A>\n", shorter,
       false},
      {"longer than the new content", longer + "more\n", longer, false},
      {"the shorter new content followed by something else",
       shorter + std::string(old.size() - shorter.size(), 'x'), shorter, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.torn, quarvel::torn_write_of(c.now, old, c.next));
  }
}

namespace {

// A file that could not be opened used to be reported by the system's word
// alone: "No such file or directory" for a symbolic link that names
// nothing (which `-u` merged as if the file were missing), "Resource
// temporarily unavailable" for another process's lease.
TEST(FileReplace, NamesALinkThatLeadsNowhereAndALease) {
  TempDir dir;
  const std::string link = dir / "dangling.conf";
  ASSERT_EQ(0, ::symlink("gone.conf", link.c_str()));
  for (const bool others_refused : {false, true}) {
    SCOPED_TRACE(others_refused ? "others' links refused" : "links followed");
    quarvel::FileReading read;
    quarvel::ReadOptions how;
    how.others_links_refused = others_refused;
    std::string error;
    EXPECT_FALSE(quarvel::read_whole_file(link, read, error, how));
    EXPECT_EQ("Can't read '" + link +
                  "': a symbolic link to \"gone.conf\", which names nothing",
              error);
  }

  // A lease another process holds and does not give up.
  const std::string file = dir / "leased.xml";
  write_file(file, "old text\n");
  ASSERT_EQ(0, ::link(file.c_str(), (dir / "second-name.xml").c_str()));
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::signal(SIGIO, SIG_IGN);
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0 || ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(1, ::read(ready[0], &byte, 1)) << "no lease taken";
  ::close(ready[0]);
  // The wait ends the test sooner; what it judges is the message.
  quarvel::file_lock_wait_seconds() = 1;
  std::string error;
  EXPECT_FALSE(quarvel::replace_file(file, "new text\n", {}, error));
  quarvel::file_lock_wait_seconds() = quarvel::kFileLockWaitSeconds;
  EXPECT_EQ("Can't write '" + file +
                "': another process holds a lease on it and did not give it "
                "up within 1 s",
            error);
  EXPECT_EQ("old text\n", read_file(file));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

}  // namespace
