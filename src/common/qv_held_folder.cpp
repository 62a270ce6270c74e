// Folders held open from their check to their last use.
#include "common/qv_held_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/qv_quoting.h"
#include "common/qv_trust.h"

namespace quarvel {

namespace {

using trust::owner_text;

// The system's words for `error` (strerror), used inside the parenthesised causes of the messages
// below.
std::string system_error(int error) { return std::strerror(error); }

// Why `name` in `parent` could not be opened as a folder without following a
// link; sets `missing` when nothing is there.
std::string open_failure(int parent, const std::string& name, int error,
                         bool& missing) {
  struct stat st {};
  // ENOENT alone counts as missing: the caller then reports missing() and leaves `error` empty
  // instead of giving a cause.
  if (error == ENOENT) {
    missing = true;
    return {};
  }
  // Looks at the entry without following it, to tell a link (refused by O_NOFOLLOW) or a
  // non-folder (refused by O_DIRECTORY) apart from other failures; when even this look fails, the
  // generic cause with the open's own errno is given.
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "is not a directory";
  }
  return "can't be opened (" + system_error(error) + ")";
}

// Links followed on one walk before it gives up, as the kernel does.
constexpr int kMostLinks = 40;

// Joins without doubling the root's slash: below("/", "a") is "/a", below("/x", "a") is "/x/a",
// below(".", "a") is "./a".
std::string below(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Drops the last component textually: above("/x/y") is "/x" and above("/x") is "/"; a spelling
// with no slash, which the walk only has for its starting ".", gets "/.." appended, giving "./..".
std::string above(const std::string& folder) {
  const std::string::size_type slash = folder.rfind('/');
  if (slash == std::string::npos) return folder + "/..";
  return slash == 0 ? "/" : folder.substr(0, slash);
}

void push_components(std::deque<std::string>& todo, const std::string& path) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  // The `<=` lets a last component with no slash after it be taken before the npos break.
  while (start <= path.size()) {
    const std::string::size_type slash = path.find('/', start);
    const std::string part = path.substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

// `name` in `folder` opened as a folder, never through a link at its end,
// and seen; not ok() (errno set) when either fails.
Fd open_folder_at(int folder, const char* name, struct stat& st) {
  // O_NOFOLLOW refuses a link at `name` itself; in this file `name` is always a single component,
  // "." or "..", or "/", so no earlier link can be followed.
  Fd fd(
      ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // errno is saved around reset() so callers read fstat's cause rather than anything the close
  // left behind.
  if (fd.ok() && ::fstat(fd.get(), &st) != 0) {
    const int e = errno;
    fd.reset();
    errno = e;
  }
  return fd;
}

// Takes dev/ino from the open descriptor, so the identity is that of what was actually opened, not
// of whatever now stands at its name.
bool identity(int fd, dev_t& dev, ino_t& ino) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  dev = st.st_dev;
  ino = st.st_ino;
  return true;
}

}  // namespace

// statx neither follows a final link nor triggers an automount and asks only for type and inode;
// ENOTDIR, like ENOENT, means something on the way is no longer a folder, so nothing stands at the
// path.
std::string what_stands_at(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_TYPE | STATX_INO, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "nothing stands there now";
    return "what stands there now can't be seen (" + system_error(errno) + ")";
  }
  if (S_ISLNK(st.stx_mode)) {
    // readlink adds no terminator, so exactly `n` bytes are taken as the target; "?" is shown when
    // the link can't be read.
    std::vector<char> target(4096);
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    const std::string to =
        n < 0 ? std::string("?")
              : std::string(target.data(), static_cast<std::size_t>(n));
    return "a symbolic link to " + as_quoted(to) + " stands there now";
  }
  if (!S_ISDIR(st.stx_mode))
    return "a file that is not a folder stands there now";
  // The mount-root bit counts only when the kernel reports it as supported in stx_attributes_mask;
  // otherwise the folder is called "another folder".
  const bool mount_root =
      (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
      (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return std::string(mount_root ? "a mount point" : "another folder") +
         " stands there now (device " + std::to_string(st.stx_dev_major) + ":" +
         std::to_string(st.stx_dev_minor) + ", inode " +
         std::to_string(st.stx_ino) + ")";
}

// Splits `path` into the folder above and the last name after stripping trailing slashes: "a/b/"
// gives "a" and "b", "/x" gives "/" and "x", "x" gives "." and "x", "/" gives "/" and ".". Only
// the last name is opened relative to the held parent; the parent itself is opened by path,
// following any links in it.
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
  // Only an empty `path` gets here, since any non-empty spelling leaves a name.
  if (name.empty()) {
    error = "names no folder";
    return held;
  }
  Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.ok()) {
    const int e = errno;
    // A parent that is absent or not a folder makes the folder itself missing, with `error` left
    // empty.
    if (e == ENOENT || e == ENOTDIR)
      held.missing_ = true;
    else
      error = "lies in a folder that can't be opened (" + system_error(e) + ")";
    return held;
  }
  struct stat st {};
  // followed_ is true only with LinkAtFolder::follow when the entry is a link at the moment it is
  // looked at, before the open follows it; moved() then skips the check by name in the parent.
  held.followed_ =
      link == LinkAtFolder::follow &&
      ::fstatat(parent_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode);
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC |
                    (link == LinkAtFolder::refuse ? O_NOFOLLOW : 0);
  held.open_below(std::move(parent_fd), name, flags, error);
  return held;
}

// path_ is set even on failure so messages show which path was meant; empty names, ".", ".." and
// names with a slash are refused because they would not name an entry of `parent` itself.
HeldFolder HeldFolder::open_in(const HeldFolder& parent,
                               const std::string& name, std::string& error) {
  HeldFolder held;
  held.path_ = parent.path_ + "/" + name;
  if (!parent.ok() || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos) {
    error = "names no folder of its own";
    return held;
  }
  // The parent's descriptor is duplicated with close-on-exec so the new object owns its own
  // parent_ and stays valid when `parent` is reset or destroyed.
  Fd parent_copy(::fcntl(parent.fd(), F_DUPFD_CLOEXEC, 0));
  if (!parent_copy.ok()) {
    error = "can't be opened (" + system_error(errno) + ")";
    return held;
  }
  held.open_below(std::move(parent_copy), name,
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, error);
  return held;
}

// name_, parent_ and dir_ are taken only after both the open and the fstat succeed, so any failure
// leaves this object not ok(), and `dir` and `parent` close as they go out of scope.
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
  // When `parent` is not ok() or the name is empty or has a slash, nothing is made and open_in
  // gives the error; EEXIST also falls through to open_in with `made` false, so what already stood
  // there is opened without a link for the caller to judge.
  if (parent.ok() && !name.empty() && name.find('/') == std::string::npos) {
    if (::mkdirat(parent.fd(), name.c_str(), 0700) == 0) {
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

HeldFolder HeldFolder::open_walking(const std::string& path, bool make,
                                    mode_t mode, bool& made,
                                    std::string& error) {
  HeldFolder held;
  held.path_ = path;
  made = false;
  if (path.empty()) {
    error = "names no folder";
    return held;
  }
  // Both lambdas set `error` and hand back `held`, which is not ok() at that point, so each early
  // return reports failure with path_ set.
  const auto unreachable = [&](const std::string& where, int why) {
    error = "can't be reached (" + where + ": " + system_error(why) + ")";
    return std::move(held);
  };
  const auto refuse = [&](const std::string& why) {
    error = "can't be reached safely: " + why;
    return std::move(held);
  };
  std::string at = path[0] == '/' ? "/" : ".";  // the folder reached so far
  struct stat folder_st {};
  // Opened through "." or "/" itself, so the walk starts at the working folder or the root as this
  // process sees them.
  Fd folder = open_folder_at(AT_FDCWD, at.c_str(), folder_st);
  if (!folder.ok()) return unreachable(at, errno);
  // Only links no other user could have laid are followed, and every step
  // of a target is judged in the folder it is taken from, as any other step.
  Fd parent;
  // With no step taken, as for "/" alone, name_ stays "." and parent_ not ok(), so moved() checks
  // only by path.
  std::string name = ".";
  bool followed = false;
  bool made_last = false;
  int links = 0;
  std::deque<std::string> todo;
  push_components(todo, path);
  while (!todo.empty()) {
    const std::string step = todo.front();
    todo.pop_front();
    const std::string step_path = below(at, step);
    struct stat st {};
    if (step == "..") {
      // Up from F to its parent P, wherever F lies now: F's place in P must
      // be one no other user could have given it (a folder moved into a
      // folder others may write leads wherever they moved it), whatever the
      // spelling or the link that led to F promised.
      Fd up = open_folder_at(folder.get(), "..", st);
      if (!up.ok()) return unreachable(step_path, errno);
      // may_step gets the parent's stat first and the folder's second, as for a step down from P
      // to F.
      const trust::Verdict place = trust::may_step(st, folder_st);
      if (!place)
        return refuse(as_quoted(at) + " (" + owner_text(folder_st) +
                      ") lies in " + as_quoted(above(at)) + ", which " +
                      place.why);
      // The grandparent is not held, so a folder reached by ".." has no parent_.
      parent.reset();
      followed = true;  // the name no longer leads down to the folder
      folder = std::move(up);
      folder_st = st;
      at = above(at);
      made_last = false;
      continue;
    }
    bool made_now = false;
    // A look without following decides the step; ENOENT means missing (or made with `make`), any
    // other error ends the walk.
    if (::fstatat(folder.get(), step.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return unreachable(step_path, errno);
      if (!make) {
        held.missing_ = true;
        return held;
      }
      // What a later walk would refuse is not made: the folder would be
      // the run's user's inside a folder (or behind a link) of another.
      const trust::Verdict room = trust::may_make_in(folder_st);
      if (!room)
        return refuse(as_quoted(step_path) + " would be made (owner uid " +
                      std::to_string(::geteuid()) + ") in " + as_quoted(at) +
                      ", which " + room.why);
      // EEXIST means a folder appeared between the look and mkdirat: made_now stays false, so the
      // entry is looked at again and judged like any found entry.
      made_now = ::mkdirat(folder.get(), step.c_str(), mode) == 0;
      if (!made_now && errno != EEXIST) {
        error =
            "can't be made (" + step_path + ": " + system_error(errno) + ")";
        return held;
      }
      if (::fstatat(folder.get(), step.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return unreachable(step_path, errno);
    }
    if (S_ISLNK(st.st_mode)) {
      const trust::Verdict laid = trust::may_follow_link(folder_st, st);
      if (!laid)
        return refuse("the link " + as_quoted(step_path) + " (" +
                      owner_text(st) +
                      ") is a symbolic link another user could have placed: " +
                      as_quoted(at) + " " + laid.why + "; it is not followed");
      // The 41st link on one walk fails with ELOOP.
      if (++links > kMostLinks) return unreachable(step_path, ELOOP);
      std::vector<char> target(4096);
      const ssize_t n = ::readlinkat(folder.get(), step.c_str(), target.data(),
                                     target.size());
      // A target that fills the whole buffer may be cut short and an empty one names nothing; the
      // empty one is reported as ENAMETOOLONG too.
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
        return unreachable(step_path, n < 0 ? errno : ENAMETOOLONG);
      const std::string to(target.data(), static_cast<std::size_t>(n));
      followed = true;
      // An absolute target restarts at the root; a relative one is resolved from the folder
      // holding the link, which `folder` still is.
      if (to[0] == '/') {
        folder = open_folder_at(AT_FDCWD, "/", folder_st);
        if (!folder.ok()) return unreachable("/", errno);
        at = "/";
      }
      push_components(todo, to);
      continue;
    }
    // A folder this walk just made skips may_step, since may_make_in already allowed making it
    // there.
    if (!made_now) {
      const trust::Verdict safe = trust::may_step(folder_st, st);
      if (!safe)
        return refuse(as_quoted(step_path) + " (" + owner_text(st) +
                      ") is reached from " + as_quoted(at) + ", which " +
                      safe.why);
    }
    if (!S_ISDIR(st.st_mode)) {
      // A non-folder before the last step is ENOTDIR; at the last step it gets the plain
      // predicate.
      if (!todo.empty()) return unreachable(step_path, ENOTDIR);
      error = "is not a directory";
      return held;
    }
    struct stat next_st {};
    // The entry is opened with O_NOFOLLOW and its identity compared with the look above, so
    // something swapped in between look and open is refused, not followed.
    Fd next = open_folder_at(folder.get(), step.c_str(), next_st);
    if (!next.ok()) return unreachable(step_path, errno);
    if (next_st.st_dev != st.st_dev || next_st.st_ino != st.st_ino)
      return refuse(as_quoted(step_path) + " changed while it was resolved");
    // A folder made here gets exactly `mode`, whatever the umask took away.
    if (made_now && (next_st.st_mode & 07777) != mode &&
        ::fchmod(next.get(), mode) == 0)
      next_st.st_mode = (next_st.st_mode & ~07777) | mode;
    // The folder left becomes parent_, so at the end parent_ holds the folder of the last step and
    // name_ its entry.
    parent = std::move(folder);
    name = step;
    folder = std::move(next);
    folder_st = next_st;
    at = step_path;
    made_last = made_now;
  }
  held.dev_ = folder_st.st_dev;
  held.ino_ = folder_st.st_ino;
  held.name_ = name;
  held.parent_ = std::move(parent);
  held.dir_ = std::move(folder);
  held.followed_ = followed;
  // Only the last step counts: a folder made on the way and then walked through leaves `made`
  // false unless the last step made one too, and a final ".." step clears it.
  made = made_last;
  return held;
}

// Checks first by path as an outside program would, following links; then, unless the folder came
// through a link or "..", or no parent is held, checks the entry name_ in the held parent without
// following it.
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

// Uses this process's pid rather than /proc/self, since in a child self names the child; the path
// leads there only while `fd` stays open in this process.
std::string descriptor_path(int fd) {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
}

// Meaningful only while ok(); dir_ must stay open for as long as the started program uses the
// path.
std::string HeldFolder::reach() const { return descriptor_path(dir_.get()); }

std::string HeldFolder::reach(const std::string& name) const {
  return reach() + "/" + name;
}

// path_, name_, dev_ and ino_ are kept; only the descriptors and the two flags are cleared.
void HeldFolder::reset() {
  dir_.reset();
  parent_.reset();
  missing_ = false;
  followed_ = false;
}

}  // namespace quarvel
