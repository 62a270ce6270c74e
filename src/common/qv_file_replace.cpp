// Replacing a file's whole content, by a renamed temporary file or in place,
// one writer at a time.
#include "common/qv_file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "common/qv_file_lock.h"
#include "common/qv_input_file.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "common/qv_trust.h"

namespace quarvel {
namespace {

using Clock = std::chrono::steady_clock;

std::string quoted(const std::string& path) {
  return quarvel_common::single_quoted(path);
}

std::string errno_text(const std::string& what, const std::string& path) {
  return what + " " + quoted(path) + ": " + std::strerror(errno);
}

bool same_file(const struct stat& a, dev_t device, ino_t inode) {
  return a.st_dev == device && a.st_ino == inode;
}

Clock::time_point lock_deadline() {
  return Clock::now() + std::chrono::seconds(file_lock_wait_seconds());
}

// The stem of the temporary files of saves of `name` in its folder: hidden,
// named after the file, and after the process that made them (pid and start
// time), so that the next save of the file knows a killed save's leftovers.
std::string temporary_stem(const std::string& name) {
  // Room for the dot and the suffix within a file name's 255 bytes.
  return "." + name.substr(0, 200) + ".qv";
}

std::string this_process_tag() {
  static const std::string tag =
      std::to_string(::getpid()) + "-" +
      std::to_string(qv_utils_common::process_start_time(::getpid())) + ".";
  return tag;
}

// Removes the temporary files that saves of `name` in `dir` left when they
// were killed: plain files of this process's user with one name, whose
// process (pid and start time in the name) no longer runs.
void remove_dead_temporaries(int dir, const std::string& name) {
  const std::string stem = temporary_stem(name);
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* entries = ::fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return;
  }
  std::vector<std::string> dead;
  while (const struct dirent* entry = ::readdir(entries)) {
    const std::string found = entry->d_name;
    if (found.compare(0, stem.size(), stem) != 0) continue;
    const std::string tag = found.substr(stem.size());
    const std::size_t dash = tag.find('-');
    const std::size_t dot = tag.find('.');
    if (dash == std::string::npos || dot == std::string::npos || dot < dash ||
        tag.find_first_not_of("0123456789") != dash ||
        tag.find_first_not_of("0123456789", dash + 1) != dot) {
      continue;
    }
    try {
      const long pid = std::stol(tag.substr(0, dash));
      const unsigned long long start = std::stoull(tag.substr(dash + 1));
      if (qv_utils_common::process_start_time(pid) != start) {
        dead.push_back(found);
      }
    } catch (const std::exception&) {
      continue;
    }
  }
  ::closedir(entries);
  for (const std::string& found : dead) {
    struct stat info {};
    if (::fstatat(dir, found.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode) && info.st_nlink == 1 &&
        info.st_uid == ::geteuid()) {
      ::unlinkat(dir, found.c_str(), 0);
    }
  }
}

// A new file of mode `mode` (umask or default ACL applied as for any new
// file) in `dir`, named after `name` and this process, that did not exist
// before; -1 (errno set) when none could be made.
int make_temporary(int dir, const std::string& name, mode_t mode,
                   std::string& made) {
  static const char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::string stem = temporary_stem(name) + this_process_tag();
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
                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      made = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// A file's extended attributes (ACLs among them), by name.
using Attributes = std::map<std::string, std::string>;

// The extended attributes of the open file `fd`; false (errno set) when
// they can't be listed or read.  A file system without them has none.
bool attributes_of(int fd, Attributes& out) {
  out.clear();
  for (int attempt = 0; attempt < 10; ++attempt) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    std::vector<char> names(static_cast<std::size_t>(size) + 1);
    const ssize_t got = ::flistxattr(fd, names.data(), names.size() - 1);
    if (got < 0) {
      if (errno == ERANGE) continue;  // one was added meanwhile
      return false;
    }
    bool changed = false;
    for (ssize_t at = 0; at < got && !changed;) {
      const std::string name(names.data() + at);
      at += static_cast<ssize_t>(name.size()) + 1;
      const ssize_t length = ::fgetxattr(fd, name.c_str(), nullptr, 0);
      if (length < 0) {
        if (errno == ENODATA) continue;  // removed meanwhile
        return false;
      }
      std::string value(static_cast<std::size_t>(length), '\0');
      const ssize_t read =
          ::fgetxattr(fd, name.c_str(), &value[0], value.size());
      if (read < 0 && errno == ERANGE) {
        changed = true;
        break;
      }
      if (read < 0) return false;
      value.resize(static_cast<std::size_t>(read));
      out.emplace(name, std::move(value));
    }
    if (!changed) return true;
    out.clear();
  }
  errno = EAGAIN;
  return false;
}

// Gives the open file `fd` exactly the extended attributes `wanted`: the
// ones it has and `wanted` lacks (a folder's default ACL taken over at its
// creation) are removed, the others set.  False with `missed` naming the
// first attribute that could not be given.
bool give_attributes(int fd, const Attributes& wanted, std::string& missed) {
  Attributes has;
  if (!attributes_of(fd, has)) {
    missed = "(the list of extended attributes)";
    return false;
  }
  for (const auto& attribute : has) {
    if (wanted.count(attribute.first) == 0 &&
        ::fremovexattr(fd, attribute.first.c_str()) != 0) {
      missed = attribute.first;
      return false;
    }
  }
  for (const auto& attribute : wanted) {
    const auto there = has.find(attribute.first);
    if (there != has.end() && there->second == attribute.second) continue;
    if (::fsetxattr(fd, attribute.first.c_str(), attribute.second.data(),
                    attribute.second.size(), 0) != 0) {
      missed = attribute.first;
      return false;
    }
  }
  return true;
}

std::deque<std::string> components(const std::string& path) {
  std::deque<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// Opens the folder `folder` of a new file `shown`, one component at a time
// without following links, following only links no other user could have
// placed; the folder reached is held, so nothing renamed later moves the
// write elsewhere.
Fd open_new_file_folder(const std::string& folder, const std::string& shown,
                        std::string& error) {
  std::deque<std::string> parts = components(folder);
  Fd at(::open(folder.rfind('/', 0) == 0 ? "/" : ".",
               O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string walked = folder.rfind('/', 0) == 0 ? "" : ".";
  int links = 0;
  while (at.ok() && !parts.empty()) {
    const std::string part = parts.front();
    parts.pop_front();
    if (part == ".") continue;
    struct stat entry {};
    struct stat holder {};
    if (::fstatat(at.get(), part.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstat(at.get(), &holder) != 0) {
      error = errno_text("Can't write", shown);
      return Fd();
    }
    // The one rule of a safe step: for "..", the folder left as an entry
    // of its parent; else the entry in the folder it lies in.
    const trust::Verdict safe = part == ".." ? trust::may_step(entry, holder)
                                : S_ISLNK(entry.st_mode)
                                    ? trust::may_follow_link(holder, entry)
                                    : trust::may_step(holder, entry);
    const std::string there = walked.empty() ? "/" : walked;
    if (!safe && !S_ISLNK(entry.st_mode)) {
      error = "Can't write " + quoted(shown) + ": its folder path leads " +
              (part == ".." ? "up from " : "through ") + quoted(there) +
              (part == ".." ? ", whose parent " : ", which ") + safe.why +
              "; not used";
      return Fd();
    }
    if (S_ISLNK(entry.st_mode)) {
      const std::string link = walked + "/" + part;
      if (!safe || ++links > 40) {
        error = "Can't write " + quoted(shown) + ": its folder path holds " +
                quoted(link) +
                ", a symbolic link another user could have placed" +
                (safe ? std::string()
                      : " (" + quoted(there) + " " + safe.why + ")") +
                "; not followed";
        return Fd();
      }
      std::string target(4096, '\0');
      const ssize_t size =
          ::readlinkat(at.get(), part.c_str(), &target[0], target.size());
      if (size < 0 || static_cast<std::size_t>(size) >= target.size()) {
        error = errno_text("Can't write", shown);
        return Fd();
      }
      target.resize(static_cast<std::size_t>(size));
      std::deque<std::string> through = components(target);
      parts.insert(parts.begin(), through.begin(), through.end());
      if (target.rfind('/', 0) == 0) {
        at.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        walked = "";
      }
      continue;
    }
    at.reset(::openat(at.get(), part.c_str(),
                      O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    walked += "/" + part;
  }
  if (!at.ok()) {
    error = errno_text("Can't write", shown);
    return Fd();
  }
  Fd dir(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) error = errno_text("Can't write", shown);
  return dir;
}

// Where a replacement happens: the directory (held open), the name in it
// and, when a file is there, that file (held open for reading).
struct Destination {
  std::string shown;  // the path as the caller gave it, for messages
  Fd dir;
  std::string name;
  bool existed = false;
  struct stat info {};
  Fd file;
  // A file bound over another (a mount point) can't be renamed over.
  bool mount_point = false;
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
  if (options.link == LinkAtDestination::refuse) {
    at.dir = open_new_file_folder(dir, path, error);
    if (!at.dir.ok()) return false;
  } else {
    at.dir.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at.dir.ok()) {
      error = errno_text("Can't write", path);
      return false;
    }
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
  at.file.reset(::openat(at.dir.get(), at.name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (!at.file.ok() || ::fstat(at.file.get(), &opened) != 0) {
    error = errno_text("Can't read", path);
    return false;
  }
  if (!same_file(opened, at.info.st_dev, at.info.st_ino)) {
    error = quoted(path) +
            " was replaced by another writer meanwhile; not overwritten";
    return false;
  }
  struct stat folder {};
  struct statx mount {};
  at.mount_point = (::fstat(at.dir.get(), &folder) == 0 &&
                    folder.st_dev != at.info.st_dev) ||
                   (::statx(at.dir.get(), at.name.c_str(), AT_SYMLINK_NOFOLLOW,
                            STATX_BASIC_STATS, &mount) == 0 &&
                    (mount.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                    (mount.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0);
  return true;
}

// The file at the destination's name is still the one that was read: same
// identity and, read again now, the same content.
bool still_as_read(const Destination& at, const FileReading& expected,
                   std::string& error) {
  const std::string changed =
      quoted(at.shown) +
      " was changed by another writer since it was read; not overwritten";
  struct stat now {};
  if (::fstatat(at.dir.get(), at.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) !=
      0) {
    error = errno == ENOENT ? quoted(at.shown) +
                                  " was removed since it was read; not written"
                            : errno_text("Can't read", at.shown);
    return false;
  }
  if (!same_file(now, expected.device, expected.inode) ||
      !same_file(now, at.info.st_dev, at.info.st_ino)) {
    error = changed;
    return false;
  }
  std::string content;
  if (!read_all(at.file.get(), content, expected.content.size())) {
    if (errno == EFBIG) {
      error = changed;
    } else {
      error = errno_text("Can't read", at.shown);
    }
    return false;
  }
  if (content != expected.content) {
    error = changed;
    return false;
  }
  return true;
}

// Gives the open file `fd` the owner, group and mode of `info` and exactly
// the extended attributes `attributes`, and checks that it has them.  The
// owner first: giving it clears set-id bits, which the mode then sets again;
// the attributes before the mode, which an ACL's mask entry follows.  False
// with `missed` naming what could not be given.
bool given_all_but_content(int fd, const struct stat& info,
                           const Attributes& attributes, std::string& missed) {
  const mode_t mode = info.st_mode & 07777;
  if (::fchown(fd, info.st_uid, info.st_gid) != 0) {
    missed = "its owner and group";
    return false;
  }
  if (!give_attributes(fd, attributes, missed)) return false;
  Attributes given;
  struct stat made {};
  if (::fchmod(fd, mode) != 0 || ::fstat(fd, &made) != 0 ||
      (made.st_mode & 07777) != mode) {
    missed = "its mode";
    return false;
  }
  if (!attributes_of(fd, given) || given != attributes) {
    missed = "its extended attributes";
    return false;
  }
  return true;
}

// Writes `content` into a new temporary file of the destination's directory,
// synced.  A new file is made as any new file is; over an existing file,
// the temporary is given its owner, group, mode and exactly its extended
// attributes.  -1: failed (error set); 0: done; 1: the temporary can't be
// given everything of the file (`missed` says what; nothing left).
int write_temporary(const Destination& at, const std::string& content,
                    std::string& temp, std::string& missed,
                    std::string& error) {
  Attributes attributes;
  if (at.existed && !attributes_of(at.file.get(), attributes)) {
    missed = "its extended attributes";
    return 1;
  }
  const mode_t mode = at.existed ? at.info.st_mode & 07777 : 0666;
  Fd fd(make_temporary(at.dir.get(), at.name, at.existed ? 0600 : mode, temp));
  if (!fd.ok() && at.existed &&
      (errno == EACCES || errno == EPERM || errno == EDQUOT)) {
    // A folder this process can't add to does not keep it from a file it
    // may write: the file itself is rewritten.
    missed = "a new file in its folder";
    return 1;
  }
  if (!fd.ok()) {
    error = errno_text("Can't create a temporary file for", at.shown);
    return -1;
  }
  bool ok = write_all_at(fd.get(), content, 0);
  int failure = errno;
  if (ok && at.existed) {
    if (!given_all_but_content(fd.get(), at.info, attributes, missed)) {
      fd.close();
      ::unlinkat(at.dir.get(), temp.c_str(), 0);
      return 1;
    }
  }
  if (ok) {
    ok = ::fsync(fd.get()) == 0;
    failure = errno;
  }
  if (!fd.close() || !ok) {
    if (!ok) errno = failure;
    error = errno_text("Can't write", at.shown);
    ::unlinkat(at.dir.get(), temp.c_str(), 0);
    return -1;
  }
  return 0;
}

// Renames the temporary into place.  -1: failed (error set); 0: done; 1:
// the file is a mount point after all (nothing left).
int move_into_place(const Destination& at, const std::string& temp,
                    const FileReading* expected, std::string& error) {
  int moved = -1;
  if (at.existed) {
    // Just before the write: the same file must still be there, as it was
    // read; a file put in its place or changed meanwhile is not replaced.
    struct stat now {};
    bool same = true;
    if (expected != nullptr) {
      same = still_as_read(at, *expected, error);
    } else if (::fstatat(at.dir.get(), at.name.c_str(), &now,
                         AT_SYMLINK_NOFOLLOW) != 0 ||
               !same_file(now, at.info.st_dev, at.info.st_ino)) {
      error = quoted(at.shown) +
              " was replaced by another writer meanwhile; not overwritten";
      same = false;
    }
    if (!same) {
      ::unlinkat(at.dir.get(), temp.c_str(), 0);
      return -1;
    }
    moved =
        ::renameat(at.dir.get(), temp.c_str(), at.dir.get(), at.name.c_str());
    if (moved != 0 && errno == EBUSY) {
      ::unlinkat(at.dir.get(), temp.c_str(), 0);
      return 1;
    }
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
    return -1;
  }
  ::fsync(at.dir.get());
  return 0;
}

// Opens the file itself for writing, checked to be the one at the
// destination.  The open does not block: a lease another process holds on
// the file makes it fail at once (and starts the lease's break), and it is
// tried again until `deadline`.
Fd open_for_rewrite(const Destination& at, Clock::time_point deadline,
                    std::string& error) {
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    Fd fd(::openat(at.dir.get(), at.name.c_str(),
                   O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.ok() || errno != EWOULDBLOCK || Clock::now() >= deadline) {
      struct stat now {};
      if (!fd.ok() && errno == EWOULDBLOCK) {
        error = "Can't write " + quoted(at.shown) +
                ": another process holds a lease on it and did not give it "
                "up within " +
                std::to_string(file_lock_wait_seconds()) + " s";
        return Fd();
      }
      if (!fd.ok() || ::fstat(fd.get(), &now) != 0) {
        error = errno_text("Can't write", at.shown);
        return Fd();
      }
      if (!same_file(now, at.info.st_dev, at.info.st_ino)) {
        error = quoted(at.shown) +
                " was replaced by another writer meanwhile; not overwritten";
        return Fd();
      }
      return fd;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(16000));
  }
}

// Rewrites the file itself, after a synced copy of its old content: in the
// lock folder, where the next reader or editor finds it when this save is
// killed halfway (run as root), or beside the file.  A shorter content is
// padded with line ends before the file is cut.
bool rewrite_in_place(const Destination& at, const std::string& content,
                      const FileReading* expected, Clock::time_point deadline,
                      std::string& error) {
  const Fd fd = open_for_rewrite(at, deadline, error);
  if (!fd.ok()) return false;
  const std::string changed =
      quoted(at.shown) +
      " was changed by another writer since it was read; not overwritten";
  std::string old;
  if (!read_all(fd.get(), old)) {
    error = errno_text("Can't read", at.shown);
    return false;
  }
  if (expected != nullptr && old != expected->content) {
    error = changed;
    return false;
  }
  SaveCopy kept;
  if (!kept.make(fd.get(), at.dir.get(), at.name, old, content)) {
    error = errno_text("Can't keep a copy of the former content of", at.shown);
    return false;
  }
  const auto drop_copy = [&] { kept.drop(); };
  // Just before the write: what is there is still what the copy holds (a
  // program that ignores the lock may have written meanwhile).
  std::string again;
  if (!read_all(fd.get(), again) || again != old) {
    error = changed;
    drop_copy();
    return false;
  }
  if (overwrite(fd.get(), content, old.size())) {
    drop_copy();
    return true;
  }
  error = errno_text("Can't write", at.shown);
  if (overwrite(fd.get(), old, std::max(old.size(), content.size()))) {
    drop_copy();
  } else {
    error += "; its former content is kept in " + quoted(kept.path());
  }
  return false;
}

// Opens the input `path` as read_whole_file does; under
// ReadOptions::others_links_refused a symbolic link at the path, or in its
// folder path, is followed only when no other user could have placed it.
Fd open_input(const std::string& path, const ReadOptions& options,
              struct stat& info, std::string& error) {
  if (!options.others_links_refused) {
    return open_regular_input(path, info, error);
  }
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const std::string name =
      slash == std::string::npos ? path : path.substr(slash + 1);
  std::string unreachable;
  const Fd folder = open_new_file_folder(dir, path, unreachable);
  if (!folder.ok()) {
    error = "Can't read " + quoted(path) +
            unreachable.substr(unreachable.find(quoted(path)) +
                               quoted(path).size());
    return Fd();
  }
  struct stat link {};
  struct stat holder {};
  LinkAtInput follow = LinkAtInput::refuse;
  const bool seen =
      ::fstatat(folder.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0;
  if (seen && S_ISLNK(link.st_mode)) {
    if (::fstat(folder.get(), &holder) != 0 ||
        !trust::may_follow_link(holder, link)) {
      error = "Can't read " + quoted(path) +
              ": a symbolic link another user could have placed is there; it "
              "is not followed";
      return Fd();
    }
    follow = LinkAtInput::follow;
  } else if (seen && ::fstat(folder.get(), &holder) == 0) {
    // A file another user could rename away and replace between this read
    // and the write that rests on it is not read.
    const trust::Verdict place = trust::may_step(holder, link);
    if (!place) {
      error = "Can't read " + quoted(path) + ": its folder " + place.why +
              "; it is not used";
      return Fd();
    }
  }
  Fd fd = open_regular_input(
      "/proc/self/fd/" + std::to_string(folder.get()) + "/" + name, info, error,
      follow);
  if (!fd.ok()) {
    // The reason, for the path as the caller gave it.
    const std::size_t colon = error.rfind(": ");
    error = "Can't read " + quoted(path) +
            (colon == std::string::npos ? std::string() : error.substr(colon));
  }
  return fd;
}

// The folder the open file `fd` (`info` of it) was reached in, and its name
// there, while that name still leads to it: where a copy of its former
// content a save kept beside it is looked for.  Not ok when it can't be
// told.
Fd folder_of(int fd, const struct stat& info, std::string& name) {
  char target[4096];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t size = ::readlink(self.c_str(), target, sizeof target);
  if (size <= 0 || static_cast<std::size_t>(size) >= sizeof target ||
      target[0] != '/') {
    return Fd();
  }
  const std::string path(target, static_cast<std::size_t>(size));
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  name = path.substr(slash + 1);
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) {
    folder.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  struct stat named {};
  if (!folder.ok() ||
      ::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(named, info.st_dev, info.st_ino)) {
    return Fd();
  }
  return folder;
}

}  // namespace

bool read_whole_file(const std::string& path, FileReading& reading,
                     std::string& error, const ReadOptions& options) {
  const std::string too_large = "Can't read " + quoted(path) +
                                ": larger than " +
                                std::to_string(options.max_size) + " bytes";
  const Clock::time_point deadline = lock_deadline();
  // A reader that finds a killed save's copy settles it under the exclusive
  // lock first.
  bool settle = false;
  for (;;) {
    struct stat info {};
    Fd fd = open_input(path, options, info, error);
    if (!fd.ok()) {
      // A symbolic link that names nothing is named as such: the file is
      // not merely missing.
      const std::string dangling =
          errno == ENOENT ? dangling_link_on_the_way(path) : "";
      if (!dangling.empty()) {
        error = "Can't read " + quoted(path) + ": " + dangling;
      }
      return false;
    }
    FileLock held;
    if (options.lock != ReadLock::none) {
      const bool exclusive = settle || options.lock == ReadLock::exclusive;
      if (!lock_file(fd.get(),
                     exclusive ? FileLockMode::exclusive : FileLockMode::shared,
                     deadline, path, held, error)) {
        return false;
      }
      // A writer may have renamed a new file into place while this one
      // waited: the lock counts only on the file the path names now.
      struct stat named {};
      if (::stat(path.c_str(), &named) != 0 ||
          !same_file(named, info.st_dev, info.st_ino)) {
        if (Clock::now() < deadline) continue;
        error = "Can't lock " + quoted(path) + ": it kept being replaced";
        return false;
      }
      std::string name;
      const Fd folder = folder_of(fd.get(), info, name);
      if (!exclusive && has_interrupted_save(info, folder.get(), name)) {
        settle = true;
        continue;
      }
      if (exclusive &&
          !settle_interrupted_save(fd.get(), folder.get(), name, path, error)) {
        return false;
      }
      if (::fstat(fd.get(), &info) != 0) {
        error = errno_text("Can't read", path);
        return false;
      }
    }
    if (static_cast<std::uintmax_t>(info.st_size) > options.max_size) {
      error = too_large;
      return false;
    }
    std::string content;
    if (!read_all(fd.get(), content, options.max_size)) {
      error = errno == EFBIG ? too_large : errno_text("Can't read", path);
      return false;
    }
    reading.device = info.st_dev;
    reading.inode = info.st_ino;
    reading.content = std::move(content);
    // A shared lock guards only the read itself.
    if (options.lock == ReadLock::exclusive) {
      reading.lock = std::move(held);
    } else {
      reading.lock.reset();
    }
    return true;
  }
}

bool replace_file(const std::string& path, const std::string& content,
                  const ReplaceOptions& options, std::string& error) {
  const FileReading* expected = options.expected;
  // Without a lock of the caller's, the save holds one of its own, so that
  // it never writes while an editor is between its read and its save.
  const bool own_lock = expected == nullptr || !expected->lock.ok();
  const Clock::time_point deadline = lock_deadline();
  Destination at;
  FileLock held;
  for (;;) {
    held.reset();
    at = Destination();
    if (!open_destination(path, options, at, error)) return false;
    if (expected != nullptr && !at.existed) {
      error = quoted(path) + " was removed since it was read; not written";
      return false;
    }
    if (!at.existed || !own_lock) break;
    if (!lock_file(at.file.get(), FileLockMode::exclusive, deadline, path, held,
                   error)) {
      return false;
    }
    // The writer that held the lock may have renamed a new file into place
    // meanwhile: the lock counts only on the file the name holds now.  A
    // save of what was read refuses that file (below); any other save
    // starts again on it.
    struct stat named {};
    if (expected != nullptr ||
        (::fstatat(at.dir.get(), at.name.c_str(), &named,
                   AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(named, at.info.st_dev, at.info.st_ino) &&
         ::fstat(at.file.get(), &at.info) == 0)) {
      break;
    }
    if (Clock::now() >= deadline) {
      error = "Can't lock " + quoted(path) + ": it kept being replaced";
      return false;
    }
  }
  // A killed save of this file is settled before anything is compared.
  if (at.existed && !settle_interrupted_save(at.file.get(), at.dir.get(),
                                             at.name, path, error)) {
    return false;
  }
  if (expected != nullptr && !still_as_read(at, *expected, error)) {
    return false;
  }
  // Under the file's lock (or for a new file) no save of this program is
  // under way in the folder but killed ones: their temporaries go.
  remove_dead_temporaries(at.dir.get(), at.name);
  if (at.existed && (at.info.st_nlink > 1 || at.mount_point)) {
    return rewrite_in_place(at, content, expected, deadline, error);
  }
  std::string temp;
  std::string missed;
  const int written = write_temporary(at, content, temp, missed, error);
  if (written < 0) return false;
  int moved = 1;
  if (written == 0) moved = move_into_place(at, temp, expected, error);
  if (moved <= 0) return moved == 0;
  // What a new file can't be given (or a mount point found only by the
  // rename) stays when the file itself is rewritten.
  if (rewrite_in_place(at, content, expected, deadline, error)) return true;
  if (!missed.empty()) error += "; a new file could not keep " + missed;
  return false;
}

}  // namespace quarvel
