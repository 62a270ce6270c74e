// Resource lock files between real processes, at the shipped lock directory
// inside the sandbox, and the lock step of the backup road.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/qv_paths.h"
#include "module/module_resource_hash.h"
#include "module/module_resource_lock.h"
#include "module/module_resource_path.h"
#include "module/qv_module_constants.h"
#include "support/holding_child.h"
#include "support/test_module.h"

using qv_test::TestModule;

namespace {

namespace fs = boost::filesystem;
using quarvel::module::resource_file_lock;
using quarvel::module::resource_file_scoped_lock;
using quarvel::module::resource_lock_file_handler;

const fs::path kLockDir = quarvel::path::kLocksDirectory;

std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), buf.size(), pipe)) out += buf.data();
  ::pclose(pipe);
  return out;
}

// Runs `body` in a child process and returns its exit code.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child that takes the lock of a pair (or, with `take`, whatever lock
// `take` takes) and holds it until released.
class Holder : public qv_test::HoldingChild {
 public:
  Holder(const std::string& module, const std::string& resource)
      : HoldingChild([module, resource] {
          // Leaked on purpose: the child ends without destructors, so the
          // file stays and the lock goes with the process.
          auto* lock = new resource_file_lock(module, resource);
          return lock->try_lock();
        }) {}
  explicit Holder(const std::function<bool()>& take) : HoldingChild(take) {}
};

// What an ordinary local user runs: `body` in a child as user and group
// 65534.
int as_other_user(const std::function<int()>& body) {
  return in_child([&body] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
        ::setuid(65534) != 0)
      return 99;
    return body();
  });
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A read lock on the whole file open at `fd`: all an ordinary user needs to
// keep a write lock off it.
bool read_lock(int fd) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_SETLK, &lock) == 0;
}

class ResourceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ("1", std::string(std::getenv("QV_IN_SANDBOX") ? "1" : ""))
        << "run through scripts/sandbox.sh";
    fs::remove_all(kLockDir);
  }
};

TEST_F(ResourceLockTest, NameMatchesAnIndependentHmac) {
  struct Case {
    const char* module;
    const char* resource;
  };
  const Case kCases[] = {{"qv_btrfs", "/mnt/data"},
                         {"qv_btrfs", "/srv/it's mine"},
                         {"other", "42"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.resource);
    // openssl prints the digest from byte 0; the name keeps bytes 31 to 28.
    ::setenv("QV_RES", c.resource, 1);
    const std::string line =
        shell_output(std::string("printf %s '") + c.module +
                     "' \"$QV_RES\" | "
                     "openssl dgst -sha256 -hmac '" +
                     quarvel::hash::kHashKey + "' | sed 's/.*= //'");
    ASSERT_GE(line.size(), 64u) << line;
    std::string want = "Quarvel_MOD_mutex_";
    for (int byte = 31; byte >= 28; --byte) want += line.substr(2 * byte, 2);
    EXPECT_EQ(want, resource_lock_file_handler::make_lock_file_name(
                        c.module, c.resource));
  }
}

TEST_F(ResourceLockTest, DigestTextTakesTheLastByteFirst) {
  quarvel::hash::digest256 d{};
  for (unsigned i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>(i);
  const std::string text = quarvel::hash::to_string(d);
  EXPECT_EQ(64u, text.size());
  EXPECT_EQ("1f1e1d1c", text.substr(0, 8));
  EXPECT_EQ("0100", text.substr(60));
}

// One resource, one spelling: the lock key, the restriction checks and the
// archiver's list entries all use this form.
TEST_F(ResourceLockTest, ResourcePathsHaveOneNormalForm) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case kCases[] = {
      {"/mnt/x", "/mnt/x"},
      {"/mnt/x/", "/mnt/x"},
      {"/mnt/x//", "/mnt/x"},
      {"/mnt//x", "/mnt/x"},
      {"/mnt/./x/", "/mnt/x"},
      {"/mnt/x/.", "/mnt/x"},
      {"//mnt///x", "/mnt/x"},
      {"/", "/"},
      {"//", "/"},
      {"/.", "/"},
      {"/./", "/"},
      {"", ""},
      {"/a/../b", "/a/../b"},
      {"/a/.x/..y", "/a/.x/..y"},
      {"a//x", "a/x"},
      {"./a/./x/", "a/x"},
      {".", "."},
      {"/mnt/x y/", "/mnt/x y"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, quarvel::module::normal_resource_path(c.in));
  }
}

// Ordinary spellings keep the lock file names they always had; the other
// spellings of one resource share its file.
TEST_F(ResourceLockTest, SpellingsOfOneResourceShareItsLockFile) {
  using quarvel::module::normal_resource_path;
  const std::string plain =
      resource_lock_file_handler::make_lock_file_name("qv_btrfs", "/mnt/x");
  for (const char* spelling : {"/mnt/x/", "/mnt//x", "/mnt/./x/", "/mnt/x/."}) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(plain, resource_lock_file_handler::make_lock_file_name(
                         "qv_btrfs", normal_resource_path(spelling)));
  }
}

TEST_F(ResourceLockTest, ExcludesOtherProcessesOfTheSamePairOnly) {
  resource_file_lock mine("qv_btrfs", "/mnt/a");  // creates the directory
  EXPECT_TRUE(fs::is_directory(kLockDir));
  ASSERT_TRUE(mine.try_lock());
  EXPECT_EQ(1, in_child([] {
              resource_file_lock other("qv_btrfs", "/mnt/a");
              return other.try_lock() ? 0 : 1;
            }));
  EXPECT_EQ(0, in_child([] {
              resource_file_lock other("qv_btrfs", "/mnt/b");
              return other.try_lock() ? 0 : 1;
            }));
  mine.unlock();
  EXPECT_EQ(0, in_child([] {
              resource_file_lock other("qv_btrfs", "/mnt/a");
              return other.try_lock() ? 0 : 1;
            }));
}

TEST_F(ResourceLockTest, FileIsDeletedOnlyWhenNoOneElseHoldsIt) {
  fs::path path;
  {
    Holder holder("qv_btrfs", "/mnt/held");
    ASSERT_TRUE(holder.locked());
    resource_file_lock mine("qv_btrfs", "/mnt/held");
    path = mine.resource_lock_file_path();
    EXPECT_FALSE(mine.try_lock());
  }  // mine dies while the holder still has the lock
  EXPECT_TRUE(fs::exists(path));
  {
    resource_file_lock mine("qv_btrfs", "/mnt/held");
    ASSERT_TRUE(mine.try_lock());
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ResourceLockTest, FileLeftBehindDoesNotBlock) {
  const fs::path path = resource_lock_file_handler::make_lock_file_path(
      resource_lock_file_handler::make_lock_file_name("qv_btrfs", "/stale"));
  {
    Holder holder("qv_btrfs", "/stale");  // ends without its destructor
    ASSERT_TRUE(holder.locked());
  }
  ASSERT_TRUE(fs::exists(path));
  resource_file_lock mine("qv_btrfs", "/stale");
  EXPECT_TRUE(mine.try_lock());
}

// A file deleted and made anew by others after this process opened it used
// to be locked anyway: two processes then held "the" lock of one resource.
TEST_F(ResourceLockTest, ReplacedFileIsNotTakenForTheLock) {
  resource_file_lock mine("qv_btrfs", "/mnt/r");
  const fs::path path = mine.resource_lock_file_path();
  fs::remove(path);
  {
    Holder holder("qv_btrfs", "/mnt/r");  // makes and locks a new file
    ASSERT_TRUE(holder.locked());
    EXPECT_FALSE(mine.try_lock());
  }
  fs::remove(path);  // deleted and not made again: this process re-creates it
  EXPECT_TRUE(mine.try_lock());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(1, in_child([] {
              resource_file_lock other("qv_btrfs", "/mnt/r");
              return other.try_lock() ? 0 : 1;
            }));
}

TEST_F(ResourceLockTest, ScopedLockReleasesAtTheEndOfItsScope) {
  resource_file_lock mine("qv_btrfs", "/mnt/s");
  {
    ASSERT_TRUE(mine.try_lock());
    resource_file_scoped_lock held(mine, boost::interprocess::accept_ownership);
    resource_file_scoped_lock moved(std::move(held));
    EXPECT_TRUE(moved.owns());
    EXPECT_FALSE(held.owns());
    EXPECT_EQ(1, in_child([] {
                resource_file_lock other("qv_btrfs", "/mnt/s");
                return other.try_lock() ? 0 : 1;
              }));
  }
  EXPECT_EQ(0, in_child([] {
              resource_file_lock other("qv_btrfs", "/mnt/s");
              return other.try_lock() ? 0 : 1;
            }));
}

// ---- the module's lock and the road's lock step -----------------------------

QvModuleOptions backup_options(const std::string& resource) {
  QvModuleOptions o;
  o.module_name = "/some/where/qv_btrfs";
  o.operation = OP_BACKUP;
  o.single_data_source = true;
  o.resource = resource;
  o.tmp_operation_directory = QV_INSTALL_ROOT "/var/work";
  o.archive_name = "arch";
  o.task_id = "7";
  o.media_server = "media";
  return o;
}

TEST_F(ResourceLockTest, ReassignReportsAnUnusableLockDirectory) {
  fs::create_directories(kLockDir.parent_path());
  std::ofstream(kLockDir.string()) << "not a directory";
  TestModule module(backup_options("/srv"));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(module.reassign_resource_locker("/srv"));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos,
            out.find("bool QvModuleUniversal::reassign_resource_locker(const "
                     "string&): \"/srv\" resource locking failed ("));
  EXPECT_TRUE(module.resource_lock.resource_lock_file_path().empty());
  fs::remove(kLockDir);
}

TEST_F(ResourceLockTest, BusyResourceEndsTheRoadWithTwo) {
  namespace ec = quarvel::module::exit_code;
  // "/srv/" and "/srv" are one resource.
  Holder holder("qv_btrfs", "/srv");
  ASSERT_TRUE(holder.locked());
  TestModule module(backup_options("/srv/"));
  module.options_.operation = OP_BACKUP;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ec::kNotLoaded, module.run());
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            out.find("resource \"/srv\" is busy by another process!"));
  // The holder is named in a record of its own.
  EXPECT_NE(
      std::string::npos,
      out.find("resource \"/srv\": its lock in \"" +
               resource_lock_file_handler::make_lock_file_path(
                   resource_lock_file_handler::make_lock_file_name("qv_btrfs",
                                                                   "/srv"))
                   .string() +
               "\" is held by process " + std::to_string(holder.pid()) + " "))
      << out;
  EXPECT_TRUE(module.calls.empty());
}

TEST_F(ResourceLockTest, WithoutSingleDataSourceNoLockFileIsTouched) {
  namespace ec = quarvel::module::exit_code;
  QvModuleOptions o = backup_options("/srv");
  o.single_data_source = false;
  o.archive_name.clear();
  TestModule module(o);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ec::kNoArchiveName, module.run());
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(kLockDir));
}

// What a resource is (device and inode) is locked in one shared file, one
// byte per resource: a process holding it there, or an earlier version of
// the program holding a lock file of its own for it, makes a backup through
// another path to the same folder end with 2.  Other resources stay free.
TEST_F(ResourceLockTest, IdentityLockMeetsEveryPathToTheResource) {
  namespace ec = quarvel::module::exit_code;
  using quarvel::module::shared_key_locks;
  const std::string dir = QV_INSTALL_ROOT "/var/held";
  const std::string link = QV_INSTALL_ROOT "/var/held-link";
  fs::create_directories(dir);
  fs::create_directories(QV_INSTALL_ROOT "/var/free");
  fs::create_symlink(dir, link);
  const std::string identity = quarvel::module::identity_key(dir);
  ASSERT_FALSE(identity.empty());
  struct Case {
    const char* name;
    std::function<bool()> take;
  };
  const Case kCases[] = {
      {"the shared file",
       [identity] {
         auto* locks = new shared_key_locks();  // held until the child ends
         return locks->try_lock("qv_btrfs", identity);
       }},
      {"an earlier version's lock file",
       [identity] {
         auto* lock = new resource_file_lock("qv_btrfs", identity);
         return lock->try_lock();
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Holder holder(c.take);
    ASSERT_TRUE(holder.locked());
    TestModule module(backup_options(link));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ec::kNotLoaded, module.run());
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, out.find("is busy by another process!"))
        << out;
    EXPECT_TRUE(module.calls.empty());

    shared_key_locks other;
    EXPECT_TRUE(other.try_lock("qv_btrfs", quarvel::module::identity_key(
                                               QV_INSTALL_ROOT "/var/free")));
  }
  EXPECT_TRUE(fs::exists(shared_key_locks::file_path()));
}

TEST_F(ResourceLockTest, ReleaseHookRunsAfterAFailedArchiverRun) {
  namespace ec = quarvel::module::exit_code;
  fs::create_directories(QV_INSTALL_ROOT "/var/tasks");
  std::ofstream(QV_INSTALL_ROOT "/var/tasks/task_secret_7") << "secret\n";
  fs::create_directories(QV_INSTALL_ROOT "/var/data");
  // The test module writes no list file of its own: hand the archiver one.
  std::ofstream(QV_INSTALL_ROOT "/var/list")
      << "QVFD file list:\n   " QV_INSTALL_ROOT "/var/data : data\n";
  ::setenv("QVFD_EXIT", "1", 1);
  TestModule module(backup_options(QV_INSTALL_ROOT "/var/data"));
  module.options_.resource_list_file = QV_INSTALL_ROOT "/var/list";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ec::kBackupFailed, module.run());
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  ::unsetenv("QVFD_EXIT");
  EXPECT_EQ((std::vector<std::string>{"prepare", "release"}), module.calls);
  EXPECT_EQ(std::string::npos, out.find("MAIN ARCHIVE FILENAME:"));

  // A failed preparation ends the road before the archiver and the release.
  TestModule refusing(backup_options(QV_INSTALL_ROOT "/var/data"));
  refusing.prepare_answer = false;
  testing::internal::CaptureStdout();
  EXPECT_EQ(ec::kBackupFailed, refusing.run());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ((std::vector<std::string>{"prepare"}), refusing.calls);
}

// ---- only the run's user reaches the locks
// -----------------------------------

// Made under any umask, or found wider from an older install: the lock
// folder ends 0700 and every lock file 0600.
TEST_F(ResourceLockTest, LockFolderAndFilesAreTheRunsUsersAlone) {
  using quarvel::module::shared_key_locks;
  const fs::path mutex = resource_lock_file_handler::make_lock_file_path(
      resource_lock_file_handler::make_lock_file_name("qv_btrfs", "/mnt/m"));
  for (const bool found_wide : {false, true}) {
    SCOPED_TRACE(found_wide ? "found wide" : "made under umask 000");
    fs::remove_all(kLockDir);
    if (found_wide) {
      fs::create_directories(kLockDir);
      ::chmod(kLockDir.c_str(), 0777);
      for (const fs::path& file : {mutex, shared_key_locks::file_path()}) {
        std::ofstream(file.string()).flush();
        ::chmod(file.c_str(), 0666);
      }
    }
    const mode_t caller = ::umask(0);
    {
      resource_file_lock mine("qv_btrfs", "/mnt/m");
      EXPECT_TRUE(mine.try_lock());
      shared_key_locks identities;
      EXPECT_TRUE(identities.try_lock("qv_btrfs", "1:2"));
      EXPECT_EQ(0600u, mode_of(mutex));
      EXPECT_EQ(0600u, mode_of(shared_key_locks::file_path()));
      EXPECT_EQ(0700u, mode_of(kLockDir));
    }
    ::umask(caller);
  }
}

// What another user could have laid at a lock file's name while the lock
// folder was open to others (a link, a second name of root's file, a file
// or FIFO of theirs) is removed once the folder is the run's user's alone,
// with a Warning naming it and its owner, and the lock file made anew;
// what stands against the folder itself, or an odd file of the run's user,
// is refused with its name.  Nothing is written, narrowed or locked through
// it.
TEST_F(ResourceLockTest, WhatAnotherUserLaidAtALockFileGoesTheFolderIsRefused) {
  const fs::path mutex = resource_lock_file_handler::make_lock_file_path(
      resource_lock_file_handler::make_lock_file_name("qv_btrfs", "/mnt/v"));
  const fs::path victim = QV_INSTALL_ROOT "/var/victim";
  const fs::path elsewhere = QV_INSTALL_ROOT "/var/elsewhere";
  const std::string shown = "lock file \"" + mutex.string() + "\": ";
  struct Case {
    const char* name;
    std::function<void()> lay;
    bool replaced;      // the lock is taken in a new file
    std::string named;  // in the Warning, or in the refusal
  };
  const Case kCases[] = {
      {"a link of the user's at the lock file",
       [&] {
         fs::create_symlink(victim, mutex);
         ASSERT_EQ(0, ::lchown(mutex.c_str(), 65534, 65534));
       },
       true,
       shown + "a symbolic link to \"" + victim.string() +
           "\" of user 65534 stood at its name; it was removed and the lock "
           "file is made anew"},
      {"a hard link to a file of root's",
       [&] { fs::create_hard_link(victim, mutex); }, true,
       shown + "a file with 2 hard links of user 0 stood at its name"},
      {"another user's file",
       [&] {
         std::ofstream(mutex.string()).flush();
         ::chmod(mutex.c_str(), 0666);
         ASSERT_EQ(0, ::chown(mutex.c_str(), 65534, 65534));
       },
       true, shown + "a file of user 65534 stood at its name"},
      {"another user's FIFO",
       [&] {
         ::mkfifo(mutex.c_str(), 0666);
         ASSERT_EQ(0, ::chown(mutex.c_str(), 65534, 65534));
       },
       true, shown + "a special file of user 65534 stood at its name"},
      {"a FIFO of the run's user", [&] { ::mkfifo(mutex.c_str(), 0600); },
       false, "the lock file " + mutex.string() + " is not a regular file"},
      {"a link at the lock folder",
       [&] {
         fs::remove_all(kLockDir);
         fs::create_directories(elsewhere);
         fs::create_symlink(elsewhere, kLockDir);
       },
       false, "the lock folder " + kLockDir.string() + " is a symbolic link"},
      {"another user's lock folder with a link in it",
       [&] {
         fs::create_symlink(victim, mutex);
         ::chmod(kLockDir.c_str(), 0777);
         ASSERT_EQ(0, ::chown(kLockDir.c_str(), 65534, 65534));
       },
       false,
       "the lock folder " + kLockDir.string() +
           " is owned by user 65534 (mode 0777), not by the run's user 0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(kLockDir);
    fs::remove_all(elsewhere);
    fs::create_directories(kLockDir);
    ::chmod(kLockDir.c_str(), 0777);
    std::ofstream(victim.string()) << "root's\n";
    ::chmod(victim.c_str(), 0644);
    c.lay();
    std::string refusal;
    testing::internal::CaptureStdout();
    try {
      resource_file_lock mine("qv_btrfs", "/mnt/v");
      if (c.replaced) {
        EXPECT_TRUE(mine.try_lock());
        struct stat st {};
        ASSERT_EQ(0, ::lstat(mutex.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(1u, st.st_nlink);
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ(0700u, mode_of(kLockDir));
      } else {
        ADD_FAILURE() << "taken";
      }
    } catch (const std::runtime_error& e) {
      refusal = e.what();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.replaced) {
      EXPECT_EQ("", refusal);
      EXPECT_NE(std::string::npos, out.find(c.named)) << out;
    } else {
      EXPECT_NE(std::string::npos, refusal.find(c.named)) << refusal;
      EXPECT_EQ(std::string::npos, out.find("stood at its name")) << out;
    }
    std::ifstream in(victim.string());
    std::string content((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>());
    EXPECT_EQ("root's\n", content);
    EXPECT_EQ(0644u, mode_of(victim));
    EXPECT_TRUE(!fs::exists(elsewhere) || fs::is_empty(elsewhere));
  }
  fs::remove_all(kLockDir);
}

// An ordinary user can neither open, lock, add, link nor delete anything in
// the lock folder, so the runs take their locks while the user tries.
TEST_F(ResourceLockTest, AnotherUserCanNeitherTakeNorTouchALock) {
  using quarvel::module::shared_key_locks;
  const mode_t caller = ::umask(0);
  resource_file_lock first("qv_btrfs", "/mnt/u");
  shared_key_locks first_identities;
  ASSERT_TRUE(first_identities.try_lock("qv_btrfs", "1:2"));
  ::umask(caller);
  const fs::path mutex = first.resource_lock_file_path();
  EXPECT_EQ(
      0, as_other_user([&] {
        int reached = 0;
        for (const fs::path& file : {mutex, shared_key_locks::file_path()}) {
          for (const int flags : {O_RDONLY, O_RDWR}) {
            const int fd = ::open(file.c_str(), flags);
            if (fd >= 0 && read_lock(fd)) ++reached;
          }
          if (::unlink(file.c_str()) == 0) ++reached;
        }
        const std::string planted = kLockDir.string() + "/planted";
        if (::symlink("/etc/passwd", planted.c_str()) == 0) ++reached;
        if (::open(planted.c_str(), O_CREAT | O_WRONLY, 0666) >= 0) ++reached;
        return reached;
      }));
  EXPECT_TRUE(first.try_lock());
  EXPECT_EQ(0, in_child([] {
              shared_key_locks other;
              return other.try_lock("qv_btrfs", "3:4") ? 0 : 1;
            }));
  EXPECT_TRUE(fs::exists(mutex));
}

// A user who opened the lock files while an older install left them open to
// all keeps them open after they are narrowed: a lock only such a process
// holds is no run's, and the run goes on in a new file; a run's own lock
// still excludes.
TEST_F(ResourceLockTest, LockOnlyAnotherUsersProcessHoldsIsNoRunsLock) {
  namespace ec = quarvel::module::exit_code;
  using quarvel::module::shared_key_locks;
  const std::string dir = QV_INSTALL_ROOT "/var/wide";
  fs::create_directories(dir);
  const std::string identity = quarvel::module::identity_key(dir);
  const std::string earlier =
      resource_lock_file_handler::make_lock_file_name("qv_btrfs", identity);
  const fs::path mutex = resource_lock_file_handler::make_lock_file_path(
      resource_lock_file_handler::make_lock_file_name("qv_btrfs", dir));
  fs::create_directories(kLockDir);
  ::chmod(kLockDir.c_str(), 0755);
  const fs::path files[] = {
      mutex, shared_key_locks::file_path(),
      resource_lock_file_handler::make_lock_file_path(earlier)};
  for (const fs::path& file : files) {
    std::ofstream(file.string()).flush();
    ::chmod(file.c_str(), 0644);
  }
  Holder user([&files] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
        ::setuid(65534) != 0)
      return false;
    for (const fs::path& file : files) {
      const int fd = ::open(file.c_str(), O_RDONLY);  // kept open
      if (fd < 0 || !read_lock(fd)) return false;
    }
    return true;
  });
  ASSERT_TRUE(user.locked());

  TestModule module(backup_options(dir));
  QvModuleOptions& o = module.options_;
  o.archive_name.clear();  // the road ends right after its locks
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ec::kNoArchiveName, module.run());
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string::npos, out.find("busy")) << out << err;
  EXPECT_NE(std::string::npos,
            out.find("was locked by process " + std::to_string(user.pid()) +
                     " of user 65534"))
      << out;
  EXPECT_EQ(0700u, mode_of(kLockDir));

  // A run's lock in the new file still keeps a second run out.
  Holder run([dir] {
    auto* lock = new resource_file_lock("qv_btrfs", dir);
    return lock->try_lock();
  });
  ASSERT_TRUE(run.locked());
  TestModule second(backup_options(dir));
  testing::internal::CaptureStdout();
  EXPECT_EQ(ec::kNotLoaded, second.run());
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find(
                                   "is busy by another process!"));
}

}  // namespace

namespace {

// A whole-file write lock of `kind` on the file open at `fd`.
enum class LockKind { kOpenFile, kFlock, kRecord };
bool take(LockKind kind, int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  switch (kind) {
    case LockKind::kOpenFile:
      return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
    case LockKind::kFlock:
      return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    case LockKind::kRecord:
      return ::fcntl(fd, F_SETLK, &lock) == 0;
  }
  return false;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// An earlier version left the lock folder 0777 and its files 0666: a user
// who opened a lock file then, and locked it with an open file lock (or a
// flock lock, which a later record lock never meets), blocked every backup
// for good, and a full folder of the user's at a lock file's name did too
// ("Is a directory").  Whatever the user holds or left goes with a Warning
// naming it; a run's record lock on such a file still keeps the resource
// busy, and the file stays as it was found.
TEST_F(ResourceLockTest, NothingAUserHoldsOrLeftInAnOpenLockFolderBlocksARun) {
  namespace ec = quarvel::module::exit_code;
  using quarvel::module::shared_key_locks;
  const std::string dir = QV_INSTALL_ROOT "/var/open";
  fs::create_directories(dir);
  const fs::path mutex = resource_lock_file_handler::make_lock_file_path(
      resource_lock_file_handler::make_lock_file_name("qv_btrfs", dir));
  const fs::path shared = shared_key_locks::file_path();
  // Where an earlier version locked the resource's identity.
  const fs::path earlier = resource_lock_file_handler::make_lock_file_path(
      resource_lock_file_handler::make_lock_file_name(
          "qv_btrfs", quarvel::module::identity_key(dir)));
  const auto held_by = [&](LockKind kind, bool other_user) {
    return [&, kind, other_user] {
      if (other_user && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
                         ::setuid(65534) != 0))
        return false;
      for (const fs::path& file : {mutex, shared}) {
        const int fd = ::open(file.c_str(), O_RDWR);  // kept open
        if (fd < 0 || !take(kind, fd)) return false;
      }
      return true;
    };
  };
  struct Case {
    const char* name;
    std::function<bool()> hold;  // empty: nothing is held
    const fs::path* folder_at;   // a full folder of the user's there
    std::string warning;         // empty: the resource is busy
  };
  const std::string found =
      "\" could be opened by other users (owner uid 0, "
      "mode 0666) and was locked by process ";
  const Case kCases[] = {
      {"open file lock", held_by(LockKind::kOpenFile, true), nullptr,
       " of user 65534 (an open file lock): a new lock file replaces it"},
      {"flock lock", held_by(LockKind::kFlock, true), nullptr,
       " of user 65534 (a flock lock): a new lock file replaces it"},
      {"record lock", held_by(LockKind::kRecord, true), nullptr,
       " of user 65534 (a record lock): a new lock file replaces it"},
      {"a full folder of the user's at the shared file",
       {},
       &shared,
       "\": a folder of user 65534 stood at its name; it was removed"},
      {"a full folder of the user's at an earlier version's file",
       {},
       &earlier,
       "\": a folder of user 65534 stood at its name; it was removed"},
      {"a run's record lock", held_by(LockKind::kRecord, false), nullptr, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(kLockDir);
    fs::create_directories(kLockDir);
    ::chmod(kLockDir.c_str(), 0777);
    for (const fs::path& file : {mutex, shared}) {
      std::ofstream(file.string()).flush();
      ::chmod(file.c_str(), 0666);
    }
    if (c.folder_at != nullptr) {
      const fs::path& folder = *c.folder_at;
      fs::remove(folder);
      fs::create_directories(folder / "inner");
      std::ofstream((folder / "inner" / "kept").string()) << "x";
      shell_output("chown -R 65534:65534 " + folder.string());
    }
    const ino_t before = inode_of(mutex);
    std::unique_ptr<Holder> holder;
    if (c.hold) {
      holder = std::make_unique<Holder>(c.hold);
      ASSERT_TRUE(holder->locked());
    }
    TestModule module(backup_options(dir));
    module.options_.archive_name.clear();  // the road ends after its locks
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const unsigned code = module.run();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.warning.empty()) {
      EXPECT_EQ(ec::kNotLoaded, code);
      EXPECT_NE(std::string::npos, out.find("is busy by another process!"))
          << out << err;
      EXPECT_EQ(before, inode_of(mutex));
      EXPECT_EQ(0666u, mode_of(mutex));
      continue;
    }
    EXPECT_EQ(ec::kNoArchiveName, code) << out << err;
    EXPECT_EQ(std::string::npos, out.find("busy")) << out << err;
    const std::string pid = holder ? std::to_string(holder->pid()) : "";
    for (const fs::path& file : {mutex, shared, earlier}) {
      if (c.folder_at != nullptr ? file != *c.folder_at : file == earlier)
        continue;
      EXPECT_NE(std::string::npos,
                out.find("lock file \"" + file.string() +
                         (pid.empty() ? "" : found + pid) + c.warning))
          << out;
    }
    EXPECT_NE(before, inode_of(mutex));
    EXPECT_EQ(0700u, mode_of(kLockDir));
  }
  fs::remove_all(kLockDir);
}
