// The program's own lock on a saved file, and the copy an in-place save
// keeps, both in the root-only lock folder.
#include "common/qv_file_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/qv_foreign_entry.h"
#include "common/qv_held_folder.h"
#include "common/qv_logger.h"
#include "common/qv_own_modes.h"
#include "common/qv_paths.h"
#include "common/qv_quoting.h"

namespace quarvel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kLockFileName[] = "saved-files.lock";
// The first line of a copy: this text, then the file's identity and the
// sizes and hash of what follows.  Copies of the first form hold the old
// content alone.
constexpr char kCopyHeader[] = "quarvel interrupted save 2";
constexpr char kFirstCopyHeader[] = "quarvel interrupted save 1";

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

// Writes the copy `text` under `final_name` in `where` (the lock folder, or
// the folder of the file), synced: under a name of its own first and renamed
// into place once synced, so that the copy's name never holds half a copy
// and a copy there is replaced whole.  Under the file's exclusive lock
// nothing else writes these names: a partial copy there is a killed one's.
// False (errno set) on failure, nothing partial left.
bool write_copy(int where, const std::string& final_name, bool in_lock_folder,
                const std::string& text) {
  const std::string partial = final_name + ".part";
  ::unlinkat(where, partial.c_str(), 0);
  Fd fd =
      in_lock_folder
          ? open_folder_file(where, partial.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL)
          : Fd(::openat(where, partial.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600));
  if (!fd.ok()) return false;
  const bool written = write_all_at(fd.get(), text, 0) &&
                       ::fchmod(fd.get(), 0600) == 0 &&
                       ::fsync(fd.get()) == 0 && fd.close();
  if (!written ||
      ::renameat(where, partial.c_str(), where, final_name.c_str()) != 0 ||
      // A folder held only as a place (O_PATH) can't be synced itself.
      (::fsync(where) != 0 && errno != EBADF)) {
    const int failure = errno;
    ::unlinkat(where, partial.c_str(), 0);
    errno = failure;
    return false;
  }
  return true;
}

// The lock file of the held lock folder `folder` (root's alone by now),
// opened for reading and writing, made 0600 when missing.  What another
// user could have left at its name while the folder was open to others (a
// link, a file or folder of theirs, a second name of another file) is
// removed first, and so is a lock file that others may open (of an earlier
// install): a process of theirs that opened it then could hold its bytes
// for good.  Either is made anew, with a Warning naming what stood there
// and its owner.  A lock file found open to others is never used, so no
// process of this program locks in a file that is replaced.  Not ok (errno
// set) when it can't be had.
Fd open_lock_file(int folder) {
  const std::string shown = file_locks_folder() + "/" + kLockFileName;
  // The folder as a held folder of its path, while that path still leads to
  // the one the caller holds.
  std::string unheld;
  const HeldFolder held =
      HeldFolder::open(file_locks_folder(), LinkAtFolder::refuse, unheld);
  struct stat holding {};
  struct stat seen {};
  const bool same_folder = held.ok() && ::fstat(folder, &holding) == 0 &&
                           ::fstat(held.fd(), &seen) == 0 &&
                           holding.st_dev == seen.st_dev &&
                           holding.st_ino == seen.st_ino;
  for (int attempt = 0; attempt < 8; ++attempt) {
    ForeignEntry found;
    struct stat there {};
    if (same_folder && remove_foreign_entry(held, kLockFileName, found)) {
      QvLogStream(QvLogLvl::Warning)
          << "the lock file " << quoted(shown) << ": " << found.what
          << " of user " << found.owner
          << " stood at its name; it was removed and the lock file is made "
             "anew"
          << std::endl;
    } else if (::fstatat(folder, kLockFileName, &there, AT_SYMLINK_NOFOLLOW) ==
                   0 &&
               S_ISREG(there.st_mode) && (there.st_mode & 077) != 0) {
      struct stat now {};
      if (::fstatat(folder, kLockFileName, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
          now.st_dev == there.st_dev && now.st_ino == there.st_ino &&
          ::unlinkat(folder, kLockFileName, 0) == 0) {
        QvLogStream(QvLogLvl::Warning)
            << "the lock file " << quoted(shown) << " of user " << there.st_uid
            << " was open to other users (mode 0" << std::oct
            << (there.st_mode & 07777) << std::dec
            << "), who may hold it; a new lock file replaces it" << std::endl;
      }
    }
    Fd fd(::openat(folder, kLockFileName,
                   O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                   0600));
    struct stat info {};
    if (!fd.ok() || ::fstat(fd.get(), &info) != 0) {
      if (errno == ELOOP) errno = EPERM;
      return Fd();
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        info.st_nlink != 1) {
      errno = EPERM;
      return Fd();
    }
    // Made open to others between the look and the open: looked at again.
    if ((info.st_mode & 077) == 0) return fd;
  }
  errno = EPERM;
  return Fd();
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

// The waiting writers' byte of a file whose turnstile is at `turnstile`:
// above every turnstile and lock byte, which stay below 2^61, so that no
// other file's bytes meet it, and still far from the largest offset.
off_t waiting_writers_of(off_t turnstile) {
  return turnstile + (off_t{1} << 61);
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

// The byte of a saved file itself that an editor waiting for its flock
// holds (shared among the waiting editors): far past any file's end.
constexpr off_t kEditorWaitsByte = off_t{1} << 62;

// Whether an editor waits for the flock of the file open at `fd`: a lock of
// exactly that byte is held.  A lock another program holds over more of the
// file is none.
bool editor_waits(int fd) {
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = kEditorWaitsByte;
  request.l_len = 1;
  return ::fcntl(fd, F_OFD_GETLK, &request) == 0 && request.l_type != F_UNLCK &&
         request.l_start == kEditorWaitsByte && request.l_len == 1;
}

// Whether a writer waits for the lock whose waiting writers' byte is `at`:
// 1 when one holds that byte, 0 when none does, -1 (errno set) when that
// can't be told.
int writer_waits(int fd, off_t at) {
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = at;
  request.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &request) != 0) return -1;
  return request.l_type == F_UNLCK ? 0 : 1;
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

std::string identity_text(const struct stat& info) {
  std::ostringstream name;
  name << std::hex << static_cast<unsigned long long>(info.st_dev) << '-'
       << static_cast<unsigned long long>(info.st_ino);
  return name.str();
}

std::string copy_name(const struct stat& info) {
  return identity_text(info) + ".saving";
}

constexpr char kNoBirth[] = "0.0";
constexpr char kNoGeneration[] = "-";
constexpr char kNoHandle[] = "-";

// When the file was made (kNoBirth where the file system does not say):
// with the device and inode it tells a file from a later one given the same
// inode.
std::string birth_of(int file) {
  struct statx info {};
  if (::statx(file, "", AT_EMPTY_PATH, STATX_BTIME, &info) != 0 ||
      (info.stx_mask & STATX_BTIME) == 0) {
    return kNoBirth;
  }
  return std::to_string(info.stx_btime.tv_sec) + "." +
         std::to_string(info.stx_btime.tv_nsec);
}

// The inode's generation (kNoGeneration where the file system keeps none):
// ext2, ext3 and ext4 give a reused inode another one, also where they keep
// no birth time.
std::string generation_of(int file) {
  int generation = 0;
  if (::ioctl(file, FS_IOC_GETVERSION, &generation) != 0) return kNoGeneration;
  return std::to_string(static_cast<unsigned int>(generation));
}

// What a copy holds: the identity, birth and generation of the file it
// belongs to, the old content and the content the save was writing (its
// size and hash alone in a copy of the first form).
struct CopyRecord {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  std::string birth;
  std::string generation = kNoGeneration;
  std::size_t next_size = 0;
  std::uint64_t next_hash = 0;
  std::string old;
  std::string next;
  bool holds_next = false;
  std::string handle = kNoHandle;
  // Set once a reader began to put the old content back: what the file held
  // then (the save's torn write), so that a putting-back cut anywhere is
  // known as its own and finished.
  bool putting_back = false;
  std::string torn;
};

// The file's handle on its file system, as "<mount id>:<type>:<hex>"
// (kNoHandle where the file system gives none): it leads back to the file
// while the file lives, and to nothing once it is gone, so that a copy whose
// file is gone is known without a name of the file.
std::string handle_of(int file) {
  constexpr unsigned int kRoom = 128;
  alignas(struct file_handle) unsigned char
      buffer[sizeof(struct file_handle) + kRoom] = {};
  auto* handle = reinterpret_cast<struct file_handle*>(buffer);
  handle->handle_bytes = kRoom;
  int mount_id = 0;
  if (::name_to_handle_at(file, "", handle, &mount_id, AT_EMPTY_PATH) != 0) {
    return kNoHandle;
  }
  std::ostringstream text;
  // The handle's bytes follow its header in the buffer.
  const unsigned char* bytes = buffer + sizeof(struct file_handle);
  text << mount_id << ':' << handle->handle_type << ':' << std::hex;
  for (unsigned int i = 0; i < handle->handle_bytes; ++i) {
    text << (bytes[i] >> 4) << (bytes[i] & 15);
  }
  return text.str();
}

std::string header_of(const struct stat& info, int file, std::size_t old_size,
                      const std::string& next) {
  std::ostringstream header;
  header << kCopyHeader << ' ' << static_cast<unsigned long long>(info.st_dev)
         << ' ' << static_cast<unsigned long long>(info.st_ino) << ' '
         << birth_of(file) << ' ' << generation_of(file) << ' ' << old_size
         << ' ' << next.size() << ' ' << fnv1a(next.data(), next.size()) << ' '
         << handle_of(file) << '\n';
  return header.str();
}

// The first line of a copy that records its putting-back: the fields of
// `record` as its save wrote them, then the size of the torn write that
// follows the old and the new content.
std::string putting_back_header(const CopyRecord& record) {
  std::ostringstream header;
  header << kCopyHeader << ' ' << record.device << ' ' << record.inode << ' '
         << record.birth << ' ' << record.generation << ' ' << record.old.size()
         << ' ' << record.next.size() << ' '
         << fnv1a(record.next.data(), record.next.size()) << ' '
         << record.handle << ' ' << record.torn.size() << '\n';
  return header.str();
}

// Reads a copy's first line into `record`; `old_size` is the length of the
// old content that follows it in a copy of the second form.
bool parse_header(const std::string& first, CopyRecord& record,
                  std::size_t& old_size, bool& second_form,
                  std::size_t* torn_size = nullptr) {
  const auto starts = [&first](const char* header) {
    const std::size_t size = std::strlen(header);
    return first.compare(0, size, header) == 0 &&
           (first.size() == size || first[size] == ' ');
  };
  second_form = starts(kCopyHeader);
  if (!second_form && !starts(kFirstCopyHeader)) return false;
  std::istringstream fields(first.substr(sizeof kCopyHeader - 1));
  if (!(fields >> record.device >> record.inode >> record.birth)) return false;
  if (second_form && !(fields >> record.generation >> old_size)) return false;
  if (!(fields >> record.next_size >> record.next_hash)) return false;
  if (!second_form) return true;
  if (!(fields >> record.handle)) return false;
  std::size_t torn = 0;
  if (fields >> torn) {
    record.putting_back = true;
    if (torn_size != nullptr) *torn_size = torn;
  }
  return true;
}

bool parse_copy(const std::string& text, CopyRecord& record) {
  const std::size_t end = text.find('\n');
  std::size_t old_size = 0;
  std::size_t torn_size = 0;
  bool second_form = false;
  if (end == std::string::npos ||
      !parse_header(text.substr(0, end), record, old_size, second_form,
                    &torn_size)) {
    return false;
  }
  const std::string body = text.substr(end + 1);
  if (!second_form) {
    record.old = body;
    return true;
  }
  if (old_size > body.size() || record.next_size > body.size() - old_size ||
      body.size() - old_size - record.next_size != torn_size) {
    return false;
  }
  record.old = body.substr(0, old_size);
  record.next = body.substr(old_size, record.next_size);
  record.torn = body.substr(old_size + record.next_size);
  record.holds_next = true;
  return fnv1a(record.next.data(), record.next.size()) == record.next_hash;
}

// The mount point of the mount `id` (/proc/self/mountinfo), its escapes
// undone; "" when there is no such mount.
std::string mount_point_of(int id) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    int mount = 0;
    int parent = 0;
    std::string numbers;
    std::string root;
    std::string point;
    if (!(fields >> mount >> parent >> numbers >> root >> point) ||
        mount != id) {
      continue;
    }
    std::string plain;
    for (std::size_t i = 0; i < point.size(); ++i) {
      const bool escape = point[i] == '\\' && i + 3 < point.size() &&
                          point.find_first_not_of("01234567", i + 1) >= i + 4;
      if (escape) {
        plain +=
            static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        plain += point[i];
      }
    }
    return plain;
  }
  return "";
}

// Whether the file a copy was kept for is gone: its file system is still
// mounted where the copy's handle says, and the handle leads to nothing
// there any more.  False whenever that can't be told.
bool file_is_gone(const CopyRecord& record) {
  if (record.handle == kNoHandle) return false;
  const std::size_t first = record.handle.find(':');
  const std::size_t second = record.handle.find(':', first + 1);
  if (first == std::string::npos || second == std::string::npos) return false;
  const std::string hex = record.handle.substr(second + 1);
  constexpr unsigned int kRoom = 128;
  if (hex.size() % 2 != 0 || hex.size() / 2 > kRoom ||
      hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return false;
  }
  int mount_id = 0;
  int type = 0;
  try {
    mount_id = std::stoi(record.handle.substr(0, first));
    type = std::stoi(record.handle.substr(first + 1, second - first - 1));
  } catch (const std::exception&) {
    return false;
  }
  const std::string point = mount_point_of(mount_id);
  if (point.empty()) return false;
  // Opened for reading: a descriptor held only as a place (O_PATH) is none
  // to open_by_handle_at.
  const Fd mount(
      ::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!mount.ok() || ::fstat(mount.get(), &info) != 0 ||
      static_cast<unsigned long long>(info.st_dev) != record.device) {
    return false;
  }
  alignas(struct file_handle) unsigned char
      buffer[sizeof(struct file_handle) + kRoom] = {};
  auto* handle = reinterpret_cast<struct file_handle*>(buffer);
  handle->handle_bytes = static_cast<unsigned int>(hex.size() / 2);
  handle->handle_type = type;
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    buffer[sizeof(struct file_handle) + i] = static_cast<unsigned char>(
        std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  const Fd file(::open_by_handle_at(mount.get(), handle, O_PATH | O_CLOEXEC));
  return !file.ok() && errno == ESTALE;
}

// Removes the copies in the lock folder `folder` whose file is gone (and
// partial ones a kill left): no reader or editor will ever ask for them,
// and none may match a later file.
void remove_copies_of_gone_files(int folder) {
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* entries = ::fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return;
  }
  // A copy, or the partial one of a save or a putting-back killed while it
  // wrote it.
  const auto ends_with = [](const std::string& name, const std::string& end) {
    return name.size() > end.size() &&
           name.compare(name.size() - end.size(), end.size(), end) == 0;
  };
  std::vector<std::string> copies;
  while (const struct dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    if (ends_with(name, ".saving") || ends_with(name, ".saving.part")) {
      copies.push_back(name);
    }
  }
  ::closedir(entries);
  for (const std::string& name : copies) {
    const Fd copy = open_folder_file(folder, name.c_str(), O_RDONLY);
    if (!copy.ok()) continue;
    char start[1024];
    const ssize_t got = ::pread(copy.get(), start, sizeof start, 0);
    if (got <= 0) continue;
    const std::string text(start, static_cast<std::size_t>(got));
    const std::size_t end = text.find('\n');
    CopyRecord record;
    std::size_t old_size = 0;
    bool second_form = false;
    if (end != std::string::npos &&
        parse_header(text.substr(0, end), record, old_size, second_form) &&
        file_is_gone(record)) {
      ::unlinkat(folder, name.c_str(), 0);
      ::fsync(folder);
    }
  }
}

// Whether the copy belongs to the open file `file` (`info` of it) and not to
// one that had its inode before; `told` says whether that could be told at
// all (a birth time or a generation to compare).
bool copy_of(const CopyRecord& record, int file, const struct stat& info,
             bool& told) {
  // Only what both the copy and the file system say is compared: a field
  // the copy never recorded (a copy of the first form keeps no generation)
  // can't disagree with the file.
  const std::string birth = birth_of(file);
  const std::string generation = generation_of(file);
  const bool births = record.birth != kNoBirth && birth != kNoBirth;
  const bool generations =
      record.generation != kNoGeneration && generation != kNoGeneration;
  told = births || generations;
  return record.device == static_cast<unsigned long long>(info.st_dev) &&
         record.inode == static_cast<unsigned long long>(info.st_ino) &&
         (!births || record.birth == birth) &&
         (!generations || record.generation == generation);
}

// The path of the entry `name` of the open folder `folder`, for messages.
std::string path_in(int folder, const std::string& name) {
  char target[4096];
  const std::string self = "/proc/self/fd/" + std::to_string(folder);
  const ssize_t size = ::readlink(self.c_str(), target, sizeof target);
  if (size <= 0 || static_cast<std::size_t>(size) >= sizeof target) {
    return name;
  }
  std::string path(target, static_cast<std::size_t>(size));
  return (path == "/" ? path : path + "/") + name;
}

// A copy beside a file, opened never through a link and trusted only when
// no one but those who may change the file itself could have written it: a
// plain file with one name, of this process's user, root or the file's
// owner (`owner`), that nobody else may write.  Not ok with errno ENOENT
// when there is none; EPERM when one is there but is not trusted.
Fd open_copy_beside(int folder, const std::string& name, uid_t owner) {
  Fd fd(::openat(folder, name.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (!fd.ok()) {
    if (errno == ELOOP) errno = EPERM;
    return Fd();
  }
  if (::fstat(fd.get(), &info) != 0) return Fd();
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      (info.st_uid != ::geteuid() && info.st_uid != 0 &&
       info.st_uid != owner) ||
      (info.st_mode & 022) != 0) {
    errno = EPERM;
    return Fd();
  }
  return fd;
}

// A copy found for a file: the folder holding it and its name there.
struct FoundCopy {
  Fd folder;
  std::string name;
  std::string shown;
  Fd fd;
  bool in_lock_folder = false;
};

// Looks for the copy of the file (`info` of it): in the lock folder (run as
// root), then beside the file.  False, with `error` set, when one is there
// but can't be used; true otherwise (`found.fd` not ok when there is none).
bool find_copy(const struct stat& info, int folder, const std::string& name,
               const std::string& shown, FoundCopy& found, std::string& error) {
  if (run_as_root()) {
    Fd locks = open_lock_folder();
    if (locks.ok()) {
      found.name = copy_name(info);
      ::unlinkat(locks.get(), (found.name + ".part").c_str(), 0);
      found.fd = open_folder_file(locks.get(), found.name.c_str(), O_RDONLY);
      if (found.fd.ok()) {
        found.folder = std::move(locks);
        found.shown = file_locks_folder() + "/" + found.name;
        found.in_lock_folder = true;
        return true;
      }
    }
  }
  if (folder < 0) return true;
  found.name = copy_beside_name(name, info);
  // What a save or a putting-back killed while it wrote the copy left under
  // its partial name (this process's user's, as its copies are).
  const std::string partial = found.name + ".part";
  struct stat left {};
  if (::fstatat(folder, partial.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(left.st_mode) && left.st_uid == ::geteuid() &&
      left.st_nlink == 1) {
    ::unlinkat(folder, partial.c_str(), 0);
  }
  found.fd = open_copy_beside(folder, found.name, info.st_uid);
  if (found.fd.ok()) {
    found.folder.reset(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    found.shown = path_in(folder, found.name);
    return true;
  }
  if (errno == ENOENT) return true;
  error = "Can't read " + quoted(shown) + ": " +
          quoted(path_in(folder, found.name)) +
          " stands where a copy of its former content would be kept, but "
          "another user could have written it (" +
          std::strerror(errno) + "); the file is left as it is";
  return false;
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

int& file_lock_wait_seconds() {
  static int seconds = kFileLockWaitSeconds;
  return seconds;
}

FileLockOrder& file_lock_order() {
  static FileLockOrder order;
  return order;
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
                        std::to_string(file_lock_wait_seconds()) + " s")
               : failed(std::strerror(errno));
  };
  struct stat info {};
  if (::fstat(file, &info) != 0) return failed(std::strerror(errno));
  held = FileLock();
  const bool exclusive = mode == FileLockMode::exclusive;
  const FileLockOrder& order = file_lock_order();
  const auto took = [&] {
    if (order.taken) order.taken(mode, info.st_dev, info.st_ino);
    return true;
  };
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
    // The turnstile of this path: a waiting editor holds a byte of the file
    // far past its end (a lock of its own description, which reading the
    // file allows), and a reader tries for its lock only while no editor
    // holds it, so a stream of readers can't keep an editor out.  Another
    // program's lock over that byte only keeps this from working, never a
    // caller from the file.
    Fd waiting;
    if (exclusive) {
      waiting.reset(
          ::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (waiting.ok()) try_byte(waiting.get(), F_RDLCK, kEditorWaitsByte);
      if (order.writer_waiting) order.writer_waiting(info.st_dev, info.st_ino);
    }
    const auto turn = [&] {
      if (!exclusive && editor_waits(fd.get())) {
        errno = EAGAIN;
        return -1;
      }
      return attempt();
    };
    const bool locked = wait_for(turn, deadline);
    waiting.reset();
    if (!locked) return timed_out();
    held.fd_ = std::move(fd);
    held.exclusive_ = exclusive;
    return took();
  }
  const Fd folder = open_lock_folder();
  if (!folder.ok()) {
    return failed("the lock folder " + quoted(file_locks_folder()) +
                  " can't be used: " + std::strerror(errno));
  }
  // Every locked read and save passes here: copies nothing will ask for go.
  remove_copies_of_gone_files(folder.get());
  Fd fd = open_lock_file(folder.get());
  if (!fd.ok()) {
    return failed("the lock file in " + quoted(file_locks_folder()) +
                  " can't be used: " + std::strerror(errno));
  }
  const off_t turnstile = turnstile_of(info.st_dev, info.st_ino);
  const off_t waiting_writers = waiting_writers_of(turnstile);
  const off_t lock_byte = turnstile + 1;
  // Everyone passes the turnstile one at a time, and a writer holds it while
  // it waits for the lock, so readers that come after it wait for it; a
  // reader holds it only for the moment it takes its shared lock.  A writer
  // shows that it waits before it even reaches the turnstile, and a reader
  // passes only while no writer waits: readers racing for the turnstile
  // can't keep a writer from it.  (A process of an earlier version, which
  // knows the turnstile alone, is still kept out of the lock as before.)
  if (exclusive) {
    // Shared among the waiting writers; readers only look at it.
    if (!wait_for([&] { return try_byte(fd.get(), F_RDLCK, waiting_writers); },
                  deadline)) {
      return timed_out();
    }
    if (order.writer_waiting) order.writer_waiting(info.st_dev, info.st_ino);
  }
  const auto pass_turnstile = [&] {
    if (exclusive) return try_byte(fd.get(), F_WRLCK, turnstile);
    // Looked at first so that waiting readers leave the turnstile to the
    // writer, and again inside it: a writer that started waiting meanwhile
    // keeps this reader out.
    int waits = writer_waits(fd.get(), waiting_writers);
    if (waits == 0) {
      if (try_byte(fd.get(), F_WRLCK, turnstile) != 0) return -1;
      waits = writer_waits(fd.get(), waiting_writers);
      if (waits != 0) {
        const int failure = errno;
        try_byte(fd.get(), F_UNLCK, turnstile);
        errno = failure;
      }
    }
    if (waits == 1) errno = EAGAIN;
    return waits == 0 ? 0 : -1;
  };
  const short type = exclusive ? F_WRLCK : F_RDLCK;
  const bool locked =
      wait_for(pass_turnstile, deadline) &&
      wait_for([&] { return try_byte(fd.get(), type, lock_byte); }, deadline);
  // Given back whether held or not (a byte not held unlocks to nothing).
  const int failure = errno;
  try_byte(fd.get(), F_UNLCK, turnstile);
  if (exclusive) try_byte(fd.get(), F_UNLCK, waiting_writers);
  if (!locked) {
    errno = failure;
    return timed_out();
  }
  held.fd_ = std::move(fd);
  held.exclusive_ = exclusive;
  return took();
}

std::string copy_beside_name(const std::string& name, const struct stat& info) {
  // Room for the rest within a file name's 255 bytes.
  return "." + name.substr(0, 200) + ".qv-copy-" + identity_text(info);
}

bool SaveCopy::make(int file, int folder, const std::string& name,
                    const std::string& old, const std::string& next) {
  drop();
  struct stat info {};
  if (::fstat(file, &info) != 0) return false;
  const std::string text = header_of(info, file, old.size(), next) + old + next;
  const auto write_at = [&](int where, const std::string& final_name,
                            bool in_lock_folder) {
    return write_copy(where, final_name, in_lock_folder, text);
  };
  if (run_as_root()) {
    Fd locks = open_lock_folder();
    const std::string locked_name = copy_name(info);
    if (locks.ok() && write_at(locks.get(), locked_name, true)) {
      folder_ = std::move(locks);
      name_ = locked_name;
      shown_ = file_locks_folder() + "/" + locked_name;
      return true;
    }
  }
  const std::string beside = copy_beside_name(name, info);
  if (!write_at(folder, beside, false)) return false;
  folder_.reset(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  name_ = beside;
  shown_ = path_in(folder, beside);
  return true;
}

void SaveCopy::drop() {
  if (!folder_.ok()) return;
  ::unlinkat(folder_.get(), name_.c_str(), 0);
  ::fsync(folder_.get());
  folder_.reset();
  name_.clear();
  shown_.clear();
}

std::string SaveCopy::path() const { return shown_; }

bool has_interrupted_save(const struct stat& info, int folder,
                          const std::string& name) {
  struct stat copy {};
  if (run_as_root()) {
    const std::string path = file_locks_folder() + "/" + copy_name(info);
    if (::lstat(path.c_str(), &copy) == 0) return true;
  }
  return folder >= 0 && ::fstatat(folder, copy_beside_name(name, info).c_str(),
                                  &copy, AT_SYMLINK_NOFOLLOW) == 0;
}

bool torn_write_of(const std::string& now, const std::string& old,
                   const std::string& next) {
  if (now == old || now == next) return false;
  std::string padded = next;
  if (padded.size() < old.size()) padded.append(old.size() - next.size(), '\n');
  // The file grows only while the new content is written past the old
  // length, and is cut only after the whole is written.
  if (now.size() < old.size() || now.size() > padded.size()) return false;
  std::size_t written = 0;  // how far `now` agrees with the new content
  while (written < now.size() && now[written] == padded[written]) ++written;
  if (now.size() > old.size()) return written == now.size();
  std::size_t kept = now.size();  // from where on `now` agrees with `old`
  while (kept > 0 && now[kept - 1] == old[kept - 1]) --kept;
  return kept <= written;
}

bool settle_interrupted_save(int file, int folder, const std::string& name,
                             const std::string& shown, std::string& error) {
  struct stat info {};
  if (::fstat(file, &info) != 0) return true;
  FoundCopy found;
  if (!find_copy(info, folder, name, shown, found, error)) return false;
  if (!found.fd.ok()) return true;
  const auto drop = [&] {
    ::unlinkat(found.folder.get(), found.name.c_str(), 0);
    ::fsync(found.folder.get());
  };
  const auto cannot = [&](const std::string& why) {
    error = "Can't read " + quoted(shown) +
            ": a save of it was interrupted and its former content could not "
            "be put back (" +
            why + "); that content is kept in " + quoted(found.shown);
    return false;
  };
  std::string text;
  CopyRecord record;
  if (!read_all(found.fd.get(), text) || !parse_copy(text, record)) {
    return cannot("the copy can't be read");
  }
  // A copy of a file that is gone, whose inode a later file was given: it
  // never matches that file, and nothing will ask for it again.
  bool told = false;
  if (!copy_of(record, file, info, told) && told) {
    drop();
    return true;
  }
  std::string now;
  if (!read_all(file, now)) return cannot(std::strerror(errno));
  const std::string compare =
      ": compare it with the content it had before that save, kept in " +
      quoted(found.shown) + " (the " + std::to_string(record.old.size()) +
      " bytes after the copy's first line), and remove the copy";
  const std::string changed = "Can't read " + quoted(shown) +
                              ": it was changed after a save of it was "
                              "interrupted; it is left as it is" +
                              compare;
  // Puts the old content back over `now`, the save's own torn write (or a
  // putting-back of it cut short): the copy first records that it is put
  // back and over what, so that a kill anywhere in the write leaves a file
  // the next reader knows and finishes; the copy goes only once the file is
  // whole.
  const auto put_back = [&] {
    if (!record.putting_back) {
      record.putting_back = true;
      record.torn = now;
      if (!write_copy(found.folder.get(), found.name, found.in_lock_folder,
                      putting_back_header(record) + record.old + record.next +
                          record.torn)) {
        return cannot(std::strerror(errno));
      }
    }
    const std::string self = "/proc/self/fd/" + std::to_string(file);
    const Fd writable(::open(self.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!writable.ok() || !overwrite(writable.get(), record.old, now.size())) {
      return cannot(std::strerror(errno));
    }
    drop();
    return true;
  };
  if (record.putting_back) {
    // Whole again, or still the torn write, or a putting-back of it cut:
    // anything else was written by someone else since.
    if (now == record.old) {
      drop();
      return true;
    }
    if (now != record.torn && !torn_write_of(now, record.torn, record.old)) {
      error = changed;
      return false;
    }
    return put_back();
  }
  const bool whole_new = now.size() == record.next_size &&
                         fnv1a(now.data(), now.size()) == record.next_hash;
  if (now == record.old || whole_new) {
    drop();
    return true;
  }
  if (!told) {
    error = "Can't read " + quoted(shown) +
            ": a save of a file with its inode was interrupted, and its file "
            "system keeps nothing that tells that file from a later one; it "
            "is left as it is" +
            compare;
    return false;
  }
  if (!record.holds_next && now.size() >= record.next_size &&
      fnv1a(now.data(), record.next_size) == record.next_hash) {
    // A copy of the first form keeps only the size and hash of what its
    // save wrote: a file holding all of it, not yet cut, shows it whole.
    record.next = now.substr(0, record.next_size);
    record.holds_next = true;
  }
  if (!record.holds_next) {
    error = "Can't read " + quoted(shown) +
            ": a save of it by an earlier version was interrupted, and its "
            "copy keeps too little to tell what that save left; it is left "
            "as it is" +
            compare;
    return false;
  }
  if (!torn_write_of(now, record.old, record.next)) {
    error = changed;
    return false;
  }
  return put_back();
}

}  // namespace quarvel
