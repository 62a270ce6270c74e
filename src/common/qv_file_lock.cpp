// The program's own lock on a saved file, and the copy an in-place save
// keeps, both in the root-only lock folder.
#include "common/qv_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <thread>

#include "common/qv_own_modes.h"
#include "common/qv_paths.h"
#include "common/qv_quoting.h"

namespace quarvel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kLockFileName[] = "saved-files.lock";
constexpr char kCopyHeader[] = "quarvel interrupted save 1";

std::string quoted(const std::string& text) {
  return quarvel_common::single_quoted(text);
}

bool run_as_root() { return ::geteuid() == 0; }

// Makes `path` and the folders above it that are missing (0755 above, the
// last one 0700); errors surface when the last one is opened.
void make_folders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    make_folder(path.substr(0, slash), 0755);
  }
  make_folder(path, 0700);
}

// The lock folder, held: root's own, never a link, 0700 (narrowed when
// found looser).  Not ok (errno set) when it can't be had.
Fd open_lock_folder() {
  const std::string& path = file_locks_folder();
  Fd folder(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.ok() && errno == ENOENT) {
    make_folders(path);
    folder.reset(
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  struct stat info {};
  if (!folder.ok() || ::fstat(folder.get(), &info) != 0) return Fd();
  if (info.st_uid != ::geteuid()) {
    errno = EPERM;
    return Fd();
  }
  if ((info.st_mode & 077) != 0 && ::fchmod(folder.get(), 0700) != 0) {
    return Fd();
  }
  return folder;
}

// A file of the lock folder, opened never through a link, held only when it
// is this process's user's own plain file with one name (narrowed to 0600).
Fd open_folder_file(int folder, const char* name, int flags) {
  Fd fd(::openat(folder, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                 0600));
  struct stat info {};
  if (!fd.ok() || ::fstat(fd.get(), &info) != 0) return Fd();
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      info.st_nlink != 1) {
    errno = EPERM;
    return Fd();
  }
  if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) return Fd();
  return fd;
}

// FNV-1a, 64 bits: spreads identities over the lock file and tells a copy's
// new content again.
std::uint64_t fnv1a(const void* data, std::size_t size,
                    std::uint64_t hash = 0xcbf29ce484222325ULL) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// The turnstile byte of a file's identity; the lock byte follows it.  Below
// 2^62, far from the largest offset a lock may reach.
off_t turnstile_of(dev_t device, ino_t inode) {
  const std::uint64_t id[2] = {static_cast<std::uint64_t>(device),
                               static_cast<std::uint64_t>(inode)};
  return static_cast<off_t>((fnv1a(id, sizeof id) >> 3) & ~std::uint64_t{1});
}

// One attempt at the open-file-description lock `type` of one byte.
int try_byte(int fd, short type, off_t at) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = at;
  request.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &request);
}

// Waits for `attempt` to succeed until `deadline`; false with errno set
// (EWOULDBLOCK when the time ran out).
template <typename Attempt>
bool wait_for(Attempt attempt, Clock::time_point deadline) {
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (attempt() == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES && errno != EWOULDBLOCK) {
      return false;
    }
    if (Clock::now() >= deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(8000));
  }
}

std::string copy_name(const struct stat& info) {
  std::ostringstream name;
  name << std::hex << static_cast<unsigned long long>(info.st_dev) << '-'
       << static_cast<unsigned long long>(info.st_ino) << ".saving";
  return name.str();
}

// When the file was made (0 where the file system does not say): with the
// device and inode it tells a file from a later one given the same inode.
std::string birth_of(int file) {
  struct statx info {};
  if (::statx(file, "", AT_EMPTY_PATH, STATX_BTIME, &info) != 0 ||
      (info.stx_mask & STATX_BTIME) == 0) {
    return "0.0";
  }
  return std::to_string(info.stx_btime.tv_sec) + "." +
         std::to_string(info.stx_btime.tv_nsec);
}

// What a copy holds: the identity and birth of the file it belongs to, the
// size and hash of the content the save was writing, and the old content.
struct CopyRecord {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  std::string birth;
  std::size_t next_size = 0;
  std::uint64_t next_hash = 0;
  std::string old;
};

std::string header_of(const struct stat& info, const std::string& birth,
                      const std::string& next) {
  std::ostringstream header;
  header << kCopyHeader << ' ' << static_cast<unsigned long long>(info.st_dev)
         << ' ' << static_cast<unsigned long long>(info.st_ino) << ' ' << birth
         << ' ' << next.size() << ' ' << fnv1a(next.data(), next.size())
         << '\n';
  return header.str();
}

bool parse_copy(const std::string& text, CopyRecord& record) {
  const std::size_t end = text.find('\n');
  if (end == std::string::npos ||
      text.compare(0, sizeof kCopyHeader - 1, kCopyHeader) != 0) {
    return false;
  }
  std::istringstream fields(
      text.substr(sizeof kCopyHeader - 1, end - (sizeof kCopyHeader - 1)));
  if (!(fields >> record.device >> record.inode >> record.birth >>
        record.next_size >> record.next_hash)) {
    return false;
  }
  record.old = text.substr(end + 1);
  return true;
}

}  // namespace

bool write_all_at(int fd, const std::string& data, off_t offset) {
  const char* at = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t done = ::pwrite(fd, at, left, offset);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += done;
    left -= static_cast<std::size_t>(done);
    offset += done;
  }
  return true;
}

bool read_all(int fd, std::string& out, std::size_t limit) {
  out.clear();
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    if (static_cast<std::size_t>(got) > limit - out.size()) {
      errno = EFBIG;
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
}

bool overwrite(int fd, const std::string& data, std::size_t old_size) {
  std::string padded = data;
  if (padded.size() < old_size) padded.append(old_size - padded.size(), '\n');
  return write_all_at(fd, padded, 0) && ::fsync(fd) == 0 &&
         ::ftruncate(fd, static_cast<off_t>(data.size())) == 0 &&
         ::fsync(fd) == 0;
}

std::string& file_locks_folder() {
  static std::string folder = QV_INSTALL_ROOT "/var/quarvel-file-locks";
  return folder;
}

bool lock_file(int file, FileLockMode mode, Clock::time_point deadline,
               const std::string& shown, FileLock& held, std::string& error) {
  const auto failed = [&](const std::string& why) {
    error = "Can't lock " + quoted(shown) + ": " + why;
    return false;
  };
  const auto timed_out = [&] {
    return errno == EWOULDBLOCK
               ? failed("another process held it for " +
                        std::to_string(kFileLockWaitSeconds) + " s")
               : failed(std::strerror(errno));
  };
  struct stat info {};
  if (::fstat(file, &info) != 0) return failed(std::strerror(errno));
  held = FileLock();
  const bool exclusive = mode == FileLockMode::exclusive;
  if (!run_as_root()) {
    // A lock of its own on the file: a description of the file's own, so
    // that it is this object's and no other descriptor's.
    const std::string self = "/proc/self/fd/" + std::to_string(file);
    Fd fd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.ok()) return failed(std::strerror(errno));
    const int operation = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    bool reopened = false;
    const auto attempt = [&] {
      if (::flock(fd.get(), operation) == 0) return 0;
      // Some file systems (NFS) lock exclusively only through a descriptor
      // open for writing.
      if (errno == EBADF && exclusive && !reopened) {
        reopened = true;
        fd.reset(
            ::open(self.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        errno = EAGAIN;
      }
      return -1;
    };
    if (!wait_for(attempt, deadline)) return timed_out();
    held.fd_ = std::move(fd);
    held.exclusive_ = exclusive;
    return true;
  }
  const Fd folder = open_lock_folder();
  if (!folder.ok()) {
    return failed("the lock folder " + quoted(file_locks_folder()) +
                  " can't be used: " + std::strerror(errno));
  }
  Fd fd = open_folder_file(folder.get(), kLockFileName, O_RDWR | O_CREAT);
  if (!fd.ok()) {
    return failed("the lock file in " + quoted(file_locks_folder()) +
                  " can't be used: " + std::strerror(errno));
  }
  const off_t turnstile = turnstile_of(info.st_dev, info.st_ino);
  // Everyone passes the turnstile one at a time, and a writer holds it while
  // it waits for the lock, so readers that come after it wait for it; a
  // reader holds it only for the moment it takes its shared lock.
  if (!wait_for([&] { return try_byte(fd.get(), F_WRLCK, turnstile); },
                deadline)) {
    return timed_out();
  }
  const short type = exclusive ? F_WRLCK : F_RDLCK;
  const bool locked = wait_for(
      [&] { return try_byte(fd.get(), type, turnstile + 1); }, deadline);
  const int failure = errno;
  try_byte(fd.get(), F_UNLCK, turnstile);
  if (!locked) {
    errno = failure;
    return timed_out();
  }
  held.fd_ = std::move(fd);
  held.exclusive_ = exclusive;
  return true;
}

bool SaveCopy::make(int file, const std::string& old, const std::string& next) {
  drop();
  struct stat info {};
  if (!run_as_root() || ::fstat(file, &info) != 0) {
    if (errno == 0) errno = EPERM;
    return false;
  }
  Fd folder = open_lock_folder();
  if (!folder.ok()) return false;
  const std::string name = copy_name(info);
  const std::string partial = name + ".part";
  // Under the file's exclusive lock nothing else writes these names: a
  // partial copy there is a killed save's.
  ::unlinkat(folder.get(), partial.c_str(), 0);
  Fd fd = open_folder_file(folder.get(), partial.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL);
  if (!fd.ok()) return false;
  const bool written =
      write_all_at(fd.get(), header_of(info, birth_of(file), next) + old, 0) &&
      ::fsync(fd.get()) == 0 && fd.close();
  if (!written ||
      ::renameat(folder.get(), partial.c_str(), folder.get(), name.c_str()) !=
          0 ||
      ::fsync(folder.get()) != 0) {
    const int failure = errno;
    ::unlinkat(folder.get(), partial.c_str(), 0);
    errno = failure;
    return false;
  }
  folder_ = std::move(folder);
  name_ = name;
  return true;
}

void SaveCopy::drop() {
  if (!folder_.ok()) return;
  ::unlinkat(folder_.get(), name_.c_str(), 0);
  ::fsync(folder_.get());
  folder_.reset();
  name_.clear();
}

std::string SaveCopy::path() const { return file_locks_folder() + "/" + name_; }

bool has_interrupted_save(const struct stat& info) {
  if (!run_as_root()) return false;
  const std::string path = file_locks_folder() + "/" + copy_name(info);
  struct stat copy {};
  return ::lstat(path.c_str(), &copy) == 0;
}

bool settle_interrupted_save(int file, const std::string& shown,
                             std::string& error) {
  struct stat info {};
  if (!run_as_root() || ::fstat(file, &info) != 0) return true;
  const Fd folder = open_lock_folder();
  if (!folder.ok()) return true;
  const std::string name = copy_name(info);
  ::unlinkat(folder.get(), (name + ".part").c_str(), 0);
  const Fd copy = open_folder_file(folder.get(), name.c_str(), O_RDONLY);
  if (!copy.ok()) return true;
  const std::string kept = file_locks_folder() + "/" + name;
  const auto drop = [&] {
    ::unlinkat(folder.get(), name.c_str(), 0);
    ::fsync(folder.get());
  };
  const auto cannot = [&](const std::string& why) {
    error = "Can't read " + quoted(shown) +
            ": a save of it was interrupted and its former content could not "
            "be put back (" +
            why + "); that content is kept in " + quoted(kept);
    return false;
  };
  std::string text;
  CopyRecord record;
  if (!read_all(copy.get(), text) || !parse_copy(text, record)) {
    return cannot("the copy can't be read");
  }
  // A copy of a file that is gone, whose inode a later file was given.
  if (record.device != static_cast<unsigned long long>(info.st_dev) ||
      record.inode != static_cast<unsigned long long>(info.st_ino) ||
      record.birth != birth_of(file)) {
    drop();
    return true;
  }
  std::string now;
  if (!read_all(file, now)) return cannot(std::strerror(errno));
  const bool whole_new = now.size() == record.next_size &&
                         fnv1a(now.data(), now.size()) == record.next_hash;
  if (now != record.old && !whole_new) {
    const std::string self = "/proc/self/fd/" + std::to_string(file);
    const Fd writable(::open(self.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!writable.ok() || !overwrite(writable.get(), record.old, now.size())) {
      return cannot(std::strerror(errno));
    }
  }
  drop();
  return true;
}

}  // namespace quarvel
