// The tasks folder and the files of one task in it: who may change the
// folder, what of another user's at a task's names goes, and the bound of
// the task's storage file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace quarvel::module {

// Only root writes task files (the backup client, as root) besides the run
// itself: nobody else adds, removes or renames an entry there.
inline constexpr mode_t kTasksFolderMode = 0755;

// The most bytes a task's storage file may hold (4 MiB).  A real one holds a
// few records of a few hundred bytes each; anything larger is not read.
inline constexpr std::uint64_t kStorageFileLimit = 4 * 1024 * 1024;

// "/opt/quarvel/var/tasks/" + task id + ".client_defined_storages".
std::string storage_file(const std::string& task_id);

// The start of an operation on a task's data.  The tasks folder, when it
// stands at its own name (a link there is the admin's choice of a folder
// elsewhere, shared maybe, and is left as it is) and is the run's user's, is
// narrowed to kTasksFolderMode: a sticky folder or one group or others may
// write loses those bits, with a Warning naming it and its old mode.  Once
// nobody but root and the run's user can change the folder, what another
// user left at the names of task `task_id` there (its storage file and its
// two signature files) is removed while it is still what was
// seen, never through a link, with a Warning naming it and its owner.
// Anything else (a folder another user owns, an entry that can't be
// removed) stays: the readers and writers of the task files judge each file
// and name what stands against it.  Writes only log records.
void keep_tasks_folder(const std::string& task_id);

}  // namespace quarvel::module
