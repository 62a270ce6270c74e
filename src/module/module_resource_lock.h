// Inter-process lock files, one per (module program, resource) pair, named by
// a keyed hash of the pair and locked with a whole-file write lock.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/interprocess/sync/file_lock.hpp>

namespace quarvel::module {

// Names, creates and deletes the lock file of one pair.  Never deletes the
// file in its destructor.
class resource_lock_file_handler {
 public:
  resource_lock_file_handler() = default;
  // Sets the path from the pair and creates the directory and the empty file;
  // throws std::runtime_error when that fails.
  resource_lock_file_handler(std::string module, std::string resource);

  static std::string make_lock_file_name(const std::string& module,
                                         const std::string& resource);
  static boost::filesystem::path make_lock_files_dir_path();
  static boost::filesystem::path make_lock_file_path(const std::string& name);

  const std::string& module_name() const { return module_name_; }
  const std::string& resource_name() const { return resource_name_; }
  const boost::filesystem::path& resource_lock_file_path() const {
    return resource_lock_file_path_;
  }

  void create() const;
  // Deletes the file; never throws; true also when no path is held.
  bool remove() const;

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
  resource_file_lock(std::string module, std::string resource);
  resource_file_lock(resource_file_lock&& other) noexcept;
  resource_file_lock& operator=(resource_file_lock&& other) noexcept;
  resource_file_lock(const resource_file_lock&) = delete;
  resource_file_lock& operator=(const resource_file_lock&) = delete;
  ~resource_file_lock();

  void swap(resource_file_lock& other) noexcept;
  // Takes the lock without waiting.  Returns false when another process
  // holds it.
  bool try_lock();
  void unlock();

 private:
  friend class resource_file_scoped_lock;
  boost::interprocess::file_lock file_lock_;
};

}  // namespace quarvel::module
