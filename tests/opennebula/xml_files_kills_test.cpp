// Saved XML files against a save killed at any point, against locks another
// user takes, against a stream of readers, and against what killed saves
// leave behind: the file always holds a whole document, and root's readers
// and editors go on.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/qv_file_lock.h"
#include "common/qv_paths.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "opennebula/qv_opennebula_common.h"
#include "opennebula/qv_opennebula_xml_file.h"
#include "support/btrfs_fixture.h"
#include "support/files.h"
#include "support/log_text.h"
#include "support/one_stand_ins.h"
#include "support/one_storage_files.h"
#include "support/one_xml_files.h"

namespace one = qv_opennebula_common;

namespace {

using Clock = std::chrono::steady_clock;
using qv_test::contains;
using qv_test::Ext4;
using qv_test::increment_name;
using qv_test::name_in;
using qv_test::names_in;
using qv_test::read_file;
using qv_test::vm_file_named;
using qv_test::write_file;

constexpr uid_t kNobody = 65534;

// Runs `save` in a child that is killed with SIGKILL when it enters its
// `stop`-th system call (counted from the start of `save`).  True when the
// child was killed there; false when `save` ended before that call.
bool kill_at_system_call(int stop, const std::function<void()>& save) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    save();
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(pid, ::waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFSTOPPED(status));
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
  int entries = 0;
  bool entering = true;
  int signal = 0;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr,
             reinterpret_cast<void*>(static_cast<long>(signal)));
    signal = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    if (WIFEXITED(status) || WIFSIGNALED(status)) return false;
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      signal = WSTOPSIG(status) == SIGSTOP ? 0 : WSTOPSIG(status);
      continue;
    }
    if (entering && ++entries == stop) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return true;
    }
    entering = !entering;
  }
}

// Kills an in-place save of a VM file at each of its system calls in turn,
// on the file system `btrfs` or ext4, in each layout that keeps the file from
// a rename, for a longer and a shorter content; after each kill the file
// reads as the whole old or the whole new document and the next edit
// succeeds.
void kill_in_place_saves_at_every_system_call(bool btrfs_wanted) {
  struct Layout {
    const char* name;
    // Makes the saved file in `root` and whatever keeps it from a rename;
    // returns the path the editor is given.
    std::function<std::string(const std::string& root)> make;
  };
  const Layout kLayouts[] = {
      {"a second hard link",
       [](const std::string& root) {
         const std::string file = root + "/vm.xml";
         write_file(file, vm_file_named("old-name"));
         EXPECT_EQ(0, ::link(file.c_str(), (root + "/other.xml").c_str()));
         return file;
       }},
      {"a file bound over another",
       [](const std::string& root) {
         const std::string file = root + "/vm.xml";
         write_file(root + "/source.xml", vm_file_named("old-name"));
         write_file(file, "underneath\n");
         EXPECT_EQ(0, ::mount((root + "/source.xml").c_str(), file.c_str(),
                              nullptr, MS_BIND, nullptr));
         return file;
       }},
  };
  {
    const struct {
      const char* name;
      bool btrfs;
    } fs = {btrfs_wanted ? "btrfs" : "ext4", btrfs_wanted};
    std::unique_ptr<qv_test::BtrfsFixture> btrfs;
    std::unique_ptr<Ext4> ext4;
    qv_test::TempDir top;
    const std::string root = top / "fs";
    if (fs.btrfs) {
      btrfs = std::make_unique<qv_test::BtrfsFixture>("kills");
      btrfs->mount(root);
    } else {
      ext4 = std::make_unique<Ext4>(root);
    }
    for (const Layout& layout : kLayouts) {
      for (const std::string& next :
           {std::string("a-much-longer-new-name"), std::string("n")}) {
        SCOPED_TRACE(std::string(fs.name) + ", " + layout.name + ", " + next);
        const std::string dir = root + "/case";
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
        const std::string file = layout.make(dir);
        const std::set<std::string> before = names_in(dir);
        int stop = 1;
        for (; stop < 2000; ++stop) {
          const bool killed = kill_at_system_call(
              stop, [&] { ::_exit(one::change_name_in_VM_xml(file, next)); });
          const std::string now = name_in(file);
          ASSERT_TRUE(now == "old-name" || now == next)
              << "killed at system call " << stop << ": " << now << "\n"
              << read_file(file);
          if (!killed) break;
          // The next edit succeeds, and puts the old name back for the next
          // kill.
          const std::string log = qv_test::logged([&] {
            EXPECT_EQ(0, one::change_name_in_VM_xml(file, "old-name"))
                << "after a kill at system call " << stop;
          });
          ASSERT_EQ("old-name", name_in(file)) << log;
        }
        EXPECT_GT(stop, 20);
        EXPECT_LT(stop, 2000);
        EXPECT_EQ(next, name_in(file));
        // Nothing of the killed saves is left: no temporary file beside the
        // file, no copy in the lock folder.
        EXPECT_EQ(before, names_in(dir));
        for (const std::string& left : names_in(quarvel::file_locks_folder())) {
          EXPECT_FALSE(contains(left, ".saving")) << left;
        }
        ::umount(file.c_str());
        std::filesystem::remove_all(dir);
      }
    }
  }
}

// A save killed in place used to leave the new document followed by the old
// one's tail (a shorter name), which every reader and the next edit refused,
// or a new document's head over the old one's (a longer name).
TEST(OpenNebulaXmlKills, KilledInPlaceSaveOnExt4LeavesAWholeDocument) {
  kill_in_place_saves_at_every_system_call(false);
}

TEST(OpenNebulaXmlKills, KilledInPlaceSaveOnBtrfsLeavesAWholeDocument) {
  kill_in_place_saves_at_every_system_call(true);
}

// Starts a process of user nobody that takes every lock it can on `file` and
// on its folder (flock shared and exclusive where it can, a byte-range read
// lock on the file, its descriptor's lock) and holds them until it is
// killed.  The pid, once the locks are held.
pid_t nobody_holding_locks(const std::string& file, const std::string& dir) {
  int ready[2];
  EXPECT_EQ(0, ::pipe(ready));
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    const int on_file = ::open(file.c_str(), O_RDONLY);
    const int on_dir = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    const int second = ::open(file.c_str(), O_RDONLY);
    if (on_file < 0 || on_dir < 0 || second < 0) ::_exit(3);
    if (::flock(on_file, LOCK_EX | LOCK_NB) != 0 ||
        ::flock(on_dir, LOCK_EX | LOCK_NB) != 0) {
      ::_exit(4);
    }
    struct flock range {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    if (::fcntl(second, F_SETLK, &range) != 0) ::_exit(5);
    struct flock own {};
    own.l_type = F_RDLCK;
    own.l_whence = SEEK_SET;
    const int third = ::open(file.c_str(), O_RDONLY);
    if (third < 0 || ::fcntl(third, F_OFD_SETLK, &own) != 0) ::_exit(6);
    // The lock folder is root's: nobody can't open it, let alone lock in it.
    const int locks =
        ::open(quarvel::file_locks_folder().c_str(), O_RDONLY | O_DIRECTORY);
    if (locks >= 0) ::_exit(7);
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  EXPECT_EQ(1, ::read(ready[0], &byte, 1)) << "nobody could not take its locks";
  ::close(ready[0]);
  return pid;
}

// Any user who could open a saved file used to block root's readers,
// editors and creators of it for 20 s each (a flock on the file itself).
TEST(OpenNebulaXmlKills, LocksOfAnotherUserHoldNoReaderOrEditor) {
  qv_test::Tools tools;
  tools.answer("onevm.show.x", qv_test::fixture("vm_12_running.xml"));
  const std::string dir = tools.dir() + "/saved";
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  const std::string file = dir + "/vm.xml";
  write_file(file, vm_file_named("0"));
  ASSERT_EQ(0, ::chmod(file.c_str(), 0644));
  ASSERT_EQ(0, ::chmod(tools.dir().c_str(), 0755));
  // The lock folder exists before nobody tries it.
  ASSERT_EQ("0", name_in(file));
  const pid_t holder = nobody_holding_locks(file, dir);
  struct Call {
    const char* name;
    std::function<int()> run;
  };
  const Call kCalls[] = {
      {"reader",
       [&] {
         std::string name;
         return one::get_VM_name_from_file(file, name);
       }},
      {"editor", [&] { return increment_name(file) ? 0 : 1; }},
      {"creator", [&] { return one::create_vm_xml("12", file, "made"); }},
      {"editor after the creator",
       [&] { return one::change_name_in_VM_xml(file, "1"); }},
  };
  for (const Call& call : kCalls) {
    SCOPED_TRACE(call.name);
    const Clock::time_point start = Clock::now();
    int rc = -1;
    const std::string log = qv_test::logged([&] { rc = call.run(); });
    EXPECT_EQ(0, rc) << log;
    // Far below the 20 s a lock is waited for.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << log;
  }
  EXPECT_EQ("1", name_in(file));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

// With 40 readers looping on one file, 29 of 40 editors used to fail after
// 20 s: the readers' shared locks never let go of the file all at once.
TEST(OpenNebulaXmlKills, LoopingReadersStarveNoEditor) {
  // On the sandbox's tmpfs: the editors' syncs cost nothing, so what keeps
  // an editor out is the lock alone.
  qv_test::TempDir dir(QV_INSTALL_ROOT);
  const std::string file = dir / "vm.xml";
  write_file(file, vm_file_named("0"));
  std::vector<pid_t> readers;
  for (int i = 0; i < 40; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) {
        std::string name;
        one::get_VM_name_from_file(file, name);
      }
    }
    ASSERT_GT(pid, 0);
    readers.push_back(pid);
  }
  constexpr int kEditors = 40;
  int gate[2];
  ASSERT_EQ(0, ::pipe(gate));
  std::vector<pid_t> editors;
  for (int i = 0; i < kEditors; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char byte = 0;
      const bool opened = ::read(gate[0], &byte, 1) == 0;
      ::_exit(opened && increment_name(file) ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    editors.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  int saved = 0;
  for (const pid_t pid : editors) {
    int status = 0;
    EXPECT_EQ(pid, ::waitpid(pid, &status, 0));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++saved;
  }
  for (const pid_t pid : readers) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(kEditors, saved);
  EXPECT_EQ(std::to_string(kEditors), name_in(file));
}

// Killed saves used to leave their temporary files for good, and a folder
// the editor could not add to kept it from saving a file it could write.
TEST(OpenNebulaXmlKills, KilledSavesLeftoversGoAndAClosedFolderIsNoBar) {
  qv_test::TempDir top;
  const std::string root = top / "fs";
  Ext4 fs(root);
  const std::string dir = root + "/saved";
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  const std::string file = dir + "/vm.xml";
  write_file(file, vm_file_named("old"));
  // A killed save's temporary (its process is gone) and one of a save that
  // is still under way (this process).
  const pid_t gone = ::fork();
  if (gone == 0) {
    ::pause();
    ::_exit(0);
  }
  const unsigned long long gone_start =
      qv_utils_common::process_start_time(gone);
  ::kill(gone, SIGKILL);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = ".vm.xml.qv" + std::to_string(gone) + "-" +
                           std::to_string(gone_start) + ".aB3dE6";
  const std::string alive =
      ".vm.xml.qv" + std::to_string(::getpid()) + "-" +
      std::to_string(qv_utils_common::process_start_time(::getpid())) +
      ".Zz9yY8";
  const std::string someone_elses = ".vm.xml.notours";
  for (const std::string& name : {dead, alive, someone_elses}) {
    write_file(dir + "/" + name, "partial");
  }
  EXPECT_EQ(0, one::change_name_in_VM_xml(file, "new"));
  EXPECT_EQ("new", name_in(file));
  EXPECT_EQ(std::set<std::string>({"vm.xml", alive, someone_elses}),
            names_in(dir));

  // A folder nothing can be added to: the file itself is rewritten.
  qv_test::run("chattr +i " + quarvel::shell_quoted(dir));
  const std::string log = qv_test::logged(
      [&] { EXPECT_EQ(0, one::change_name_in_VM_xml(file, "in-place")); });
  EXPECT_EQ("in-place", name_in(file)) << log;
  qv_test::run("chattr -i " + quarvel::shell_quoted(dir));
  EXPECT_EQ(std::set<std::string>({"vm.xml", alive, someone_elses}),
            names_in(dir));
}

}  // namespace
