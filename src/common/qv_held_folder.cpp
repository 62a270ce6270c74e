// Folders held open from their check to their last use.
#include "common/qv_held_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/qv_quoting.h"

namespace quarvel {

namespace {

std::string system_error(int error) { return std::strerror(error); }

// Why `name` in `parent` could not be opened as a folder without following a
// link; sets `missing` when nothing is there.
std::string open_failure(int parent, const std::string& name, int error,
                         bool& missing) {
  struct stat st {};
  if (error == ENOENT) {
    missing = true;
    return {};
  }
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "is not a directory";
  }
  return "can't be opened (" + system_error(error) + ")";
}

bool identity(int fd, dev_t& dev, ino_t& ino) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  dev = st.st_dev;
  ino = st.st_ino;
  return true;
}

}  // namespace

std::string what_stands_at(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_TYPE | STATX_INO, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "nothing stands there now";
    return "what stands there now can't be seen (" + system_error(errno) + ")";
  }
  if (S_ISLNK(st.stx_mode)) {
    std::vector<char> target(4096);
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    const std::string to =
        n < 0 ? std::string("?")
              : std::string(target.data(), static_cast<std::size_t>(n));
    return "a symbolic link to " + as_quoted(to) + " stands there now";
  }
  if (!S_ISDIR(st.stx_mode))
    return "a file that is not a folder stands there now";
  const bool mount_root =
      (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
      (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return std::string(mount_root ? "a mount point" : "another folder") +
         " stands there now (device " + std::to_string(st.stx_dev_major) + ":" +
         std::to_string(st.stx_dev_minor) + ", inode " +
         std::to_string(st.stx_ino) + ")";
}

HeldFolder HeldFolder::open(const std::string& path, LinkAtFolder link,
                            std::string& error) {
  HeldFolder held;
  held.path_ = path;
  std::string spelled = path;
  while (spelled.size() > 1 && spelled.back() == '/') spelled.pop_back();
  const std::string::size_type slash = spelled.rfind('/');
  const std::string parent = slash == std::string::npos
                                 ? "."
                                 : spelled.substr(0, slash == 0 ? 1 : slash);
  std::string name =
      slash == std::string::npos ? spelled : spelled.substr(slash + 1);
  if (spelled == "/") name = ".";
  if (name.empty()) {
    error = "names no folder";
    return held;
  }
  Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.ok()) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR)
      held.missing_ = true;
    else
      error = "lies in a folder that can't be opened (" + system_error(e) + ")";
    return held;
  }
  struct stat st {};
  held.followed_ =
      link == LinkAtFolder::follow &&
      ::fstatat(parent_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode);
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC |
                    (link == LinkAtFolder::refuse ? O_NOFOLLOW : 0);
  held.open_below(std::move(parent_fd), name, flags, error);
  return held;
}

HeldFolder HeldFolder::open_in(const HeldFolder& parent,
                               const std::string& name, std::string& error) {
  HeldFolder held;
  held.path_ = parent.path_ + "/" + name;
  if (!parent.ok() || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos) {
    error = "names no folder of its own";
    return held;
  }
  Fd parent_copy(::fcntl(parent.fd(), F_DUPFD_CLOEXEC, 0));
  if (!parent_copy.ok()) {
    error = "can't be opened (" + system_error(errno) + ")";
    return held;
  }
  held.open_below(std::move(parent_copy), name,
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, error);
  return held;
}

void HeldFolder::open_below(Fd parent, const std::string& name, int flags,
                            std::string& error) {
  Fd dir(::openat(parent.get(), name.c_str(), flags));
  if (!dir.ok()) {
    error = open_failure(parent.get(), name, errno, missing_);
    return;
  }
  if (!identity(dir.get(), dev_, ino_)) {
    error = "can't be seen (" + system_error(errno) + ")";
    return;
  }
  name_ = name;
  parent_ = std::move(parent);
  dir_ = std::move(dir);
}

HeldFolder HeldFolder::make_in(const HeldFolder& parent,
                               const std::string& name, bool& made,
                               std::string& error) {
  made = false;
  if (parent.ok() && !name.empty() && name.find('/') == std::string::npos) {
    if (::mkdirat(parent.fd(), name.c_str(), 0777) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      HeldFolder failed;
      failed.path_ = parent.path_ + "/" + name;
      error = "can't be made (" + system_error(errno) + ")";
      return failed;
    }
  }
  return open_in(parent, name, error);
}

std::string HeldFolder::moved() const {
  if (!ok()) return "nothing stands there now";
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_)
    return what_stands_at(path_);
  if (followed_ || !parent_.ok()) return {};
  if (::fstatat(parent_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      st.st_dev != dev_ || st.st_ino != ino_ || !S_ISDIR(st.st_mode))
    return what_stands_at(path_);
  return {};
}

std::string descriptor_path(int fd) {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
}

std::string HeldFolder::reach() const { return descriptor_path(dir_.get()); }

void HeldFolder::reset() {
  dir_.reset();
  parent_.reset();
  missing_ = false;
  followed_ = false;
}

}  // namespace quarvel
