// The BTRFS module's construction and its simple hooks.
#include "btrfs/qv_module_btrfs.h"

#include <iostream>

#include <boost/filesystem.hpp>

#include "common/qv_logger.h"
#include "common/qv_version.h"

QvModuleBTRFS::QvModuleBTRFS(QvModuleOptions options)
    : QvModuleUniversal(options) {
  // A restore writes straight into the caller's directory: never delete it.
  remove_tmp_directory_on_close = false;
}

QvModuleBTRFS::~QvModuleBTRFS() = default;

std::string QvModuleBTRFS::get_full_module_version() {
  return quarvel::version_current_string + "." + "f97591e";
}

void QvModuleBTRFS::autonomous_options() {
  std::cout << "file_list"
            << " : boolean "
            << "Save listing of files in the archive" << std::endl
            << "numeric_owner"
            << " : boolean "
            << "Use uid and gid in the archive file list instead of username "
               "and groupname"
            << std::endl
            << "script_before_snapshot"
            << " : string "
            << "Script to run before BTRFS snapshot is created" << std::endl
            << "script_after_snapshot"
            << " : string "
            << "Script to run after BTRFS snapshot is created" << std::endl;
}

void QvModuleBTRFS::make_archiving() {
  QvLogStream(QvLogLvl::Error) << "No archiving capability" << std::endl;
}

// The restore goes into the given directory itself; without one the
// archiver would be handed the root directory.
int QvModuleBTRFS::define_restore_directory() {
  if (!options_.tmp_operation_directory.empty()) return 0;
  QvLogStream(QvLogLvl::Error)
      << "virtual int QvModuleBTRFS::define_restore_directory()"
      << ": no restore directory given" << std::endl;
  return 1;
}
