// The temporary signature files of a verification in a client-defined
// storage: where they lie, and their removal (also from clean-up after a
// termination signal).
#pragma once

#include <string>

namespace quarvel::module {

// "/opt/quarvel/var/tasks/task_" + task id + ".archive.sign".
std::string esign_archive_file(const std::string& task_id);
// "/opt/quarvel/var/tasks/task_" + task id + ".snapshot.sign".
std::string esign_snapshot_file(const std::string& task_id);

// The end of a check, and the clean-up of a termination: removes the
// signature files the check this process runs has written (they exist only
// meanwhile), with a Debug record for each one removed; a file of the same
// name the check could not open is left alone.  Nothing when no check runs.
// Never throws; a failed removal is an Error record.
void remove_esign_files_of_running_check();

}  // namespace quarvel::module
