// Replacing a file's whole content, by a renamed temporary file or in place.
#include "common/qv_file_replace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/qv_fd.h"
#include "common/qv_input_file.h"
#include "common/qv_quoting.h"

namespace quarvel {
namespace {

std::string quoted(const std::string& path) {
  return quarvel_common::single_quoted(path);
}

std::string errno_text(const std::string& what, const std::string& path) {
  return what + " " + quoted(path) + ": " + std::strerror(errno);
}

// Writes all of `data` at `offset`; false (errno set) when a write fails.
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

// Makes `data` the whole content of the open file `fd`, synced; false
// (errno set) on failure.
bool overwrite(int fd, const std::string& data) {
  return write_all_at(fd, data, 0) &&
         ::ftruncate(fd, static_cast<off_t>(data.size())) == 0 &&
         ::fsync(fd) == 0;
}

// Reads everything from `fd` (from its start); false (errno set) on failure.
// std::string throws std::bad_alloc rather than keeping a shortened text.
bool read_all(int fd, std::string& out) {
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
    out.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
}

// A new file of mode 0600 in `dir`, named after `name` and hidden, that did
// not exist before; -1 (errno set) when none could be made.
int make_temporary(int dir, const std::string& name, std::string& made) {
  static const char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Room for the dot and the suffix within a file name's 255 bytes.
  const std::string stem = "." + name.substr(0, 200) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, 0) != sizeof random) {
      for (unsigned char& byte : random) {
        byte = static_cast<unsigned char>(std::rand());
      }
    }
    std::string candidate = stem;
    for (const unsigned char byte : random) {
      candidate += kLetters[byte % (sizeof kLetters - 1)];
    }
    const int fd =
        ::openat(dir, candidate.c_str(),
                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      made = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

bool same_file(const struct stat& a, dev_t device, ino_t inode) {
  return a.st_dev == device && a.st_ino == inode;
}

// Where a replacement happens: the directory (held open) and the name in it.
struct Destination {
  std::string shown;  // the path as the caller gave it, for messages
  Fd dir;
  std::string name;
  bool existed = false;
  struct stat info {};
};

bool open_destination(const std::string& path, const ReplaceOptions& options,
                      Destination& at, std::string& error) {
  at.shown = path;
  std::string target = path;
  struct stat link_info {};
  if (options.link == LinkAtDestination::follow &&
      ::lstat(path.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode)) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) {
      error = errno == ENOENT && options.expected != nullptr
                  ? quoted(path) + " was removed since it was read; not written"
                  : errno_text("Can't resolve", path);
      return false;
    }
    target = real;
    std::free(real);
  }
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : target.substr(0, slash);
  at.name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (at.name.empty() || at.name == "." || at.name == "..") {
    error = "Can't replace " + quoted(path) + ": not a file name";
    return false;
  }
  at.dir.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.dir.get() < 0) {
    error = errno_text("Can't write", path);
    return false;
  }
  if (::fstatat(at.dir.get(), at.name.c_str(), &at.info, AT_SYMLINK_NOFOLLOW) !=
      0) {
    if (errno != ENOENT) {
      error = errno_text("Can't write", path);
      return false;
    }
    at.existed = false;
    return true;
  }
  at.existed = true;
  if (S_ISLNK(at.info.st_mode)) {
    error = "Can't replace " + quoted(path) +
            ": a symbolic link is there; nothing is written through it";
    return false;
  }
  if (!S_ISREG(at.info.st_mode)) {
    error = "Can't replace " + quoted(path) + ": not a regular file";
    return false;
  }
  // A rename would replace a file this process may not write: refuse as a
  // plain write would.
  if (::faccessat(at.dir.get(), at.name.c_str(), W_OK, 0) != 0) {
    error = errno_text("Can't write", path);
    return false;
  }
  return true;
}

// The file at the destination is still the one that was read.
bool still_as_read(const Destination& at, const FileReading& expected,
                   std::string& error) {
  const std::string changed =
      quoted(at.shown) +
      " was changed by another writer since it was read; not overwritten";
  if (!at.existed) {
    error = quoted(at.shown) + " was removed since it was read; not written";
    return false;
  }
  if (!same_file(at.info, expected.device, expected.inode)) {
    error = changed;
    return false;
  }
  const Fd fd(::openat(at.dir.get(), at.name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::string now;
  if (fd.get() < 0 || !read_all(fd.get(), now)) {
    error = errno_text("Can't read", at.shown);
    return false;
  }
  if (now != expected.content) {
    error = changed;
    return false;
  }
  return true;
}

// Writes `content` into a new temporary file of the destination's directory
// with the given owner (unless `keep_owner` is false) and mode, synced.  -1:
// failed (error set), 0: done, 1: the owner cannot be given (nothing left).
int write_temporary(const Destination& at, const std::string& content,
                    bool keep_owner, mode_t mode, std::string& temp,
                    std::string& error) {
  Fd fd(make_temporary(at.dir.get(), at.name, temp));
  if (fd.get() < 0) {
    error = errno_text("Can't create a temporary file for", at.shown);
    return -1;
  }
  if (keep_owner && ::fchown(fd.get(), at.info.st_uid, at.info.st_gid) != 0) {
    fd.close();
    ::unlinkat(at.dir.get(), temp.c_str(), 0);
    return 1;
  }
  const bool ok = write_all_at(fd.get(), content, 0) &&
                  ::fchmod(fd.get(), mode) == 0 && ::fsync(fd.get()) == 0;
  const int failure = errno;
  if (!fd.close() || !ok) {
    if (!ok) errno = failure;
    error = errno_text("Can't write", at.shown);
    ::unlinkat(at.dir.get(), temp.c_str(), 0);
    return -1;
  }
  return 0;
}

bool move_into_place(const Destination& at, const std::string& temp,
                     std::string& error) {
  int moved = -1;
  if (at.existed) {
    // The same file must still be there: a file put in its place meanwhile
    // is not replaced.
    struct stat now {};
    if (::fstatat(at.dir.get(), at.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) !=
            0 ||
        !same_file(now, at.info.st_dev, at.info.st_ino)) {
      error = quoted(at.shown) +
              " was replaced by another writer meanwhile; not overwritten";
      ::unlinkat(at.dir.get(), temp.c_str(), 0);
      return false;
    }
    moved =
        ::renameat(at.dir.get(), temp.c_str(), at.dir.get(), at.name.c_str());
  } else {
    moved = ::renameat2(at.dir.get(), temp.c_str(), at.dir.get(),
                        at.name.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the no-replace rename: a hard link fails just
      // as well when a name has appeared.
      moved = ::linkat(at.dir.get(), temp.c_str(), at.dir.get(),
                       at.name.c_str(), 0);
      if (moved == 0) ::unlinkat(at.dir.get(), temp.c_str(), 0);
    }
  }
  if (moved != 0) {
    error = errno == EEXIST ? quoted(at.shown) +
                                  " was created by another writer meanwhile; "
                                  "not overwritten"
                            : errno_text("Can't replace", at.shown);
    ::unlinkat(at.dir.get(), temp.c_str(), 0);
    return false;
  }
  ::fsync(at.dir.get());
  return true;
}

// Rewrites the file itself, after a synced copy of its old content.
bool rewrite_in_place(const Destination& at, const std::string& content,
                      std::string& error) {
  const Fd fd(
      ::openat(at.dir.get(), at.name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  struct stat now {};
  if (fd.get() < 0 || ::fstat(fd.get(), &now) != 0) {
    error = errno_text("Can't write", at.shown);
    return false;
  }
  if (!same_file(now, at.info.st_dev, at.info.st_ino)) {
    error = quoted(at.shown) +
            " was replaced by another writer meanwhile; not overwritten";
    return false;
  }
  std::string old;
  if (!read_all(fd.get(), old)) {
    error = errno_text("Can't read", at.shown);
    return false;
  }
  std::string copy;
  if (write_temporary(at, old, false, 0600, copy, error) != 0) return false;
  ::fsync(at.dir.get());

  if (overwrite(fd.get(), content)) {
    ::unlinkat(at.dir.get(), copy.c_str(), 0);
    ::fsync(at.dir.get());
    return true;
  }
  error = errno_text("Can't write", at.shown);
  if (overwrite(fd.get(), old)) {
    ::unlinkat(at.dir.get(), copy.c_str(), 0);
  } else {
    error += "; its former content is kept in " + quoted(copy) +
             " in the same directory";
  }
  return false;
}

}  // namespace

bool read_whole_file(const std::string& path, FileReading& reading,
                     std::string& error) {
  struct stat info {};
  const Fd fd = open_regular_input(path, info, error);
  if (!fd.ok()) return false;
  std::string content;
  if (!read_all(fd.get(), content)) {
    error = errno_text("Can't read", path);
    return false;
  }
  reading.device = info.st_dev;
  reading.inode = info.st_ino;
  reading.content = std::move(content);
  return true;
}

bool replace_file(const std::string& path, const std::string& content,
                  const ReplaceOptions& options, std::string& error) {
  Destination at;
  if (!open_destination(path, options, at, error)) return false;
  if (options.expected != nullptr &&
      !still_as_read(at, *options.expected, error)) {
    return false;
  }
  if (at.existed && at.info.st_nlink > 1) {
    return rewrite_in_place(at, content, error);
  }
  mode_t mode = at.info.st_mode & 07777;
  if (!at.existed) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  std::string temp;
  const int written =
      write_temporary(at, content, at.existed, mode, temp, error);
  if (written < 0) return false;
  // The owner cannot be given to a new file: the file keeps it only when it
  // is rewritten itself.
  if (written > 0) return rewrite_in_place(at, content, error);
  return move_into_place(at, temp, error);
}

}  // namespace quarvel
