// Opening input files without blocking, regular files only.
#include "common/qv_input_file.h"

#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/qv_held_folder.h"
#include "common/qv_open_files.h"
#include "common/qv_own_modes.h"
#include "common/qv_quoting.h"
#include "common/qv_trust.h"

namespace quarvel {

namespace {

// The system's words for an error, or the descriptor limit with its number.
std::string error_cause(int error) {
  return is_too_many_open_files(error) ? too_many_open_files_text(error)
                                       : std::string(std::strerror(error));
}

// Words for a non-regular file type; a regular file or any type not listed gets "not a regular
// file".
std::string kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a FIFO";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    default:
      return "not a regular file";
  }
}

}  // namespace

Fd open_regular_input(const std::string& path, struct stat& info,
                      std::string& error, LinkAtInput link) {
  const std::string shown = quarvel_common::single_quoted(path);
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO or for a lease; O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (link == LinkAtInput::refuse) flags |= O_NOFOLLOW;
  Fd fd(::open(path.c_str(), flags));
  // An fstat failure is reported like an open failure; the opened descriptor closes as `fd` goes
  // out of scope.
  if (!fd.ok() || ::fstat(fd.get(), &info) != 0) {
    const int failed = errno;
    // The open does not wait for another process's lease on the file.
    error = "Can't read " + shown + ": " +
            (failed == EWOULDBLOCK
                 ? std::string("another process holds a lease on it")
                 : std::string(std::strerror(failed)));
    // errno is set again after the message is built so the caller can still read the cause.
    errno = failed;
    return Fd();
  }
  if (!S_ISREG(info.st_mode)) {
    error = "Can't read " + shown + ": not a regular file";
    // errno 0 marks the not-a-regular-file case, by which read_regular_input tells it apart and
    // takes the type from `info`, which fstat filled.
    errno = 0;
    return Fd();
  }
  // Reads of a regular file never wait; the flag goes only so that later
  // users see an ordinary descriptor.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    const int failed = errno;
    error = "Can't read " + shown + ": " + std::strerror(failed);
    errno = failed;
    return Fd();
  }
  return fd;
}

Fd open_regular_input(const std::string& path, std::string& error,
                      LinkAtInput link) {
  struct stat info {};
  return open_regular_input(path, info, error, link);
}

OwnInput open_own_input(const std::string& path, Fd& fd, struct stat& info,
                        std::string& cause) {
  fd.reset();
  cause.clear();
  // Splits the path as HeldFolder::open does: "/etc/x" gives folder "/etc" and name "x", "x" gives
  // "." and "x".
  std::string spelled = path;
  while (spelled.size() > 1 && spelled.back() == '/') spelled.pop_back();
  const std::string::size_type slash = spelled.rfind('/');
  const std::string folder_path =
      slash == std::string::npos ? "."
                                 : spelled.substr(0, slash == 0 ? 1 : slash);
  const std::string name =
      slash == std::string::npos ? spelled : spelled.substr(slash + 1);
  // A name that can only be a folder is reported as "a directory" without touching the file
  // system.
  if (name.empty() || name == "." || name == "..") {
    cause = kind_of(S_IFDIR);
    return OwnInput::failed;
  }
  std::string error;
  bool made = false;
  const HeldFolder folder =
      HeldFolder::open_walking(folder_path, false, 0, made, error);
  if (folder.missing()) return OwnInput::missing;
  if (!folder.ok()) {
    // errno is what the failed walk left; the descriptor limit is reported in its own words
    // instead of the walk's predicate.
    if (is_too_many_open_files(errno)) {
      cause = error_cause(errno);
      return OwnInput::failed;
    }
    cause = "lies in the folder " + as_quoted(folder_path) + ", which " + error;
    // Refused only when the walk's predicate says the folder can't be reached safely; any other
    // failure is plain failed.
    return error.rfind("can't be reached safely", 0) == 0 ? OwnInput::refused
                                                          : OwnInput::failed;
  }
  Fd opened(
      ::openat(folder.fd(), name.c_str(),
               O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.ok()) {
    const int failed = errno;
    struct stat there {};
    if (failed == ENOENT) return OwnInput::missing;
    // With O_NOFOLLOW a link at the name fails with ELOOP or EMLINK; a second look confirms it is
    // a link before one is named, and gives its owner.
    if ((failed == ELOOP || failed == EMLINK) &&
        ::fstatat(folder.fd(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) ==
            0 &&
        S_ISLNK(there.st_mode)) {
      cause = "a symbolic link (owner uid " + std::to_string(there.st_uid) +
              "), which an input is never read through";
      return OwnInput::failed;
    }
    cause = error_cause(failed);
    return OwnInput::failed;
  }
  struct stat st {};
  struct stat in {};
  // The folder is looked at again to judge the step from it to the file.
  if (::fstat(opened.get(), &st) != 0 || ::fstat(folder.fd(), &in) != 0) {
    cause = error_cause(errno);
    return OwnInput::failed;
  }
  if (!S_ISREG(st.st_mode)) {
    cause = kind_of(st.st_mode);
    info = st;
    return OwnInput::failed;
  }
  // The file's own verdict comes first and the step to it counts only when the file passes, so
  // `cause` holds the first refusal.
  cause = trust::may_read_as_input(st).why;
  const trust::Verdict place = trust::may_step(in, st);
  if (cause.empty() && !place)
    cause = "can't be reached safely: it (owner uid " +
            std::to_string(st.st_uid) + ") lies in " + as_quoted(folder_path) +
            ", which " + place.why;
  // `info` is filled for a refused file too, so the caller can show its owner and mode.
  info = st;
  if (!cause.empty()) return OwnInput::refused;
  // Reads of a regular file never wait; the flag goes so that later users
  // see an ordinary descriptor.
  const int status = ::fcntl(opened.get(), F_GETFL);
  if (status < 0 || ::fcntl(opened.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    cause = error_cause(errno);
    return OwnInput::failed;
  }
  fd = std::move(opened);
  return OwnInput::opened;
}

// pread from offset 0 to end of file leaves the descriptor's own position unused and unmoved;
// reads cut short by a signal are retried, and on failure `content` is left as it was.
bool read_input_descriptor(int fd, std::string& content, std::string& cause) {
  struct stat st {};
  std::string bytes;
  // Room for the whole file at once: a secret is not left behind in memory
  // given back while the text grows.
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    bytes.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buffer[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      cause = error_cause(errno);
      ::explicit_bzero(buffer, sizeof buffer);
      return false;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  ::explicit_bzero(buffer, sizeof buffer);
  // swap hands the old content to `bytes`, freed on return; the stack buffer is wiped on both the
  // failure and success paths.
  content.swap(bytes);
  return true;
}

InputRead read_regular_input(const std::string& path, std::string& content,
                             struct stat& info, std::string& cause) {
  struct stat opened {};
  std::string error;
  // `info` is set only after a full read; on failure `cause` gets the file's type, a dangling link
  // or the system's words.
  const Fd fd = open_regular_input(path, opened, error);
  if (!fd.ok()) {
    const int failed = errno;
    if (failed == 0) {
      cause = kind_of(opened.st_mode);
      return InputRead::failed;
    }
    // ENOENT may come from a dangling link at or on the path; only when none is found is the input
    // missing.
    if (failed == ENOENT) {
      cause = dangling_link_on_the_way(path);
      if (cause.empty()) return InputRead::missing;
      return InputRead::failed;
    }
    cause = error_cause(failed);
    return InputRead::failed;
  }
  if (!read_input_descriptor(fd.get(), content, cause))
    return InputRead::failed;
  info = opened;
  return InputRead::read;
}

// Nothing was found at `path`: the symbolic link at it or on its way that
// names nothing, in words; empty when the path is simply missing (its
// nearest existing step is no such link).
std::string dangling_link_on_the_way(const std::string& path) {
  // Walks up one trailing component at a time until some step exists: "/a/b/c" tries "/a/b/c",
  // "/a/b", "/a" and stops before "/"; a relative "a/b" tries "a/b" and "a".
  std::string step = path;
  for (;;) {
    struct stat seen {};
    if (::lstat(step.c_str(), &seen) == 0) {
      struct stat target {};
      // Only the nearest existing step is judged: a non-link, or a link whose target resolves,
      // means the path is simply missing.
      if (!S_ISLNK(seen.st_mode) || ::stat(step.c_str(), &target) == 0)
        return "";
      char to[PATH_MAX];
      // readlink adds no terminator, so `size` bytes are taken; a link that can't be read is shown
      // as empty quotes.
      const ssize_t size = ::readlink(step.c_str(), to, sizeof to);
      const std::string shown =
          as_quoted(size > 0 ? std::string(to, static_cast<size_t>(size)) : "");
      if (step == path)
        return "a symbolic link to " + shown + ", which names nothing";
      return "the symbolic link " + as_quoted(step) + " on its way leads to " +
             shown + ", which names nothing";
    }
    const std::size_t slash = step.find_last_not_of('/');
    const std::size_t parent =
        slash == std::string::npos ? slash : step.find_last_of('/', slash);
    if (parent == std::string::npos || parent == 0) return "";
    step.resize(parent);
  }
}

// errno is read straight after lstat, before the walk up can change it; true only when ENOENT is
// not explained by a dangling link.
bool nothing_at(const std::string& path) {
  struct stat seen {};
  return ::lstat(path.c_str(), &seen) != 0 && errno == ENOENT &&
         dangling_link_on_the_way(path).empty();
}

}  // namespace quarvel
