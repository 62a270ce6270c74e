// Inter-process lock files, one per (module program, resource) pair, named by
// a keyed hash of the pair and locked with a whole-file write lock.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

#include "common/qv_fd.h"

namespace quarvel::module {

// A whole-file POSIX write lock (fcntl record lock) on an open descriptor.
// Like every fcntl lock it excludes other processes only, and closing any
// descriptor of the file in this process releases it.  Movable, not
// copyable; closes its descriptor when destroyed.
class fcntl_file_lock {
 public:
  fcntl_file_lock() = default;
  // Takes over `fd`, a lock file opened for reading and writing.
  explicit fcntl_file_lock(quarvel::Fd fd) : fd_(fd.release()) {}
  fcntl_file_lock(fcntl_file_lock&& other) noexcept;
  fcntl_file_lock& operator=(fcntl_file_lock&& other) noexcept;
  fcntl_file_lock(const fcntl_file_lock&) = delete;
  fcntl_file_lock& operator=(const fcntl_file_lock&) = delete;
  ~fcntl_file_lock();

  void swap(fcntl_file_lock& other) noexcept;
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Waits for the lock; throws std::runtime_error when it cannot be taken.
  void lock();
  // False when another process holds the lock; throws std::runtime_error on
  // any other failure.
  bool try_lock();
  void unlock();
  // The process holding a lock that keeps this one from the whole file: its
  // pid, 0 when it can't be seen from here (another pid namespace), -1 when
  // none does.
  pid_t holder() const;

 private:
  int fd_ = -1;
};

// Names, creates and deletes the lock file of one pair.  Never deletes the
// file in its destructor.
//
// Only the run's user may reach the lock files: the lock folder is made
// 0700 and narrowed to it when found wider, every lock file is made 0600 and
// narrowed to it when found wider, and neither is taken through a link, nor
// when another user owns it (a lock file must also be a regular file with
// one name): a read lock needs only the right to read, and would keep every
// run from its resource.  What another user left at a lock file's name (a
// link, a file, a full folder) goes with a Warning once the folder is
// narrowed, and a lock file found open to others (an earlier version's) is
// replaced by a new one whatever lock is on it, with a Warning naming its
// holders, unless a run's record lock may be on it: then it stays as found
// and the resource is busy.  What stands against them is thrown as
// std::runtime_error naming the folder or file.
class resource_lock_file_handler {
 public:
  resource_lock_file_handler() = default;
  // Sets the path from the pair and creates the directory and the empty file;
  // throws std::runtime_error when that fails.
  resource_lock_file_handler(std::string module, std::string resource);

  // "Quarvel_MOD_mutex_" + the first 8 hexadecimal digits of the keyed hash
  // of module + resource.
  static std::string make_lock_file_name(const std::string& module,
                                         const std::string& resource);
  // /opt/quarvel/var/quarvel-modules
  static boost::filesystem::path make_lock_files_dir_path();
  static boost::filesystem::path make_lock_file_path(const std::string& name);

  const std::string& module_name() const { return module_name_; }
  const std::string& resource_name() const { return resource_name_; }
  const boost::filesystem::path& resource_lock_file_path() const {
    return resource_lock_file_path_;
  }

  // Makes sure the directory and the file exist; an existing file is left
  // as it is (narrowed to 0600).  Throws std::runtime_error, or the file
  // system's error.
  void create() const;
  // Deletes the file; never throws; true also when no path is held.
  bool remove() const;

  // Opens the lock file for locking (as create() takes it, without making
  // it); throws std::runtime_error when it is missing or refused.
  quarvel::Fd open() const;

 protected:
  void swap(resource_lock_file_handler& other) noexcept;

  std::string module_name_;
  std::string resource_name_;
  boost::filesystem::path resource_lock_file_path_;
};

// The whole-file write lock on the lock file of one pair.  The file outlives
// the lock: the destructor deletes it only when no other process holds it.
// Movable, not copyable.
class resource_file_lock : public resource_lock_file_handler {
 public:
  resource_file_lock() = default;
  // Creates the directory and the file and opens it; throws what that
  // throws, leaving nothing open.
  resource_file_lock(std::string module, std::string resource);
  resource_file_lock(resource_file_lock&& other) noexcept;
  resource_file_lock& operator=(resource_file_lock&& other) noexcept;
  resource_file_lock(const resource_file_lock&) = delete;
  resource_file_lock& operator=(const resource_file_lock&) = delete;
  ~resource_file_lock();

  void swap(resource_file_lock& other) noexcept;
  // Takes the lock without waiting.  Returns false when another process
  // holds it.  A lock taken on a file that another process has meanwhile
  // deleted (or replaced) is dropped and the file at the path is opened and
  // tried again, a bounded number of times.
  bool try_lock();
  // As try_lock(), but waits for the lock.
  void lock();
  void unlock();
  // The process that holds the lock this one can't take: its pid, 0 when it
  // can't be seen from here, -1 when none does.
  pid_t holder() const { return file_lock_.holder(); }

 private:
  bool holds_file_at_path() const;
  void reopen();

  fcntl_file_lock file_lock_;
};

// Locks on many keys of one module held through one descriptor, so a list
// of thousands of resources does not need a descriptor for each of their
// identities: every (module, key) pair is one byte of the shared file
// "Quarvel_MOD_identities" in the lock directory, at an offset taken from
// the keyed hash of the pair, locked with a POSIX record write lock.  Like
// the lock files' locks it excludes other processes only, and goes when this
// object (its one descriptor) goes, when the process closes any other
// descriptor of the shared file, or when the process ends.  The shared file
// is never deleted: another process may hold locks in it at any moment, and
// one that opened it just before the deletion would lock a file that no
// longer has a name.  Movable, not copyable.
class shared_key_locks {
 public:
  shared_key_locks() = default;

  // Takes the lock of (module, key) without waiting; the shared file is made
  // and opened at the first call.  False when another process holds it (or,
  // with odds of one in 2^62, another pair whose hash agrees).  Throws
  // std::runtime_error (with the system's reason) when the file can't be
  // made or opened or the lock fails otherwise.
  bool try_lock(const std::string& module, const std::string& key);
  // The process that holds the lock of (module, key), as
  // fcntl_file_lock::holder() tells it; -1 also before the first try_lock.
  pid_t holder(const std::string& module, const std::string& key) const;

  // The byte of the shared file that stands for (module, key).
  static long long offset_of(const std::string& module, const std::string& key);
  // /opt/quarvel/var/quarvel-modules/Quarvel_MOD_identities
  static boost::filesystem::path file_path();

 private:
  // Opens the shared file (made when missing) as fd_; when `offsets_` holds
  // locks taken in a file that was replaced since, takes them again there.
  // False when one of them is held there by another process.
  bool open_file();
  bool lock_byte(long long offset);

  quarvel::Fd fd_;
  // The bytes this object holds.
  std::vector<long long> offsets_;
};

// The process that holds a lock on the lock file `name` of the lock folder,
// as an earlier version of the program held the lock file of a resource's
// identity: as fcntl_file_lock::holder() tells it, -1 also when there is no
// such file.  Opens the file only to ask, without taking a lock.  Must not
// be asked about a file this process locks with a record lock: closing the
// descriptor would release that lock.  Throws std::runtime_error when the
// file is refused or can't be asked.
pid_t lock_file_holder(const std::string& name);

// How a message names the holder of a lock: "process 1234", or "a process
// this one can't see" for holder 0.
std::string lock_holder_text(pid_t holder);

// Releases a held resource_file_lock at the end of a scope.  Movable by
// swapping, not copyable.
class resource_file_scoped_lock {
 public:
  resource_file_scoped_lock() = default;
  // Takes the lock, waiting for it.
  explicit resource_file_scoped_lock(resource_file_lock& lock);
  // Does not take the lock.
  resource_file_scoped_lock(resource_file_lock& lock,
                            boost::interprocess::defer_lock_type);
  // Tries once.
  resource_file_scoped_lock(resource_file_lock& lock,
                            boost::interprocess::try_to_lock_type);
  // Adopts a lock the caller already holds.
  resource_file_scoped_lock(resource_file_lock& lock,
                            boost::interprocess::accept_ownership_type);
  resource_file_scoped_lock(resource_file_scoped_lock&& other) noexcept;
  resource_file_scoped_lock& operator=(
      resource_file_scoped_lock&& other) noexcept;
  resource_file_scoped_lock(const resource_file_scoped_lock&) = delete;
  resource_file_scoped_lock& operator=(const resource_file_scoped_lock&) =
      delete;

  void swap(resource_file_scoped_lock& other) noexcept;
  bool owns() const { return scoped_lock_.owns(); }

 private:
  boost::interprocess::scoped_lock<resource_file_lock> scoped_lock_;
  resource_file_lock* lock_ = nullptr;
};

}  // namespace quarvel::module
