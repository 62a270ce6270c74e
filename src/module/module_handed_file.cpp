// A file handed to a program by its name in a held folder, and what may
// stand beside it.
#include "module/module_handed_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/qv_quoting.h"
#include "common/qv_trust.h"

namespace quarvel::module {

namespace {

using trust::others_may_write;
using trust::trusted_owner;

// The names the archiver keeps beside a file of its own: its stem and a
// dot, then anything ("N.meta" has "N.0.snar" beside it).
std::vector<std::string> neighbours(int folder, const std::string& name) {
  std::vector<std::string> found;
  const std::string::size_type dot = name.rfind('.');
  const std::string prefix =
      dot == std::string::npos ? name + "." : name.substr(0, dot + 1);
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return found;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return found;
  }
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string entry_name = entry->d_name;
    if (entry_name != name && entry_name.compare(0, prefix.size(), prefix) == 0)
      found.push_back(entry_name);
  }
  ::closedir(dir);
  return found;
}

// Why a program must not read `st`, found beside the handed file in a
// folder others may add to; empty when only root or the run's user could
// have put it there.
bool put_by_another_user(const struct stat& st) {
  return !trusted_owner(st.st_uid) ||
         (!S_ISLNK(st.st_mode) && others_may_write(st));
}

std::string what_it_is(const struct stat& st) {
  return S_ISLNK(st.st_mode) ? "a symbolic link (" + trust::owner_text(st) + ")"
                             : "a file (" + trust::owner_and_mode(st) + ")";
}

}  // namespace

std::string HandedFile::take(HeldFolder folder, const std::string& name,
                             const struct stat* checked) {
  reset();
  struct stat held {};
  if (!folder.ok() || ::fstat(folder.fd(), &held) != 0)
    return "can't be held in its folder";
  const std::string where = as_quoted(folder.path());
  if (!trusted_owner(held.st_uid))
    return "is in the folder " + where + " of another user (" +
           trust::owner_and_mode(held) + ")";
  const bool open = others_may_write(held);
  // Any user may make a missing name in a sticky folder.
  if (open && ((held.st_mode & S_ISVTX) == 0 || checked == nullptr))
    return "is in the folder " + where + " (" + trust::owner_and_mode(held) +
           "), where another user can put their own file at its name";
  for (const std::string& beside : neighbours(folder.fd(), name)) {
    struct stat st {};
    if (::fstatat(folder.fd(), beside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;  // gone meanwhile: nothing of it can be read
    if (open && put_by_another_user(st))
      return "has " + as_quoted(folder.path() + "/" + beside) + ", " +
             what_it_is(st) + ", beside it in the sticky folder " + where +
             ", which another user may have put there";
  }
  folder_ = std::move(folder);
  name_ = name;
  missing_ = checked == nullptr;
  dev_ = missing_ ? 0 : checked->st_dev;
  ino_ = missing_ ? 0 : checked->st_ino;
  open_to_others_ = open;
  return {};
}

std::string HandedFile::take_path(const std::string& path,
                                  const struct stat* checked) {
  reset();
  const boost::filesystem::path file(path);
  boost::filesystem::path folder =
      file.has_parent_path() ? file.parent_path() : ".";
  boost::filesystem::path name = file.filename();
  bool made = false;
  std::string error;
  HeldFolder held =
      HeldFolder::open_walking(folder.string(), false, 0, made, error);
  while (!held.ok() && held.missing() && checked == nullptr &&
         folder.has_parent_path() && folder.parent_path() != folder) {
    name = folder.filename() / name;
    folder = folder.parent_path();
    held = HeldFolder::open_walking(folder.string(), false, 0, made, error);
  }
  if (!held.ok())
    return "is in the folder " + as_quoted(folder.string()) + ", which " +
           (error.empty() ? std::string("can't be opened") : error);
  struct stat there {};
  if (checked != nullptr &&
      (::fstatat(held.fd(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
       there.st_dev != checked->st_dev || there.st_ino != checked->st_ino))
    return "changed while it was checked";
  return take(std::move(held), name.string(), checked);
}

std::string HandedFile::changed() const {
  if (!ok()) return {};
  const std::string path = this->path();
  struct stat st {};
  if (::fstatat(folder_.fd(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (missing_ && (errno == ENOENT || errno == ENOTDIR)) return {};
    return errno == ENOENT
               ? "nothing stands at " + as_quoted(path) + " now"
               : "what stands at " + as_quoted(path) + " can't be seen (" +
                     std::strerror(errno) + ")";
  }
  if (missing_ || st.st_dev != dev_ || st.st_ino != ino_)
    return (S_ISLNK(st.st_mode) ? what_it_is(st)
                                : (missing_ ? "a file (" : "another file (") +
                                      trust::owner_and_mode(st) + ")") +
           " stands at " + as_quoted(path) + " now";
  // Where others may add entries, nothing of theirs may have joined it.
  if (!open_to_others_) return {};
  for (const std::string& beside : neighbours(folder_.fd(), name_)) {
    if (::fstatat(folder_.fd(), beside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    if (put_by_another_user(st))
      return what_it_is(st) + " stands beside it at " +
             as_quoted(folder_.path() + "/" + beside) + " now";
  }
  return {};
}

void HandedFile::reset() {
  folder_.reset();
  name_.clear();
  dev_ = 0;
  ino_ = 0;
  missing_ = false;
  open_to_others_ = false;
}

}  // namespace quarvel::module
