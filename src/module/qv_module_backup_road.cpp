// The roads of backup, backup of a list and replica creation, and the
// resource lock step that every data operation passes first.
#include <boost/filesystem.hpp>
#include <boost/interprocess/sync/lock_options.hpp>

#include "common/qv_logger.h"
#include "common/qv_quoting.h"
#include "module/qv_module_constants.h"
#include "module/qv_module_universal.h"

namespace ec = quarvel::module::exit_code;
using quarvel::as_quoted;

bool QvModuleUniversal::take_resource_lock(
    const std::string& key, quarvel::module::resource_file_scoped_lock& held) {
  if (!options_.single_data_source) return true;
  if (!reassign_resource_locker(key)) return false;
  if (!resource_lock.try_lock()) {
    QvLogStream(QvLogLvl::Error)
        << "resource " << as_quoted(resource_lock.resource_name())
        << " is busy by another process!" << std::endl;
    return false;
  }
  quarvel::module::resource_file_scoped_lock adopted(
      resource_lock, boost::interprocess::accept_ownership);
  held.swap(adopted);
  QvLogStream(QvLogLvl::Debug)
      << "resource" << as_quoted(resource_lock.resource_name()) << " locked."
      << std::endl;
  return true;
}

unsigned int QvModuleUniversal::run_backup_road() {
  const bool replica = options_.operation == OP_CREATE_REPLICA;
  // The messages of a replica join their two halves differently.
  const char* const prefix = replica ? "Backup module: " : "Backup module:";
  const char* const gap = replica ? "" : " ";

  // "/mnt/x" and "/mnt/x/" are one resource: they must exclude each other.
  quarvel::module::resource_file_scoped_lock held;
  if (!take_resource_lock(
          quarvel::module::without_trailing_slash(options_.resource), held))
    return ec::kNotLoaded;

  if (!module_config_loaded()) return ec::kNotLoaded;
  if (options_.tmp_operation_directory.empty()) {
    QvLogStream(QvLogLvl::Error)
        << "Backup module: you must define tmp_operation_directory directory."
        << std::endl;
    return ec::kNoTmpDirectory;
  }
  if (options_.archive_name.empty()) {
    QvLogStream(QvLogLvl::Error)
        << "Backup module: you must define archive name." << std::endl;
    return ec::kNoArchiveName;
  }
  boost::filesystem::create_directories(snapshot_directory_path());
  boost::filesystem::create_directories(leveldb_directory_path());

  if (options_.local_restrictions) {
    switch (options_.operation) {
      case OP_BACKUP_LIST:
        if (!options_.resource_list.check_local_restrictions(
                read_local_restrictions()))
          return ec::kLocalRestriction;
        break;
      case OP_CREATE_REPLICA:
        if (!check_local_restrictions()) {
          QvLogStream(QvLogLvl::Error)
              << "Backup module: " << "Unable to backup this resource "
              << as_quoted(options_.resource) << " due to the local restriction."
              << std::endl;
          return ec::kLocalRestriction;
        }
        break;
      default:
        if (!check_local_restrictions()) {
          QvLogStream(QvLogLvl::Error)
              << "Backup module:" << " Unable to backup this resource "
              << as_quoted(options_.resource) << "." << " Local restriction."
              << std::endl;
          return ec::kLocalRestriction;
        }
        break;
    }
  }
  if (!resource_exists()) {
    QvLogStream(QvLogLvl::Error)
        << prefix << gap << "Unable to backup this resource "
        << as_quoted(options_.resource) << "." << " Resource doesn't exist."
        << std::endl;
    return ec::kNotLoaded;
  }
  if (!options_.reference_snapshot.empty() &&
      unpack_snapshot_file(options_.reference_snapshot) != 0) {
    QvLogStream(QvLogLvl::Error)
        << prefix << gap << "Unable to unpack reference snapshot file: "
        << as_quoted(options_.reference_snapshot) << "." << std::endl;
    return ec::kNotLoaded;
  }
  if (!prepare_resource_before_backup(replica)) return ec::kBackupFailed;

  const bool ok = make_backup();
  if (!release_resource_after_backup()) return ec::kBackupFailed;
  if (!ok || !close_backup(replica)) return ec::kBackupFailed;

  if (defect) {
    QvLogStream(QvLogLvl::Warning)
        << "The work of the module is completed without a guarantee of "
           "completeness and consistency of the data"
        << std::endl;
    return ec::kDefect;
  }
  return ec::kSuccess;
}
