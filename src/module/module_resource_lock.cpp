// Inter-process lock files of (module program, resource) pairs.
#include "module/module_resource_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "common/qv_logger.h"
#include "common/qv_open_files.h"
#include "common/qv_quoting.h"
#include "module/module_resource_hash.h"
#include "module/qv_module_constants.h"

namespace quarvel::module {

namespace {

constexpr char kLockFilePrefix[] = "Quarvel_MOD_mutex_";
constexpr char kSharedLockFile[] = "Quarvel_MOD_identities";
// How often a lock is tried again after the file under it was replaced.
constexpr int kLockAttempts = 16;

std::string system_error_text(const char* what) {
  const int error = errno;
  return std::string(what) + ": " +
         (quarvel::is_too_many_open_files(error)
              ? quarvel::too_many_open_files_text(error)
              : std::string(std::strerror(error)));
}

// A path as a log record writes a boost path value.
std::string as_path_value(const boost::filesystem::path& path) {
  std::ostringstream out;
  out << path;
  return out.str();
}

}  // namespace

// ---- fcntl_file_lock -------------------------------------------------------

fcntl_file_lock::fcntl_file_lock(const boost::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0)
    throw std::runtime_error(
        system_error_text(("cannot open lock file " + path.string()).c_str()));
}

fcntl_file_lock::fcntl_file_lock(fcntl_file_lock&& other) noexcept {
  swap(other);
}

fcntl_file_lock& fcntl_file_lock::operator=(fcntl_file_lock&& other) noexcept {
  fcntl_file_lock moved(std::move(other));
  swap(moved);
  return *this;
}

fcntl_file_lock::~fcntl_file_lock() {
  if (fd_ >= 0) ::close(fd_);
}

void fcntl_file_lock::swap(fcntl_file_lock& other) noexcept {
  std::swap(fd_, other.fd_);
}

namespace {
struct flock whole_file(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}
}  // namespace

void fcntl_file_lock::lock() {
  struct flock request = whole_file(F_WRLCK);
  while (::fcntl(fd_, F_SETLKW, &request) != 0) {
    if (errno != EINTR) throw std::runtime_error(system_error_text("lock"));
  }
}

bool fcntl_file_lock::try_lock() {
  struct flock request = whole_file(F_WRLCK);
  if (::fcntl(fd_, F_SETLK, &request) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  throw std::runtime_error(system_error_text("try_lock"));
}

void fcntl_file_lock::unlock() {
  struct flock request = whole_file(F_UNLCK);
  if (fd_ >= 0) ::fcntl(fd_, F_SETLK, &request);
}

bool fcntl_file_lock::is_file_at(const boost::filesystem::path& path) const {
  struct stat open_file {};
  struct stat named_file {};
  if (fd_ < 0 || ::fstat(fd_, &open_file) != 0) return false;
  if (open_file.st_nlink == 0) return false;
  if (::stat(path.c_str(), &named_file) != 0) return false;
  return open_file.st_dev == named_file.st_dev &&
         open_file.st_ino == named_file.st_ino;
}

// ---- resource_lock_file_handler ---------------------------------------------

resource_lock_file_handler::resource_lock_file_handler(std::string module,
                                                       std::string resource)
    : module_name_(std::move(module)), resource_name_(std::move(resource)) {
  resource_lock_file_path_ =
      make_lock_file_path(make_lock_file_name(module_name_, resource_name_));
  create();
}

std::string resource_lock_file_handler::make_lock_file_name(
    const std::string& module, const std::string& resource) {
  const std::string digits = quarvel::hash::to_string(
      quarvel::hash::sha::make_hash<quarvel::hash::digest256>(module +
                                                              resource));
  QvLogStream(QvLogLvl::Debug)
      << "module " << quarvel::as_quoted(module) << " resource "
      << quarvel::as_quoted(resource) << " hash string is " << digits << "."
      << " will be truncated to " << quarvel::hash::hash_substr_length
      << " characters at begin." << std::endl;
  return kLockFilePrefix + digits.substr(0, quarvel::hash::hash_substr_length);
}

boost::filesystem::path resource_lock_file_handler::make_lock_files_dir_path() {
  return boost::filesystem::path(path::kLocksDirectory);
}

boost::filesystem::path resource_lock_file_handler::make_lock_file_path(
    const std::string& name) {
  return make_lock_files_dir_path() / name;
}

void resource_lock_file_handler::create() const {
  if (boost::filesystem::exists(resource_lock_file_path_)) return;
  const boost::filesystem::path directory =
      resource_lock_file_path_.parent_path();
  if (!boost::filesystem::exists(directory)) {
    // Another module process may create the directory at the same moment;
    // what counts is that it is there afterwards.
    boost::filesystem::create_directories(directory);
    if (!boost::filesystem::is_directory(directory)) {
      QvLogStream(QvLogLvl::Error)
          << "lock file parent directories creation at "
          << as_path_value(directory) << " fails!" << std::endl;
      throw std::runtime_error(
          "unable to prepare resources lock file parent directories");
    }
  }
  // No truncation: a file that another process created meanwhile keeps its
  // locks undisturbed.
  const int fd = ::open(resource_lock_file_path_.c_str(),
                        O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Without a descriptor left the file may well be creatable: the cause
    // is named, not taken for a missing right to write there.
    const int error = errno;
    const bool no_descriptor = quarvel::is_too_many_open_files(error);
    QvLogStream(QvLogLvl::Error)
        << "lock file " << as_path_value(resource_lock_file_path_)
        << " for module " << quarvel::as_quoted(module_name_)
        << " with resource " << quarvel::as_quoted(resource_name_)
        << (no_descriptor ? " can't be opened: " +
                                quarvel::too_many_open_files_text(error)
                          : " creation fails! (" +
                                std::string(std::strerror(error)) + ")")
        << std::endl;
    throw std::runtime_error(no_descriptor ? "too many open files"
                                           : "unable to create lock file");
  }
  ::close(fd);
}

bool resource_lock_file_handler::remove() const {
  if (resource_lock_file_path_.empty()) return true;
  boost::system::error_code error;
  if (boost::filesystem::remove(resource_lock_file_path_, error)) return true;
  QvLogStream(QvLogLvl::Error)
      << "unable to remove lock file "
      << as_path_value(resource_lock_file_path_) << " for module "
      << quarvel::as_quoted(module_name_) << " with resource "
      << quarvel::as_quoted(resource_name_) << " (" << error.category().name()
      << ':' << error.value() << ")!" << std::endl;
  return false;
}

void resource_lock_file_handler::swap(
    resource_lock_file_handler& other) noexcept {
  module_name_.swap(other.module_name_);
  resource_name_.swap(other.resource_name_);
  resource_lock_file_path_.swap(other.resource_lock_file_path_);
}

// ---- resource_file_lock -----------------------------------------------------

resource_file_lock::resource_file_lock(std::string module, std::string resource)
    : resource_lock_file_handler(std::move(module), std::move(resource)),
      file_lock_(resource_lock_file_path_) {}

resource_file_lock::resource_file_lock(resource_file_lock&& other) noexcept {
  swap(other);
}

resource_file_lock& resource_file_lock::operator=(
    resource_file_lock&& other) noexcept {
  resource_file_lock moved(std::move(other));
  swap(moved);
  return *this;
}

void resource_file_lock::swap(resource_file_lock& other) noexcept {
  resource_lock_file_handler::swap(other);
  file_lock_.swap(other.file_lock_);
}

bool resource_file_lock::holds_file_at_path() const {
  return file_lock_.is_file_at(resource_lock_file_path_);
}

void resource_file_lock::reopen() {
  file_lock_ = fcntl_file_lock();
  create();
  file_lock_ = fcntl_file_lock(resource_lock_file_path_);
}

// A process that ends its run deletes the file while holding the lock; one
// that opened the file just before that would otherwise lock a file without
// a name while a third process locks the new file of the same name.
bool resource_file_lock::try_lock() {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (!file_lock_.try_lock()) return false;
    if (holds_file_at_path()) return true;
    file_lock_.unlock();
    reopen();
  }
  return false;
}

void resource_file_lock::lock() {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    file_lock_.lock();
    if (holds_file_at_path()) return;
    file_lock_.unlock();
    reopen();
  }
  throw std::runtime_error("the lock file keeps being replaced");
}

void resource_file_lock::unlock() { file_lock_.unlock(); }

resource_file_lock::~resource_file_lock() {
  try {
    if (!module_name_.empty() && !resource_name_.empty() &&
        !resource_lock_file_path_.empty() && file_lock_.is_open() &&
        try_lock()) {
      QvLogStream(QvLogLvl::Debug)
          << "resource_file_lock dtor:"
          << " module " << quarvel::as_quoted(module_name_) << ", resource "
          << quarvel::as_quoted(resource_name_) << ", file lock path "
          << as_path_value(resource_lock_file_path_) << " -> try remove..."
          << std::endl;
      remove();
      unlock();
    }
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error)
        << "file lock releasing fails (" << e.what() << ")!" << std::endl;
  }
}

// ---- shared_key_locks -------------------------------------------------------

boost::filesystem::path shared_key_locks::file_path() {
  return resource_lock_file_handler::make_lock_file_path(kSharedLockFile);
}

long long shared_key_locks::offset_of(const std::string& module,
                                      const std::string& key) {
  const quarvel::hash::digest256 digest =
      quarvel::hash::sha::make_hash<quarvel::hash::digest256>(module + key);
  unsigned long long offset = 0;
  for (int i = 0; i < 8; ++i) offset = (offset << 8) | digest[i];
  // Below 2^62: the byte and the lock's end stay far from the largest
  // offset a lock may reach.
  return static_cast<long long>(offset >> 2);
}

bool shared_key_locks::try_lock(const std::string& module,
                                const std::string& key) {
  if (!fd_.ok()) {
    const boost::filesystem::path path = file_path();
    boost::filesystem::create_directories(path.parent_path());
    fd_.reset(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd_.ok())
      throw std::runtime_error(system_error_text(
          ("cannot open lock file " + path.string()).c_str()));
  }
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = offset_of(module, key);
  request.l_len = 1;
  if (::fcntl(fd_.get(), F_SETLK, &request) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  throw std::runtime_error(system_error_text("try_lock"));
}

bool locked_by_another_process(const boost::filesystem::path& path) {
  const quarvel::Fd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.ok()) {
    if (errno == ENOENT) return false;
    throw std::runtime_error(
        system_error_text(("cannot open lock file " + path.string()).c_str()));
  }
  struct flock request = whole_file(F_WRLCK);
  if (::fcntl(fd.get(), F_GETLK, &request) != 0)
    throw std::runtime_error(system_error_text("lock query"));
  return request.l_type != F_UNLCK;
}

// ---- resource_file_scoped_lock ---------------------------------------------

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock)
    : scoped_lock_(lock), lock_(&lock) {}

resource_file_scoped_lock::resource_file_scoped_lock(
    resource_file_lock& lock, boost::interprocess::defer_lock_type tag)
    : scoped_lock_(lock, tag), lock_(&lock) {}

resource_file_scoped_lock::resource_file_scoped_lock(
    resource_file_lock& lock, boost::interprocess::try_to_lock_type tag)
    : scoped_lock_(lock, tag), lock_(&lock) {}

resource_file_scoped_lock::resource_file_scoped_lock(
    resource_file_lock& lock, boost::interprocess::accept_ownership_type tag)
    : scoped_lock_(lock, tag), lock_(&lock) {}

resource_file_scoped_lock::resource_file_scoped_lock(
    resource_file_scoped_lock&& other) noexcept {
  swap(other);
}

resource_file_scoped_lock& resource_file_scoped_lock::operator=(
    resource_file_scoped_lock&& other) noexcept {
  resource_file_scoped_lock moved(std::move(other));
  swap(moved);
  return *this;
}

void resource_file_scoped_lock::swap(
    resource_file_scoped_lock& other) noexcept {
  scoped_lock_.swap(other.scoped_lock_);
  std::swap(lock_, other.lock_);
}

}  // namespace quarvel::module
