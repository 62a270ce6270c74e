// Saved XML files against a save killed at any point, against locks another
// user takes, against a stream of readers, and against what killed saves
// leave behind: the file always holds a whole document, and root's readers
// and editors go on.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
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

// Runs `save` in a child that is killed with SIGKILL when it enters the
// first system call `stop_here` (given the call's number and its first
// argument) chooses.  True
// when the child was killed there; false when `save` ended before.
// The child kill_when traces now.
pid_t traced_child = 0;

bool kill_when(const std::function<bool(long call, long first)>& stop_here,
               const std::function<void()>& save) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    save();
    ::_exit(0);
  }
  traced_child = pid;
  int status = 0;
  EXPECT_EQ(pid, ::waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFSTOPPED(status));
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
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
    if (entering) {
      struct user_regs_struct registers {};
      ::ptrace(PTRACE_GETREGS, pid, nullptr, &registers);
      if (stop_here(static_cast<long>(registers.orig_rax),
                    static_cast<long>(registers.rdi))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return true;
      }
    }
    entering = !entering;
  }
}

// Kills `save` when it enters its `stop`-th system call (counted from the
// start of `save`).
bool kill_at_system_call(int stop, const std::function<void()>& save) {
  int entries = 0;
  return kill_when([&](long, long) { return ++entries == stop; }, save);
}

// Kills a save of `next` as the NAME of the VM file `file` (as user nobody
// with `nobody`) when, after its copy was renamed into place, it enters the
// system call `call`; true when it was killed there.
bool kill_save_after_its_copy(const std::string& file, const std::string& next,
                              bool nobody, long call) {
  bool copied = false;
  return kill_when(
      [&](long entered, long) {
        copied = copied || entered == SYS_rename || entered == SYS_renameat ||
                 entered == SYS_renameat2;
        return copied && entered == call;
      },
      [&] {
        if (nobody && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
          ::_exit(99);
        }
        ::_exit(one::change_name_in_VM_xml(file, next));
      });
}

// Writes the head of `text` over the start of `file` (which holds
// `before`), up to halfway into the bytes where they differ: as a write of
// `text` cut there leaves it, part of each.
void write_half(const std::string& file, const std::string& text,
                const std::string& before) {
  const std::size_t both = std::min(text.size(), before.size());
  std::size_t first = 0;
  while (first < both && text[first] == before[first]) ++first;
  std::size_t last = both;
  while (last > first && text[last - 1] == before[last - 1]) --last;
  const int fd = ::open(file.c_str(), O_WRONLY);
  const std::string half = text.substr(0, (first + last + 1) / 2);
  EXPECT_EQ(static_cast<ssize_t>(half.size()),
            ::pwrite(fd, half.data(), half.size(), 0));
  ::close(fd);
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

// What a caller's reader or editor did: its result and what it logged.
struct Outcome {
  int rc = -1;
  std::string log;
};

// Runs `call` as root here, or as user nobody in a child (`nobody`), whose
// output comes back through a pipe.
Outcome run_as(bool nobody, const std::function<int()>& call) {
  Outcome outcome;
  if (!nobody) {
    outcome.log = qv_test::logged([&] { outcome.rc = call(); });
    return outcome;
  }
  int out[2];
  EXPECT_EQ(0, ::pipe(out));
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    ::close(out[1]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
    const int rc = call();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(rc);
  }
  ::close(out[1]);
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) {
    outcome.log.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  EXPECT_EQ(pid, ::waitpid(pid, &status, 0));
  outcome.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// The copies killed saves left: in the lock folder, and beside the files of
// `dir`.
std::vector<std::string> copies_left(const std::string& dir) {
  std::vector<std::string> copies;
  for (const std::string& name : names_in(quarvel::file_locks_folder())) {
    if (contains(name, ".saving")) {
      copies.push_back(quarvel::file_locks_folder() + "/" + name);
    }
  }
  for (const std::string& name : names_in(dir)) {
    if (contains(name, ".qv-copy-")) copies.push_back(dir + "/" + name);
  }
  return copies;
}

// Kills in-place saves of a VM file on the file system at `root`, by root
// or by user nobody (who can't use the lock folder and keeps its copy
// beside the file), at chosen points of the write, and then leaves the file
// alone, has another writer rewrite it in place, or deletes it and gives its
// inode to a new file.  Only the save's own torn write is put back; a
// change by someone else stays and the copy is named; a new file on the
// inode is never written with the dead file's content.
void kill_saves_then_change_the_file(const std::string& root, bool nobody,
                                     bool inode_reused) {
  struct KillPoint {
    const char* name;
    long call;          // entered after the copy was renamed into place
    bool half_written;  // then as a write stopped halfway leaves the file
  };
  const KillPoint kKillPoints[] = {
      {"before its write", SYS_pwrite64, false},
      {"halfway through its write", SYS_pwrite64, true},
      {"before the cut", SYS_ftruncate, false},
      {"before its copy goes", SYS_unlinkat, false},
  };
  enum class After { nothing, rewritten, new_file };
  const struct {
    const char* name;
    After what;
  } kAfter[] = {{"nothing else", After::nothing},
                {"another writer rewrote it in place", After::rewritten},
                {"a new file on its inode", After::new_file}};
  const std::string next = "n";
  const std::string dir = root + "/case";
  // The content the save writes: the same edit of a file of its own.
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  write_file(dir + "/scratch.xml", vm_file_named("old-name"));
  ASSERT_EQ(0, one::change_name_in_VM_xml(dir + "/scratch.xml", next));
  const std::string new_text = read_file(dir + "/scratch.xml");
  std::filesystem::remove_all(dir);
  for (const KillPoint& point : kKillPoints) {
    for (const auto& after : kAfter) {
      if (after.what == After::new_file && !inode_reused) continue;
      SCOPED_TRACE(std::string(nobody ? "nobody" : "root") + ", killed " +
                   point.name + ", then " + after.name);
      ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
      const std::string file = dir + "/vm.xml";
      const std::string other = dir + "/other.xml";
      write_file(file, vm_file_named("old-name"));
      ASSERT_EQ(0, ::link(file.c_str(), other.c_str()));
      if (nobody) {
        ASSERT_EQ(0, ::chown(dir.c_str(), kNobody, kNobody));
        ASSERT_EQ(0, ::chown(file.c_str(), kNobody, kNobody));
      }
      const std::string old_text = read_file(file);
      ASSERT_TRUE(kill_save_after_its_copy(file, next, nobody, point.call));
      if (point.half_written) write_half(file, new_text, old_text);
      const std::vector<std::string> copies = copies_left(dir);
      ASSERT_EQ(1u, copies.size());
      const std::string copy = copies.front();
      ASSERT_EQ(nobody, contains(copy, dir));
      const std::string& path = file;
      std::string expected_text;
      if (after.what == After::rewritten) {
        expected_text = vm_file_named("admin-fixed");
        const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_EQ(static_cast<ssize_t>(expected_text.size()),
                  ::write(fd, expected_text.data(), expected_text.size()));
        ::close(fd);
      } else if (after.what == After::new_file) {
        struct stat dead {};
        ASSERT_EQ(0, ::stat(file.c_str(), &dead));
        ASSERT_EQ(0, ::unlink(file.c_str()));
        ASSERT_EQ(0, ::unlink(other.c_str()));
        expected_text = vm_file_named("other-vm");
        // A new file of the same name, made until one is given the inode.
        bool reused = false;
        for (int i = 0; i < 20 && !reused; ++i) {
          write_file(file, expected_text);
          struct stat info {};
          ASSERT_EQ(0, ::stat(file.c_str(), &info));
          if (nobody) {
            ASSERT_EQ(0, ::chown(file.c_str(), kNobody, kNobody));
          }
          reused = info.st_ino == dead.st_ino;
          if (!reused) {
            const std::string aside = dir + "/new-" + std::to_string(i);
            ASSERT_EQ(0, ::rename(file.c_str(), aside.c_str()));
          }
        }
        ASSERT_TRUE(reused) << "no new file was given the inode";
      }
      const Outcome read = run_as(nobody, [&] {
        std::string name;
        return one::get_VM_name_from_file(path, name);
      });
      const std::string after_read = read_file(path);
      const Outcome edit = run_as(
          nobody, [&] { return one::change_name_in_VM_xml(path, "edited"); });
      if (after.what == After::rewritten) {
        // Left as it is, by every reader and editor, and the copy named.
        EXPECT_EQ(1, read.rc) << read.log;
        EXPECT_TRUE(contains(read.log, "'" + copy + "'")) << read.log << "\n"
                                                          << copy;
        EXPECT_TRUE(contains(read.log, "left as it is")) << read.log;
        EXPECT_EQ(1, edit.rc) << edit.log;
        EXPECT_EQ(expected_text, read_file(path));
        EXPECT_TRUE(qv_test::exists(copy));
      } else {
        EXPECT_EQ(0, read.rc) << read.log;
        EXPECT_EQ(0, edit.rc) << edit.log;
        EXPECT_FALSE(contains(read.log, "Error")) << read.log;
        EXPECT_FALSE(qv_test::exists(copy));
        if (after.what == After::new_file) {
          EXPECT_EQ(expected_text, after_read);
        } else if (point.half_written) {
          EXPECT_EQ(old_text, after_read);
        } else {
          EXPECT_TRUE(after_read == old_text || after_read == new_text)
              << after_read;
        }
        EXPECT_EQ("edited", name_in(path));
      }
      ::unlink(copy.c_str());
      std::filesystem::remove_all(dir);
    }
  }
}

// A killed save's copy of a file deleted since used to stay in the lock
// folder for good, waiting for a file of that inode.
TEST(OpenNebulaXmlKills, ACopyWhoseFileIsGoneGoesWithTheNextRead) {
  qv_test::TempDir dir(QV_INSTALL_ROOT);
  const std::string unrelated = dir / "unrelated.xml";
  write_file(unrelated, vm_file_named("unrelated"));
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "file deleted" : "file still there");
    const std::string file = dir / "vm.xml";
    const std::string other = dir / "other.xml";
    write_file(file, vm_file_named("old-name"));
    ASSERT_EQ(0, ::link(file.c_str(), other.c_str()));
    ASSERT_TRUE(kill_save_after_its_copy(file, "n", false, SYS_pwrite64));
    const std::vector<std::string> copies = copies_left(dir.path());
    ASSERT_EQ(1u, copies.size());
    if (deleted) {
      ASSERT_EQ(0, ::unlink(file.c_str()));
      ASSERT_EQ(0, ::unlink(other.c_str()));
    }
    // A read of another file passes the lock folder.
    EXPECT_EQ("unrelated", name_in(unrelated));
    EXPECT_EQ(!deleted, qv_test::exists(copies.front()))
        << read_file(copies.front()).substr(0, 200);
    if (!deleted) {
      EXPECT_EQ("old-name", name_in(other));
      EXPECT_FALSE(qv_test::exists(copies.front()));
      ::unlink(file.c_str());
      ::unlink(other.c_str());
    }
  }
}

// A file that could not be read used to be reported first as "document not
// parsed successfully", and the cause (a lock held for 20 s, the size)
// followed in a second record.
TEST(OpenNebulaXmlKills, FirstErrorNamesWhyTheFileWasNotRead) {
  qv_test::TempDir dir(QV_INSTALL_ROOT);
  const std::string file = dir / "vm.xml";
  struct Case {
    const char* name;
    std::function<void(quarvel::FileReading& held)> make;
    std::string cause;
  };
  const Case kCases[] = {
      {"its lock held by another editor",
       [&](quarvel::FileReading& held) {
         write_file(file, vm_file_named("held"));
         quarvel::ReadOptions how;
         how.lock = quarvel::ReadLock::exclusive;
         std::string error;
         ASSERT_TRUE(quarvel::read_whole_file(file, held, error, how)) << error;
       },
       "Can't lock '" + file + "': another process held it for 20 s"},
      {"larger than a document may be",
       [&](quarvel::FileReading&) {
         write_file(file, vm_file_named("large"));
         ASSERT_EQ(0, ::truncate(
                          file.c_str(),
                          static_cast<off_t>(one::xml::kMaxDocumentBytes + 1)));
       },
       "Can't read '" + file + "': larger than"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    quarvel::FileReading held;
    c.make(held);
    std::string name;
    const std::string log = qv_test::logged(
        [&] { EXPECT_EQ(1, one::get_VM_name_from_file(file, name)); });
    const std::size_t first = log.find("Error: ");
    ASSERT_NE(std::string::npos, first) << log;
    EXPECT_EQ(first, log.find("Error: int qv_opennebula_common::"
                              "get_VM_name_from_file(const string&, "
                              "std::__cxx11::string&): " +
                              c.cause))
        << log;
    EXPECT_FALSE(contains(log, "not parsed successfully")) << log;
  }
}

// A test's name for the file system it runs on.
std::string file_system_name(const ::testing::TestParamInfo<const char*>& p) {
  std::string name = p.param;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// A killed save's copy used to be put back over anything: the file another
// writer had fixed since, or a new file given the dead file's inode on a
// file system without birth times.
class OpenNebulaXmlCopies : public ::testing::TestWithParam<const char*> {};

TEST_P(OpenNebulaXmlCopies, OnlyTheSavesOwnTornWriteIsPutBack) {
  const std::string kind = GetParam();
  qv_test::TempDir top;
  const std::string root = top / "fs";
  std::unique_ptr<qv_test::BtrfsFixture> btrfs;
  std::unique_ptr<Ext4> ext4;
  if (kind == "btrfs") {
    btrfs = std::make_unique<qv_test::BtrfsFixture>("copies");
    btrfs->mount(root);
  } else {
    ext4 = std::make_unique<Ext4>(root, nullptr,
                                  kind == "ext4 -I 128" ? "-I 128" : "");
    ASSERT_TRUE(ext4->mounted());
  }
  // BTRFS gives no inode number a second time.
  const bool inode_reused = kind != "btrfs";
  for (const bool nobody : {false, true}) {
    kill_saves_then_change_the_file(root, nobody, inode_reused);
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, OpenNebulaXmlCopies,
                         ::testing::Values("ext4 -I 128", "ext4", "btrfs"),
                         file_system_name);

// The content a save of `next` as the NAME writes over a VM file named
// "old-name": the same edit of a file of its own in `dir`.
std::string saved_text(const std::string& dir, const std::string& next) {
  const std::string scratch = dir + "/scratch.xml";
  write_file(scratch, vm_file_named("old-name"));
  EXPECT_EQ(0, one::change_name_in_VM_xml(scratch, next));
  const std::string text = read_file(scratch);
  ::unlink(scratch.c_str());
  return text;
}

// A VM file named "old-name" in `dir` (made), with a second hard link so
// that a save rewrites it in place; user nobody's with `nobody`.
std::string in_place_file(const std::string& dir, bool nobody) {
  EXPECT_EQ(0, ::mkdir(dir.c_str(), 0755));
  const std::string file = dir + "/vm.xml";
  write_file(file, vm_file_named("old-name"));
  EXPECT_EQ(0, ::link(file.c_str(), (dir + "/other.xml").c_str()));
  if (nobody) {
    EXPECT_EQ(0, ::chown(dir.c_str(), kNobody, kNobody));
    EXPECT_EQ(0, ::chown(file.c_str(), kNobody, kNobody));
  }
  return file;
}

// A reader of the VM file `file`, run in a child (as user nobody with
// `nobody`), that exits with its result.
std::function<void()> reader_of(const std::string& file, bool nobody) {
  return [file, nobody] {
    if (nobody && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(99);
    }
    std::string name;
    ::_exit(one::get_VM_name_from_file(file, name));
  };
}

// Whether the descriptor `fd` of the child kill_when traces is open on the
// file `file` (stat of it).
bool writes_to(long fd, const struct stat& file) {
  struct stat open {};
  const std::string path =
      "/proc/" + std::to_string(traced_child) + "/fd/" + std::to_string(fd);
  return ::stat(path.c_str(), &open) == 0 && open.st_dev == file.st_dev &&
         open.st_ino == file.st_ino;
}

// After a putting-back of the old content was killed: the next reader
// finishes it with no help, the file holds the old content, and neither
// the copy nor a partial one is left.
void next_reader_finishes(const std::string& dir, const std::string& file,
                          bool nobody, const std::string& old_text) {
  const Outcome read = run_as(nobody, [&] {
    std::string name;
    return one::get_VM_name_from_file(file, name);
  });
  EXPECT_EQ(0, read.rc) << read.log;
  EXPECT_EQ(old_text, read_file(file));
  EXPECT_EQ(std::set<std::string>({"vm.xml", "other.xml"}), names_in(dir));
  for (const std::string& left : names_in(quarvel::file_locks_folder())) {
    EXPECT_FALSE(contains(left, ".saving")) << left;
  }
}

// The partial copy of a save killed while it wrote its copy used to stay for
// good: in the lock folder once its file was gone, beside the file of a
// caller that is not root.
TEST(OpenNebulaXmlKills, APartialCopyGoesWithTheNextReadOrSave) {
  qv_test::TempDir dir(QV_INSTALL_ROOT);
  const std::string unrelated = dir / "unrelated.xml";
  write_file(unrelated, vm_file_named("unrelated"));
  const std::string file = dir / "vm.xml";
  const std::string other = dir / "other.xml";
  write_file(file, vm_file_named("old-name"));
  ASSERT_EQ(0, ::link(file.c_str(), other.c_str()));
  // Killed once its copy is written, before the copy is synced and named.
  ASSERT_TRUE(
      kill_when([](long call, long) { return call == SYS_fsync; },
                [&] { ::_exit(one::change_name_in_VM_xml(file, "n")); }));
  std::vector<std::string> partial;
  for (const std::string& name : names_in(quarvel::file_locks_folder())) {
    if (contains(name, ".saving.part")) partial.push_back(name);
  }
  ASSERT_EQ(1u, partial.size());
  ASSERT_EQ(0, ::unlink(file.c_str()));
  ASSERT_EQ(0, ::unlink(other.c_str()));
  // A read of another file passes the lock folder.
  EXPECT_EQ("unrelated", name_in(unrelated));
  EXPECT_FALSE(
      qv_test::exists(quarvel::file_locks_folder() + "/" + partial.front()));

  // A caller that is not root keeps it beside the file: the next save goes
  // without it.
  const std::string mine = in_place_file(dir / "nobody", true);
  ASSERT_TRUE(kill_when([](long call, long) { return call == SYS_fsync; },
                        [&] {
                          if (::setgid(kNobody) != 0 ||
                              ::setuid(kNobody) != 0) {
                            ::_exit(99);
                          }
                          ::_exit(one::change_name_in_VM_xml(mine, "n"));
                        }));
  ASSERT_EQ(3u, names_in(dir / "nobody").size());
  // Its second name gone, the next save renames a new file into place.
  ASSERT_EQ(0, ::unlink((dir / "nobody/other.xml").c_str()));
  const Outcome edit =
      run_as(true, [&] { return one::change_name_in_VM_xml(mine, "n"); });
  EXPECT_EQ(0, edit.rc) << edit.log;
  EXPECT_EQ(std::set<std::string>({"vm.xml"}), names_in(dir / "nobody"));
}

// The old content of a killed save used to be put back in one write over
// its torn file: a kill inside that write left part of each, which every
// later reader and editor refused until an admin restored the file.
class OpenNebulaXmlPuttingBack : public ::testing::TestWithParam<const char*> {
};

TEST_P(OpenNebulaXmlPuttingBack, AKilledPuttingBackIsFinishedByTheNextReader) {
  qv_test::TempDir top;
  const std::string root = top / "fs";
  qv_test::ScratchFileSystem fs(root, GetParam());
  ASSERT_TRUE(fs.mounted());
  const std::string dir = root + "/case";
  const std::string next = "n";
  const std::string new_text = saved_text(root, next);
  for (const bool nobody : {false, true}) {
    // Killed at each system call of the reader that puts the old content
    // back, in turn.
    int stop = 1;
    for (; stop < 3000; ++stop) {
      SCOPED_TRACE(std::string(nobody ? "nobody" : "root") +
                   ", reader killed at system call " + std::to_string(stop));
      const std::string file = in_place_file(dir, nobody);
      const std::string old_text = read_file(file);
      ASSERT_TRUE(kill_save_after_its_copy(file, next, nobody, SYS_pwrite64));
      write_half(file, new_text, old_text);
      const bool killed = kill_at_system_call(stop, reader_of(file, nobody));
      next_reader_finishes(dir, file, nobody, old_text);
      std::filesystem::remove_all(dir);
      if (!killed) break;
    }
    EXPECT_GT(stop, 20);
    EXPECT_LT(stop, 3000);
    // Killed inside its write over the file, half of which landed.
    SCOPED_TRACE(std::string(nobody ? "nobody" : "root") +
                 ", putting-back cut halfway through its write");
    const std::string file = in_place_file(dir, nobody);
    const std::string old_text = read_file(file);
    ASSERT_TRUE(kill_save_after_its_copy(file, next, nobody, SYS_pwrite64));
    write_half(file, new_text, old_text);
    const std::string torn = read_file(file);
    struct stat saved {};
    ASSERT_EQ(0, ::stat(file.c_str(), &saved));
    ASSERT_TRUE(kill_when(
        [&](long call, long fd) {
          return call == SYS_pwrite64 && writes_to(fd, saved);
        },
        reader_of(file, nobody)));
    write_half(file, old_text, torn);
    next_reader_finishes(dir, file, nobody, old_text);
    std::filesystem::remove_all(dir);
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, OpenNebulaXmlPuttingBack,
                         ::testing::Values("ext4", "btrfs", "xfs", "tmpfs"),
                         file_system_name);

// FNV-1a of 64 bits, as a copy's first line gives the hash of what its save
// wrote.
std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// An earlier version's copy (no generation recorded) of a save killed over
// its own file used to be dropped as a copy of an earlier file on that
// inode wherever the file system keeps a generation: the file stayed torn
// and its old content was gone.
class OpenNebulaXmlEarlierCopies
    : public ::testing::TestWithParam<const char*> {};

TEST_P(OpenNebulaXmlEarlierCopies, NeverDroppedOverItsTornFile) {
  qv_test::TempDir top;
  const std::string root = top / "fs";
  qv_test::ScratchFileSystem fs(root, GetParam());
  ASSERT_TRUE(fs.mounted());
  const std::string dir = root + "/case";
  const std::string new_text = saved_text(root, "n");
  const struct {
    const char* name;
    bool whole;  // the new content all written, padded, not yet cut
  } kStates[] = {{"killed halfway through its write", false},
                 {"killed before its cut", true}};
  for (const auto& state : kStates) {
    SCOPED_TRACE(state.name);
    const std::string file = in_place_file(dir, false);
    const std::string old_text = read_file(file);
    std::string torn = new_text;
    torn.append(old_text.size() - new_text.size(), '\n');
    if (!state.whole) {
      std::size_t differ = 0;
      while (new_text[differ] == old_text[differ]) ++differ;
      torn = new_text.substr(0, differ + 4) + old_text.substr(differ + 4);
    }
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_EQ(static_cast<ssize_t>(torn.size()),
              ::pwrite(fd, torn.data(), torn.size(), 0));
    ::close(fd);
    struct statx info {};
    ASSERT_EQ(0, ::statx(AT_FDCWD, file.c_str(), 0,
                         STATX_BASIC_STATS | STATX_BTIME, &info));
    const bool births = (info.stx_mask & STATX_BTIME) != 0;
    const std::string birth =
        births ? std::to_string(info.stx_btime.tv_sec) + "." +
                     std::to_string(info.stx_btime.tv_nsec)
               : "0.0";
    const unsigned long long device =
        makedev(info.stx_dev_major, info.stx_dev_minor);
    char name[64];
    std::snprintf(name, sizeof name, "%llx-%llx.saving", device,
                  static_cast<unsigned long long>(info.stx_ino));
    const std::string copy = quarvel::file_locks_folder() + "/" + name;
    write_file(copy, "quarvel interrupted save 1 " + std::to_string(device) +
                         " " + std::to_string(info.stx_ino) + " " + birth +
                         " " + std::to_string(new_text.size()) + " " +
                         std::to_string(fnv1a(new_text)) + "\n" + old_text);
    ASSERT_EQ(0, ::chmod(copy.c_str(), 0600));
    std::string read_name;
    const std::string log =
        qv_test::logged([&] { one::get_VM_name_from_file(file, read_name); });
    const bool kept = qv_test::exists(copy);
    if (kept) {
      EXPECT_EQ(torn, read_file(file));
      EXPECT_TRUE(contains(log, "'" + copy + "' (the " +
                                    std::to_string(old_text.size()) +
                                    " bytes after the copy's first line)"))
          << log;
    } else {
      EXPECT_EQ(old_text, read_file(file)) << log;
      EXPECT_EQ("old-name", read_name) << log;
    }
    // What a save left halfway can't be told from another change by a copy
    // that keeps only the hash of what it wrote; all of it written can.
    EXPECT_EQ(!state.whole || !births, kept) << log;
    ::unlink(copy.c_str());
    std::filesystem::remove_all(dir);
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, OpenNebulaXmlEarlierCopies,
                         ::testing::Values("ext4", "ext4 -I 128", "btrfs",
                                           "xfs", "tmpfs"),
                         file_system_name);

// A lock folder once open to others used to keep what another user left in
// it: their file at the lock file's name failed every read and edit of
// every saved file for good, and their lock on the old lock file, open to
// all, held each one for 20 s as long as their process lived.
TEST(OpenNebulaXmlKills, ALockFolderFoundOpenKeepsNothingOfAnotherUser) {
  const std::string locks = quarvel::file_locks_folder();
  const std::string lock_file = locks + "/saved-files.lock";
  struct Case {
    const char* name;
    // Run as user nobody in the open folder; pauses to hold what it opened.
    std::function<bool()> leave;
    std::string warning;
  };
  const Case kCases[] = {
      {"a file of theirs at its name",
       [&] { return ::open(lock_file.c_str(), O_CREAT | O_RDWR, 0644) >= 0; },
       "a file of user 65534 stood at its name; it was removed"},
      {"a link of theirs at its name",
       [&] { return ::symlink("/tmp", lock_file.c_str()) == 0; },
       "a symbolic link to \"/tmp\" of user 65534 stood at its name"},
      {"a folder of theirs at its name, with a file in it",
       [&] {
         return ::mkdir(lock_file.c_str(), 0755) == 0 &&
                ::open((lock_file + "/inside").c_str(), O_CREAT | O_WRONLY,
                       0644) >= 0;
       },
       "a folder of user 65534 stood at its name"},
      {"their lock on the old lock file, open to all",
       [&] {
         const int fd = ::open(lock_file.c_str(), O_RDWR);
         struct flock all {};
         all.l_type = F_WRLCK;
         all.l_whence = SEEK_SET;
         return fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &all) == 0;
       },
       "was open to other users (mode 0666), who may hold it; a new lock "
       "file replaces it"},
  };
  qv_test::TempDir dir;
  const std::string file = dir / "vm.xml";
  write_file(file, vm_file_named("0"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(locks);
    ASSERT_EQ(0, ::mkdir(locks.c_str(), 0777));
    ASSERT_EQ(0, ::chmod(locks.c_str(), 0777));
    if (contains(c.name, "old lock file")) {
      write_file(lock_file, "");
      ASSERT_EQ(0, ::chmod(lock_file.c_str(), 0666));
    }
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t holder = ::fork();
    if (holder == 0) {
      ::close(ready[0]);
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || !c.leave()) {
        ::_exit(2);
      }
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(1, ::read(ready[0], &byte, 1)) << "nobody left nothing";
    ::close(ready[0]);
    std::string read_name;
    const std::string log = qv_test::logged([&] {
      EXPECT_EQ(0, one::get_VM_name_from_file(file, read_name));
      EXPECT_EQ("0", read_name);
      EXPECT_EQ(0, one::change_name_in_VM_xml(file, "1"));
      EXPECT_EQ(0, one::change_name_in_VM_xml(file, "0"));
    });
    EXPECT_TRUE(contains(log, "Warning: the lock file '" + lock_file + "'"))
        << log;
    EXPECT_TRUE(contains(log, c.warning)) << log;
    EXPECT_EQ("0", name_in(file));
    struct stat folder {};
    ASSERT_EQ(0, ::stat(locks.c_str(), &folder));
    EXPECT_EQ(0700u, folder.st_mode & 07777);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }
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
    int rc = -1;
    const std::string log = qv_test::logged([&] { rc = call.run(); });
    // Nobody holds its locks to the end: a call that waited for them would
    // have given up and failed.
    EXPECT_EQ(0, rc) << log;
  }
  EXPECT_EQ("1", name_in(file));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

// The turns readers take at a file, kept where every process of a test
// sees them (shared memory the test maps before it forks): per reader, its
// number of turns at each inode the file's name led it to.  Each reader
// writes its own table only.
class ReaderTurns {
 public:
  static constexpr int kReaders = 40;
  // A save gives the file a new inode: room for every one a test makes.
  static constexpr int kInodes = 128;

  // Counts one turn of reader `reader` at `inode`.
  void count(int reader, ino_t inode) {
    Table& table = tables_[reader];
    for (int i = 0; i < kInodes; ++i) {
      std::uint64_t at = table.inode[i].load();
      if (at == 0) {
        table.inode[i].store(inode);
        at = inode;
      }
      if (at == inode) {
        table.turns[i].fetch_add(1);
        return;
      }
    }
    full_.store(true);
  }
  std::uint64_t of(int reader, ino_t inode) const {
    const Table& table = tables_[reader];
    for (int i = 0; i < kInodes; ++i) {
      if (table.inode[i].load() == inode) return table.turns[i].load();
    }
    return 0;
  }
  std::uint64_t all() const {
    std::uint64_t sum = 0;
    for (const Table& table : tables_) {
      for (const auto& turns : table.turns) sum += turns.load();
    }
    return sum;
  }
  bool full() const { return full_.load(); }

 private:
  struct Table {
    std::atomic<std::uint64_t> inode[kInodes] = {};
    std::atomic<std::uint64_t> turns[kInodes] = {};
  };
  Table tables_[kReaders];
  std::atomic<bool> full_{false};
};

// What one editor saw while it waited for its lock, over all its waits: how
// many waits, the most turns one reader took at the file meanwhile, the
// most turns all readers took.
struct EditorWaits {
  std::atomic<int> waits{0};
  std::atomic<std::uint64_t> most_of_one_reader{0};
  std::atomic<std::uint64_t> most_of_all{0};
};

// Objects of type T in memory the children forked later share.
template <typename T>
T* shared_objects(std::size_t count) {
  void* memory = ::mmap(nullptr, sizeof(T) * count, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  T* objects = static_cast<T*>(memory);
  for (std::size_t i = 0; i < count; ++i) new (objects + i) T();
  return objects;
}

// With 40 readers looping on one file, 29 of 40 editors used to fail after
// 20 s: the readers' shared locks never let go of the file all at once.
// Then, with the turnstile alone, 3,676 reader turns passed while one editor
// waited.  Judged by the lock's own order, not by the clock: from the moment
// an editor shows that it waits until it holds the lock, a reader takes at
// most one turn at that file (the one it was already in), so all readers
// together at most as many as there are.
// Looping readers and editors of one file, as root or (`nobody`) as a
// caller who can't use the lock folder and locks the file itself.
void looping_readers_and_editors(bool nobody) {
  SCOPED_TRACE(nobody ? "as user nobody" : "as root");
  // On the sandbox's tmpfs: the editors' syncs cost nothing, so what keeps
  // an editor out is the lock alone.
  qv_test::TempDir dir(QV_INSTALL_ROOT);
  const std::string file = dir / "vm.xml";
  write_file(file, vm_file_named("0"));
  if (nobody) {
    ASSERT_EQ(0, ::chown(dir.path().c_str(), kNobody, kNobody));
    ASSERT_EQ(0, ::chown(file.c_str(), kNobody, kNobody));
  }
  const auto become_nobody = [nobody] {
    if (nobody && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(99);
    }
  };
  constexpr int kReaders = ReaderTurns::kReaders;
  constexpr int kEditors = 40;
  ReaderTurns* turns = shared_objects<ReaderTurns>(1);
  EditorWaits* waits = shared_objects<EditorWaits>(kEditors);
  ASSERT_NE(nullptr, turns);
  ASSERT_NE(nullptr, waits);
  // No editor gives up because this machine is slow; the editors' hang
  // guard ends a test that would hang.
  const qv_test::LongLockWaits long_waits;
  std::vector<pid_t> readers;
  for (int i = 0; i < kReaders; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      become_nobody();
      quarvel::file_lock_order().taken = [turns, i](quarvel::FileLockMode mode,
                                                    dev_t, ino_t inode) {
        if (mode == quarvel::FileLockMode::shared) turns->count(i, inode);
      };
      for (;;) {
        std::string name;
        one::get_VM_name_from_file(file, name);
      }
    }
    ASSERT_GT(pid, 0);
    readers.push_back(pid);
  }
  const int saved = qv_test::run_at_once(kEditors, [&](int e) {
    become_nobody();
    ino_t waited_for = 0;
    std::vector<std::uint64_t> before(kReaders);
    quarvel::FileLockOrder& order = quarvel::file_lock_order();
    order.writer_waiting = [&](dev_t, ino_t inode) {
      waited_for = inode;
      for (int r = 0; r < kReaders; ++r) before[r] = turns->of(r, inode);
    };
    order.taken = [&](quarvel::FileLockMode mode, dev_t, ino_t inode) {
      if (mode != quarvel::FileLockMode::exclusive || inode != waited_for) {
        return;
      }
      std::uint64_t all = 0;
      EditorWaits& mine = waits[e];
      for (int r = 0; r < kReaders; ++r) {
        const std::uint64_t taken = turns->of(r, inode) - before[r];
        all += taken;
        if (taken > mine.most_of_one_reader.load()) {
          mine.most_of_one_reader.store(taken);
        }
      }
      if (all > mine.most_of_all.load()) mine.most_of_all.store(all);
      mine.waits.fetch_add(1);
    };
    return increment_name(file);
  });
  for (const pid_t pid : readers) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(kEditors, saved);
  EXPECT_EQ(std::to_string(kEditors), name_in(file));
  EXPECT_FALSE(turns->full());
  EXPECT_GT(turns->all(), 0U) << "the readers never took a turn";
  for (int e = 0; e < kEditors; ++e) {
    SCOPED_TRACE("editor " + std::to_string(e));
    EXPECT_GE(waits[e].waits.load(), 1);
    EXPECT_LE(waits[e].most_of_one_reader.load(), 1U);
    EXPECT_LE(waits[e].most_of_all.load(), static_cast<unsigned>(kReaders));
  }
  ::munmap(turns, sizeof(ReaderTurns));
  ::munmap(waits, sizeof(EditorWaits) * kEditors);
}

TEST(OpenNebulaXmlKills, LoopingReadersStarveNoEditor) {
  looping_readers_and_editors(false);
}

// A caller that is not root locks the file itself with flock, which used
// to have no turnstile: with 40 readers looping, no editor of 40 saved.
TEST(OpenNebulaXmlKills, LoopingReadersStarveNoEditorOfACallerNotRoot) {
  looping_readers_and_editors(true);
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
  // A copy a killed save kept beside a file of this name: no temporary, so
  // no save takes it away.
  const std::string copy = ".vm.xml.qv-copy-1-2";
  for (const std::string& name : {dead, alive, someone_elses, copy}) {
    write_file(dir + "/" + name, "partial");
  }
  EXPECT_EQ(0, one::change_name_in_VM_xml(file, "new"));
  EXPECT_EQ("new", name_in(file));
  EXPECT_EQ(std::set<std::string>({"vm.xml", alive, someone_elses, copy}),
            names_in(dir));

  // A folder nothing can be added to: the file itself is rewritten.
  qv_test::run("chattr +i " + quarvel::shell_quoted(dir));
  const std::string log = qv_test::logged(
      [&] { EXPECT_EQ(0, one::change_name_in_VM_xml(file, "in-place")); });
  EXPECT_EQ("in-place", name_in(file)) << log;
  qv_test::run("chattr -i " + quarvel::shell_quoted(dir));
  EXPECT_EQ(std::set<std::string>({"vm.xml", alive, someone_elses, copy}),
            names_in(dir));
}

}  // namespace
