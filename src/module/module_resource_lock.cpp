// Inter-process lock files of (module program, resource) pairs.
#include "module/module_resource_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/qv_foreign_entry.h"
#include "common/qv_held_folder.h"
#include "common/qv_logger.h"
#include "common/qv_open_files.h"
#include "common/qv_own_modes.h"
#include "common/qv_quoting.h"
#include "module/module_resource_hash.h"
#include "module/qv_module_constants.h"

namespace quarvel::module {

namespace {

constexpr char kLockFilePrefix[] = "Quarvel_MOD_mutex_";
constexpr char kSharedLockFile[] = "Quarvel_MOD_identities";
// How often a lock is tried again after the file under it was replaced.
constexpr int kLockAttempts = 16;
// Only the run's user reaches the lock folder and its files; the folders
// above it are made as the install makes them.
constexpr mode_t kLockFolderMode = 0700;
constexpr mode_t kLockFileMode = 0600;
constexpr mode_t kFolderAboveMode = 0755;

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

// Makes the missing folders above the lock folder, outermost first.  True
// when each is there afterwards (another process may make one at the same
// moment); a failure of the making itself propagates as the file system's
// error.
bool make_folders_above(const boost::filesystem::path& folder) {
  boost::filesystem::path step;
  for (const boost::filesystem::path& part : folder.parent_path()) {
    step /= part;
    if (!quarvel::make_folder(step.string(), kFolderAboveMode))
      boost::filesystem::create_directory(step);  // throws the reason
  }
  return boost::filesystem::is_directory(folder.parent_path());
}

// The lock folder, held for one act on its files: opened without following
// a link at its name, taken only when the run's user owns it, narrowed to
// 0700.  With `make`, made when missing (Error and std::runtime_error when
// the folders above it can't be).  Without, a missing folder is returned
// not ok().  Anything else that stands against it is thrown naming it.
quarvel::HeldFolder lock_folder(bool make) {
  const boost::filesystem::path where(path::kLocksDirectory);
  std::string error;
  quarvel::HeldFolder folder = quarvel::HeldFolder::open(
      where.string(), quarvel::LinkAtFolder::refuse, error);
  if (folder.missing() && make) {
    if (!boost::filesystem::is_directory(where.parent_path()) &&
        !make_folders_above(where)) {
      QvLogStream(QvLogLvl::Error)
          << "lock file parent directories creation at " << as_path_value(where)
          << " fails!" << std::endl;
      throw std::runtime_error(
          "unable to prepare resources lock file parent directories");
    }
    if (::mkdir(where.c_str(), kLockFolderMode) != 0 && errno != EEXIST)
      throw std::runtime_error(system_error_text(
          ("cannot make the lock folder " + where.string()).c_str()));
    folder = quarvel::HeldFolder::open(where.string(),
                                       quarvel::LinkAtFolder::refuse, error);
  }
  if (folder.missing() && !make) return folder;
  if (!folder.ok())
    throw std::runtime_error("the lock folder " + where.string() + " " + error);
  const std::string problem = quarvel::keep_own(folder.fd(), kLockFolderMode);
  if (!problem.empty())
    throw std::runtime_error("the lock folder " + where.string() + " " +
                             problem);
  return folder;
}

// What another user could have left at the lock file `name` while the lock
// folder was open to others: a symbolic link, an entry of theirs, a second
// name of some other file.  Once the folder (`folder`, checked and
// narrowed) is the run's user's alone, it is removed, while it is still
// what was seen, so the lock file is made anew; a Warning names what stood
// there.  What can't be removed stays and is refused by the open.
void clear_foreign_entry(const quarvel::HeldFolder& folder,
                         const std::string& name) {
  quarvel::ForeignEntry found;
  if (!quarvel::remove_foreign_entry(folder, name, found)) return;
  QvLogStream(QvLogLvl::Warning)
      << "lock file " << as_path_value(folder.path() + "/" + name) << ": "
      << found.what << " of user " << found.owner
      << " stood at its name; it was removed and the lock file is made anew"
      << std::endl;
}

// One lock on a file as the kernel lists it (/proc/locks, or a "lock:"
// line of /proc/<pid>/fdinfo/<fd>).
struct LockSeen {
  std::string kind;   // "POSIX", "OFDLCK", "FLOCK", ...
  long long pid = 0;  // -1 for an open file description's lock, 0 when
                      // the process can't be seen from here
  unsigned major_number = 0, minor_number = 0;
  unsigned long long inode = 0;
};

// Reads one line of the kernel's list of locks ("1: POSIX  ADVISORY  WRITE
// 4711 fe:00:1234 0 EOF", a lock still waited for with "->" before its
// kind).  False when the line is none.
bool parse_lock_line(const std::string& line, LockSeen& lock) {
  std::istringstream fields(line);
  std::string number, mode, access, device;
  fields >> number >> lock.kind;
  if (lock.kind == "->") fields >> lock.kind;
  if (!(fields >> mode >> access >> lock.pid >> device)) return false;
  return std::sscanf(device.c_str(), "%x:%x:%llu", &lock.major_number,
                     &lock.minor_number, &lock.inode) == 3;
}

bool is_lock_on(const LockSeen& lock, const struct stat& file) {
  return lock.inode == file.st_ino && lock.major_number == major(file.st_dev) &&
         lock.minor_number == minor(file.st_dev);
}

// The locks on the file of status `file`.  False when the list can't be
// read: then nothing is known of them.
bool locks_on(const struct stat& file, std::vector<LockSeen>& found) {
  std::ifstream locks("/proc/locks");
  if (!locks) return false;
  std::string line;
  while (std::getline(locks, line)) {
    LockSeen lock;
    if (parse_lock_line(line, lock) && is_lock_on(lock, file))
      found.push_back(lock);
  }
  return !locks.bad();
}

// The owner of process `pid`; false when it can't be seen.
bool process_owner(long long pid, uid_t& uid) {
  struct stat process {};
  if (pid <= 0 ||
      ::stat(("/proc/" + std::to_string(pid)).c_str(), &process) != 0)
    return false;
  uid = process.st_uid;
  return true;
}

// True when `lock` may be a run's: every version of the program locks its
// files with record locks, so a record lock of a process of the run's user
// (or of one that can't be seen) is; an open file description's lock or a
// flock lock never is.
bool may_be_a_runs_lock(const LockSeen& lock) {
  uid_t uid = 0;
  return lock.kind == "POSIX" &&
         (!process_owner(lock.pid, uid) || uid == ::geteuid());
}

// The processes that hold an open file description's lock on the file of
// status `file`: the kernel lists such a lock without its process, only
// the descriptors that share it show it (/proc/<pid>/fdinfo).
std::vector<long long> ofd_lock_holders(const struct stat& file) {
  std::vector<long long> holders;
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return holders;
  while (const struct dirent* process = ::readdir(processes)) {
    const std::string pid = process->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fds = "/proc/" + pid + "/fd";
    DIR* open_files = ::opendir(fds.c_str());
    if (open_files == nullptr) continue;
    bool holds = false;
    while (const struct dirent* entry = ::readdir(open_files)) {
      struct stat target {};
      if (holds || entry->d_name[0] == '.' ||
          ::stat((fds + "/" + entry->d_name).c_str(), &target) != 0 ||
          target.st_dev != file.st_dev || target.st_ino != file.st_ino)
        continue;
      std::ifstream info("/proc/" + pid + "/fdinfo/" + entry->d_name);
      std::string line;
      while (std::getline(info, line)) {
        LockSeen lock;
        holds = holds || (line.compare(0, 5, "lock:") == 0 &&
                          parse_lock_line(line.substr(5), lock) &&
                          lock.kind == "OFDLCK" && is_lock_on(lock, file));
      }
    }
    ::closedir(open_files);
    if (holds) holders.push_back(std::stoll(pid));
  }
  ::closedir(processes);
  return holders;
}

// Who holds the locks `locks` of the file of status `file`, as far as this
// process can see it: "process 4711 of user 65534 (an open file lock), a
// process this one can't see (a flock lock)".
std::string lock_holders_text(const struct stat& file,
                              const std::vector<LockSeen>& locks) {
  std::string text;
  std::vector<long long> ofd_holders;
  bool ofd_asked = false;
  std::set<std::pair<long long, std::string>> named;
  for (const LockSeen& lock : locks) {
    std::vector<long long> pids = {lock.pid};
    if (lock.pid < 0) {
      if (!ofd_asked) ofd_holders = ofd_lock_holders(file);
      ofd_asked = true;
      pids = ofd_holders.empty() ? std::vector<long long>{0} : ofd_holders;
    }
    const std::string kind = lock.kind == "POSIX"    ? "a record lock"
                             : lock.kind == "OFDLCK" ? "an open file lock"
                             : lock.kind == "FLOCK"
                                 ? "a flock lock"
                                 : "a " + lock.kind + " lock";
    for (const long long pid : pids) {
      // The kernel lists a lock once per range (and once more for each
      // process waiting on it): a holder is named once per kind.
      if (!named.insert({pid, lock.kind}).second) continue;
      uid_t uid = 0;
      text += (text.empty() ? "" : ", ") +
              lock_holder_text(static_cast<pid_t>(pid)) +
              (process_owner(pid, uid) ? " of user " + std::to_string(uid)
                                       : std::string()) +
              " (" + kind + ")";
    }
  }
  return text;
}

// A process that holds a lock on the file open at `fd` although only the
// run's user may open it: it opened the file before the file was narrowed
// (or while its folder was open to others).  Found only when every lock on
// the file is a record lock held by a process that another user owns; such
// a lock is no run's and keeps every run from the file.
struct ForeignHolder {
  pid_t pid = 0;
  uid_t uid = 0;
};
bool held_only_by_other_users(int fd, ForeignHolder& found) {
  struct stat file {};
  std::vector<LockSeen> locks;
  if (::fstat(fd, &file) != 0 || !locks_on(file, locks)) return false;
  bool any = false;
  for (const LockSeen& lock : locks) {
    if (lock.kind == "FLOCK") continue;  // never meets a record lock
    // An open file description's lock names no process: nothing proves
    // whose it is.
    uid_t uid = 0;
    if (lock.kind != "POSIX" || !process_owner(lock.pid, uid) ||
        uid == ::geteuid())
      return false;
    found.pid = static_cast<pid_t>(lock.pid);
    found.uid = uid;
    any = true;
  }
  return any;
}

// A lock file that others could open (its mode lets them read or write it,
// as an earlier version made it) may be open in another user's process,
// which can lock it, with any kind of lock, whenever it likes, however the
// file's mode is narrowed later.  Such a file is dropped while it is still
// the one open at `fd` (status `st`), with a Warning naming who holds a
// lock on it, and the caller makes a new one only the run's user can open.
// It is kept as it is (not narrowed, so the next run still sees that it was
// open) while a run may hold a lock on it, or while its locks can't be
// listed: a busy resource is reported then as before.  True when it was
// dropped (or the name no longer leads to it).
bool drop_file_others_could_open(const quarvel::HeldFolder& folder,
                                 const std::string& name,
                                 const struct stat& st) {
  if ((st.st_mode & 0066) == 0) return false;
  std::vector<LockSeen> locks;
  if (!locks_on(st, locks)) return false;
  for (const LockSeen& lock : locks)
    if (may_be_a_runs_lock(lock)) return false;
  const std::string shown = folder.path() + "/" + name;
  struct stat now {};
  if (::fstatat(folder.fd(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    return true;
  if (::unlinkat(folder.fd(), name.c_str(), 0) != 0)
    throw std::runtime_error(system_error_text(
        ("cannot replace lock file " + shown + ", which others could open")
            .c_str()));
  const std::string holders = lock_holders_text(st, locks);
  QvLogStream(QvLogLvl::Warning)
      << "lock file " << as_path_value(shown)
      << " could be opened by other users (owner uid " << st.st_uid << ", mode "
      << quarvel::mode_text(st.st_mode & 07777) << ")"
      << (holders.empty() ? std::string() : " and was locked by " + holders)
      << ": a new lock file replaces it" << std::endl;
  return true;
}

// The lock file `name` of the held lock folder, opened for reading and
// writing without following a link (and without blocking, so a FIFO there
// is refused at once), after what another user left at its name went
// (clear_foreign_entry); with `make`, made 0600 when missing, also after a
// file others could open was dropped (drop_file_others_could_open).  Taken
// only when it is a regular file with one name that the run's user owns,
// narrowed to 0600 unless kept as it is for a run's lock.  Not ok() with
// errno ENOENT when it is missing and not to be made (or dropped without
// `make`); anything else that stands against it is thrown naming it,
// except that with `open_error` an open that fails for another reason than
// a link is returned not ok() with its errno there.
quarvel::Fd open_lock_file(const quarvel::HeldFolder& folder,
                           const std::string& name, bool make,
                           int* open_error = nullptr) {
  const std::string shown = folder.path() + "/" + name;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    clear_foreign_entry(folder, name);
    quarvel::Fd fd(::openat(
        folder.fd(), name.c_str(),
        O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (make ? O_CREAT : 0),
        kLockFileMode));
    if (!fd.ok()) {
      const int error = errno;
      if (error == ENOENT && !make) return fd;
      if (error == ELOOP)
        throw std::runtime_error("the lock file " + shown +
                                 " is a symbolic link");
      if (open_error != nullptr) {
        *open_error = error;
        return fd;
      }
      errno = error;
      throw std::runtime_error(
          system_error_text(("cannot open lock file " + shown).c_str()));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      throw std::runtime_error(
          system_error_text(("cannot see lock file " + shown).c_str()));
    if (!S_ISREG(st.st_mode))
      throw std::runtime_error("the lock file " + shown +
                               " is not a regular file");
    if (st.st_nlink != 1)
      throw std::runtime_error("the lock file " + shown + " has " +
                               std::to_string(st.st_nlink) + " hard links");
    if (st.st_uid == ::geteuid() && (st.st_mode & 0066) != 0) {
      if (!drop_file_others_could_open(folder, name, st)) return fd;
      if (!make) {
        errno = ENOENT;
        return quarvel::Fd();
      }
      continue;
    }
    const std::string problem = quarvel::keep_own(fd.get(), kLockFileMode);
    if (!problem.empty())
      throw std::runtime_error("the lock file " + shown + " " + problem);
    return fd;
  }
  throw std::runtime_error("the lock file " + shown + " keeps being replaced");
}

// True while the file open at `fd` is the file `name` of the lock folder
// (same device and inode) and still has a name.
bool is_named(int fd, const std::string& name) {
  struct stat open_file {};
  struct stat named_file {};
  if (fd < 0 || ::fstat(fd, &open_file) != 0 || open_file.st_nlink == 0)
    return false;
  const quarvel::HeldFolder folder = lock_folder(false);
  return folder.ok() &&
         ::fstatat(folder.fd(), name.c_str(), &named_file,
                   AT_SYMLINK_NOFOLLOW) == 0 &&
         open_file.st_dev == named_file.st_dev &&
         open_file.st_ino == named_file.st_ino;
}

// Deletes the lock file `name` while it is still the file open at `fd`, so
// that the runs go on in a new file only the run's user can reach; the
// holder keeps a file without a name.
void drop_file_held_by_other_user(int fd, const std::string& name,
                                  const ForeignHolder& holder) {
  const quarvel::HeldFolder folder = lock_folder(false);
  if (!folder.ok() || !is_named(fd, name)) return;
  if (::unlinkat(folder.fd(), name.c_str(), 0) != 0) return;
  QvLogStream(QvLogLvl::Warning)
      << "lock file " << as_path_value(folder.path() + "/" + name)
      << " was locked by " << lock_holder_text(holder.pid) << " of user "
      << holder.uid
      << ", though only the run's user may open it: a new lock file replaces "
         "it"
      << std::endl;
}

}  // namespace

std::string lock_holder_text(pid_t holder) {
  return holder > 0 ? "process " + std::to_string(holder)
                    : std::string("a process this one can't see");
}

// ---- fcntl_file_lock -------------------------------------------------------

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
// A lock request of `type` on `length` bytes from `start` (0: to the end).
struct flock lock_range(short type, long long start, long long length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return lock;
}
struct flock whole_file(short type) {
  return lock_range(type, 0, 0);
}
// Takes the lock `request` on `fd` without waiting.  False when another
// process holds a lock in its way; throws std::runtime_error on any other
// failure.
bool try_record_lock(int fd, struct flock request) {
  if (::fcntl(fd, F_SETLK, &request) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  throw std::runtime_error(system_error_text("try_lock"));
}
// The process holding a lock that keeps `request` from being taken on `fd`:
// its pid, 0 when it can't be seen from here, -1 when none does (or `fd` is
// not open, or the question fails).
pid_t record_lock_holder(int fd, struct flock request) {
  if (fd < 0 || ::fcntl(fd, F_GETLK, &request) != 0 ||
      request.l_type == F_UNLCK)
    return -1;
  return request.l_pid;
}
}  // namespace

void fcntl_file_lock::lock() {
  struct flock request = whole_file(F_WRLCK);
  while (::fcntl(fd_, F_SETLKW, &request) != 0) {
    if (errno != EINTR) throw std::runtime_error(system_error_text("lock"));
  }
}

bool fcntl_file_lock::try_lock() {
  return try_record_lock(fd_, whole_file(F_WRLCK));
}

void fcntl_file_lock::unlock() {
  struct flock request = whole_file(F_UNLCK);
  if (fd_ >= 0) ::fcntl(fd_, F_SETLK, &request);
}

pid_t fcntl_file_lock::holder() const {
  return record_lock_holder(fd_, whole_file(F_WRLCK));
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
  const quarvel::HeldFolder folder = lock_folder(true);
  // No truncation: a file that another process created meanwhile keeps its
  // locks undisturbed.
  int error = 0;
  if (open_lock_file(folder, resource_lock_file_path_.filename().string(), true,
                     &error)
          .ok())
    return;
  // Without a descriptor left the file may well be creatable: the cause is
  // named, not taken for a missing right to write there.
  const bool no_descriptor = quarvel::is_too_many_open_files(error);
  QvLogStream(QvLogLvl::Error)
      << "lock file " << as_path_value(resource_lock_file_path_)
      << " for module " << quarvel::as_quoted(module_name_) << " with resource "
      << quarvel::as_quoted(resource_name_)
      << (no_descriptor
              ? " can't be opened: " + quarvel::too_many_open_files_text(error)
              : " creation fails! (" + std::string(std::strerror(error)) + ")")
      << std::endl;
  throw std::runtime_error(no_descriptor ? "too many open files"
                                         : "unable to create lock file");
}

quarvel::Fd resource_lock_file_handler::open() const {
  const quarvel::HeldFolder folder = lock_folder(false);
  const std::string name = resource_lock_file_path_.filename().string();
  quarvel::Fd fd;
  if (folder.ok()) fd = open_lock_file(folder, name, false);
  if (!fd.ok())
    throw std::runtime_error("cannot open lock file " +
                             resource_lock_file_path_.string() +
                             ": it is gone");
  return fd;
}

bool resource_lock_file_handler::remove() const {
  if (resource_lock_file_path_.empty()) return true;
  boost::system::error_code error;
  try {
    const quarvel::HeldFolder folder = lock_folder(false);
    if (folder.ok() &&
        ::unlinkat(folder.fd(),
                   resource_lock_file_path_.filename().string().c_str(),
                   0) == 0)
      return true;
    error.assign(folder.ok() ? errno : ENOENT,
                 boost::system::system_category());
  } catch (const std::exception&) {
    error.assign(EPERM, boost::system::system_category());
  }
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
      file_lock_(open()) {}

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
  return is_named(file_lock_.fd(),
                  resource_lock_file_path_.filename().string());
}

void resource_file_lock::reopen() {
  file_lock_ = fcntl_file_lock();
  create();
  file_lock_ = fcntl_file_lock(open());
}

// A process that ends its run deletes the file while holding the lock; one
// that opened the file just before that would otherwise lock a file without
// a name while a third process locks the new file of the same name.
//
// A lock that only another user's process holds is no run's: the file it
// holds is dropped and the lock taken in a new one.
bool resource_file_lock::try_lock() {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (!file_lock_.try_lock()) {
      ForeignHolder foreign;
      if (!held_only_by_other_users(file_lock_.fd(), foreign)) return false;
      drop_file_held_by_other_user(file_lock_.fd(),
                                   resource_lock_file_path_.filename().string(),
                                   foreign);
      reopen();
      continue;
    }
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

bool shared_key_locks::lock_byte(long long offset) {
  return try_record_lock(fd_.get(), lock_range(F_WRLCK, offset, 1));
}

bool shared_key_locks::open_file() {
  quarvel::Fd held = std::move(fd_);
  fd_.reset(open_lock_file(lock_folder(true), kSharedLockFile, true).release());
  for (const long long offset : offsets_) {
    if (!lock_byte(offset)) {
      // The locks stay where they were taken.
      fd_ = std::move(held);
      return false;
    }
  }
  return true;
}

// The shared file is never deleted by a run, but one that only another
// user's processes lock is dropped (no run's lock is in it then), and a run
// that opened it just before finds its lock in a file without a name: the
// locks it holds are taken again in the file that has the name now.
bool shared_key_locks::try_lock(const std::string& module,
                                const std::string& key) {
  const long long offset = offset_of(module, key);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if ((!fd_.ok() || !is_named(fd_.get(), kSharedLockFile)) && !open_file())
      return false;
    if (!lock_byte(offset)) {
      ForeignHolder foreign;
      if (!held_only_by_other_users(fd_.get(), foreign)) return false;
      drop_file_held_by_other_user(fd_.get(), kSharedLockFile, foreign);
      continue;
    }
    if (is_named(fd_.get(), kSharedLockFile)) {
      offsets_.push_back(offset);
      return true;
    }
    struct flock request = lock_range(F_UNLCK, offset, 1);
    ::fcntl(fd_.get(), F_SETLK, &request);
  }
  return false;
}

pid_t shared_key_locks::holder(const std::string& module,
                               const std::string& key) const {
  return record_lock_holder(fd_.get(),
                            lock_range(F_WRLCK, offset_of(module, key), 1));
}

pid_t lock_file_holder(const std::string& name) {
  const quarvel::HeldFolder folder = lock_folder(false);
  if (!folder.ok()) return -1;
  const quarvel::Fd fd = open_lock_file(folder, name, false);
  if (!fd.ok()) return -1;
  struct flock request = whole_file(F_WRLCK);
  if (::fcntl(fd.get(), F_GETLK, &request) != 0)
    throw std::runtime_error(system_error_text("lock query"));
  if (request.l_type == F_UNLCK) return -1;
  // Only another user's processes lock it: no run of any version does.
  ForeignHolder foreign;
  if (held_only_by_other_users(fd.get(), foreign)) return -1;
  return request.l_pid;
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
