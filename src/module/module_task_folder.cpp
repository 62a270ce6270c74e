// The tasks folder kept as only root and the run's user can change it.
#include "module/module_task_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/qv_foreign_entry.h"
#include "common/qv_held_folder.h"
#include "common/qv_logger.h"
#include "common/qv_own_modes.h"
#include "common/qv_paths.h"
#include "common/qv_trust.h"
#include "module/qv_module_esign.h"

namespace quarvel::module {

namespace {

// The name of `path` in the tasks folder.
std::string name_in_tasks_folder(const std::string& path) {
  return path.substr(path.find_last_of('/') + 1);
}

// Removes what a user other than root and the run's stands at `name` in the
// held tasks folder, while it is still what was seen.
void clear_foreign_entry(const HeldFolder& folder, const std::string& shown,
                         const std::string& name) {
  struct stat seen {};
  if (::fstatat(folder.fd(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
      trust::trusted_owner(seen.st_uid))
    return;
  ForeignEntry found;
  if (!remove_foreign_entry(folder, name, found)) {
    QvLogStream(QvLogLvl::Warning)
        << "task file " << shown << name << ": what stands at its name ("
        << trust::owner_and_mode(seen) << ") can't be removed ("
        << std::strerror(errno) << "); remove it" << std::endl;
    return;
  }
  QvLogStream(QvLogLvl::Warning)
      << "task file " << shown << name << ": " << found.what << " of user "
      << found.owner << " (" << trust::owner_and_mode(seen)
      << ") stood at its name; it was removed" << std::endl;
}

}  // namespace

std::string storage_file(const std::string& task_id) {
  return std::string(path::kTasksDirectory) + task_id +
         ".client_defined_storages";
}

void keep_tasks_folder(const std::string& task_id) {
  const std::string shown = path::kTasksDirectory;
  // Without its last "/": a link at the folder's name is not followed.
  const std::string at_name = shown.substr(0, shown.find_last_not_of('/') + 1);
  std::string error;
  const HeldFolder folder =
      HeldFolder::open(at_name, LinkAtFolder::refuse, error);
  if (!folder.ok()) return;
  struct stat before {};
  if (::fstat(folder.fd(), &before) != 0) return;
  if (keep_own(folder.fd(), kTasksFolderMode).empty() &&
      (before.st_mode & 07777 & ~kTasksFolderMode) != 0)
    QvLogStream(QvLogLvl::Warning)
        << "the tasks folder " << shown << " (" << trust::owner_and_mode(before)
        << ") could be changed by other users; it was narrowed to mode "
        << mode_text(kTasksFolderMode) << std::endl;
  struct stat now {};
  if (task_id.empty() || ::fstat(folder.fd(), &now) != 0 ||
      !trust::trusted_owner(now.st_uid) || trust::others_may_write(now))
    return;
  // The task secret is not among them: one of another user's is refused by
  // its reader, naming its owner, as the client may have written the secret
  // into it (it must be written anew either way).
  const std::vector<std::string> names = {
      name_in_tasks_folder(storage_file(task_id)),
      name_in_tasks_folder(esign_archive_file(task_id)),
      name_in_tasks_folder(esign_snapshot_file(task_id)),
  };
  for (const std::string& name : names)
    clear_foreign_entry(folder, shown, name);
}

}  // namespace quarvel::module
