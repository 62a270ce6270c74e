// Removing what another user left at a name of a lock folder.
#include "common/qv_foreign_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/qv_quoting.h"
#include "common/qv_remove_tree.h"

namespace quarvel {

std::string foreign_entry_kind(int folder, const std::string& name,
                               const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(4096);
    const ssize_t n =
        ::readlinkat(folder, name.c_str(), target.data(), target.size());
    return "a symbolic link to " +
           as_quoted(
               n < 0 ? std::string("?")
                     : std::string(target.data(), static_cast<std::size_t>(n)));
  }
  if (st.st_uid != ::geteuid())
    return S_ISREG(st.st_mode)   ? "a file"
           : S_ISDIR(st.st_mode) ? "a folder"
                                 : "a special file";
  if (S_ISREG(st.st_mode) && st.st_nlink != 1)
    return "a file with " + std::to_string(st.st_nlink) + " hard links";
  return {};
}

bool remove_foreign_entry(const HeldFolder& held, const std::string& name,
                          ForeignEntry& found) {
  const int folder = held.fd();
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  const std::string what = foreign_entry_kind(folder, name, st);
  if (what.empty()) return false;
  struct stat now {};
  if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    return false;
  }
  // A folder goes with whatever it holds (its owner may have filled it while
  // the folder above was open, and can't empty it now that it is closed),
  // never across a mount and never through a link.
  if (S_ISDIR(st.st_mode) ? !remove_tree(held, name, TreeOwner::kThisRun)
                          : ::unlinkat(folder, name.c_str(), 0) != 0) {
    return false;
  }
  found.what = what;
  found.owner = st.st_uid;
  return true;
}

}  // namespace quarvel
