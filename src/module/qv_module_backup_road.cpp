// The roads of backup, backup of a list and replica creation, and the
// resource lock step that every data operation passes first.
#include <list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/format.hpp>
#include <boost/interprocess/sync/lock_options.hpp>

#include "common/qv_logger.h"
#include "common/qv_open_files.h"
#include "common/qv_quoting.h"
#include "module/module_resource_path.h"
#include "module/qv_module_constants.h"
#include "module/qv_module_universal.h"

namespace ec = quarvel::module::exit_code;
using quarvel::as_quoted;

namespace {
constexpr char kReassignSignature[] =
    "bool QvModuleUniversal::reassign_resource_locker(const string&)";

// The busy resource, and in a record of its own who holds its lock, so the
// busy message keeps its words.
void report_busy(const std::string& shown, pid_t holder,
                 const std::string& lock_file) {
  QvLogStream(QvLogLvl::Error) << "resource " << as_quoted(shown)
                               << " is busy by another process!" << std::endl;
  if (holder < 0) return;  // released meanwhile
  QvLogStream(QvLogLvl::Error)
      << "resource " << as_quoted(shown) << ": its lock in "
      << as_quoted(lock_file) << " is held by "
      << quarvel::module::lock_holder_text(holder) << std::endl;
}
}  // namespace

bool QvModuleUniversal::reassign_resource_locker(const std::string& resource) {
  try {
    const std::string module = boost::filesystem::path(options_.module_name)
                                   .filename()
                                   .generic_string();
    const std::string& old_module = resource_lock.module_name();
    const std::string& old_resource = resource_lock.resource_name();
    if (!old_module.empty() && !old_resource.empty() && old_module != module &&
        old_resource != resource) {
      QvLogStream(QvLogLvl::Warning)
          << (boost::format("lock resource changes for [ module, resource ] "
                            "pair { %1%, %2% } -> { %3%, %4% }!") %
              as_quoted(old_module) % as_quoted(old_resource) %
              as_quoted(module) % as_quoted(resource))
                 .str()
          << std::endl;
    }
    quarvel::module::resource_file_lock fresh(module, resource);
    resource_lock.swap(fresh);
    return true;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error)
        << kReassignSignature << ": "
        << (boost::format("%1% resource locking failed (%2%)!") %
            as_quoted(resource) % e.what())
               .str()
        << std::endl;
    return false;
  }
}

bool QvModuleUniversal::take_resource_lock(
    const std::string& key, quarvel::module::resource_file_scoped_lock& held) {
  if (!options_.single_data_source) return true;
  if (!reassign_resource_locker(key)) return false;
  if (!resource_lock.try_lock()) {
    report_busy(resource_lock.resource_name(), resource_lock.holder(),
                resource_lock.resource_lock_file_path().string());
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

namespace {

// Descriptors a backup needs beside its locks: the log file, the archiver's
// pipes, the list and restriction files, directory walks.
constexpr std::size_t kDescriptorsForTheRun = 32;

// False, after one Error naming the numbers, when `locks` more descriptors
// would not fit under the limit of open files (already raised to the hard
// limit for this operation).
bool descriptors_suffice(std::size_t locks) {
  const std::size_t in_use = quarvel::open_files_in_use();
  const std::size_t needed = locks + in_use + kDescriptorsForTheRun;
  const std::size_t limit = quarvel::open_files_limit();
  if (needed <= limit) return true;
  QvLogStream(QvLogLvl::Error)
      << "too many open files: backing up " << locks << " resources needs "
      << needed << " open files (a lock on each, " << in_use << " in use, "
      << kDescriptorsForTheRun << " for the run), the limit of open files is "
      << limit << std::endl;
  return false;
}

}  // namespace

bool QvModuleUniversal::take_list_entry_locks(
    std::list<quarvel::module::resource_file_scoped_lock>& held) {
  using quarvel::module::identity_key;
  using quarvel::module::lock_key;
  using quarvel::module::resource_lock_file_handler;
  if (!options_.single_data_source) return true;
  // The path locks (a file and a descriptor each, named as every version of
  // the program names them) and the identity locks (one shared descriptor),
  // each as (key, the resource as messages name it).
  std::vector<std::pair<std::string, std::string>> paths;
  std::vector<std::pair<std::string, std::string>> identities;
  // A second descriptor of one lock file would drop the lock when closed.
  std::set<std::string> taken = {resource_lock.resource_name()};
  if (options_.operation == OP_BACKUP_LIST) {
    for (const std::string& entry : options_.resource_list.resources()) {
      const std::string key = lock_key(entry);
      if (!key.empty() && taken.insert(key).second)
        paths.emplace_back(key, key);
      identities.emplace_back(identity_key(entry), key);
    }
  } else {
    identities.emplace_back(identity_key(options_.resource),
                            lock_key(options_.resource));
  }
  if (!paths.empty() && !descriptors_suffice(paths.size())) return false;

  const std::string module =
      boost::filesystem::path(options_.module_name).filename().generic_string();
  std::set<std::string> held_files = {
      resource_lock.resource_lock_file_path().string()};
  for (const auto& [key, shown] : paths) {
    try {
      list_entry_locks.emplace_back(module, key);
    } catch (const std::exception& e) {
      QvLogStream(QvLogLvl::Error)
          << "resource " << as_quoted(shown) << " locking failed (" << e.what()
          << ")!" << std::endl;
      return false;
    }
    quarvel::module::resource_file_lock& lock = list_entry_locks.back();
    if (!lock.try_lock()) {
      report_busy(shown, lock.holder(),
                  lock.resource_lock_file_path().string());
      return false;
    }
    held_files.insert(lock.resource_lock_file_path().string());
    held.emplace_back(lock, boost::interprocess::accept_ownership);
  }
  for (const auto& [key, shown] : identities) {
    if (key.empty() || !taken.insert(key).second) continue;
    bool busy = false;
    pid_t holder = -1;
    std::string held_in;
    try {
      // An earlier version of the program locks a file of its own for the
      // identity: while one runs, its lock counts.
      const std::string earlier =
          resource_lock_file_handler::make_lock_file_name(module, key);
      held_in =
          resource_lock_file_handler::make_lock_file_path(earlier).string();
      if (held_files.count(held_in) == 0)
        holder = quarvel::module::lock_file_holder(earlier);
      busy = holder >= 0;
      if (!busy && !identity_locks.try_lock(module, key)) {
        busy = true;
        held_in = quarvel::module::shared_key_locks::file_path().string();
        holder = identity_locks.holder(module, key);
      }
    } catch (const std::exception& e) {
      QvLogStream(QvLogLvl::Error)
          << "resource " << as_quoted(shown) << " locking failed (" << e.what()
          << ")!" << std::endl;
      return false;
    }
    if (busy) {
      report_busy(shown, holder, held_in);
      return false;
    }
  }
  return true;
}

void QvModuleUniversal::release_resource_locks() {
  using quarvel::module::resource_file_lock;
  // Each lock moves into a local whose destructor deletes the file and
  // releases the lock; the emptied object stays for the scoped locks that
  // still point at it (their release is then a no-op).
  for (resource_file_lock& lock : list_entry_locks) {
    resource_file_lock released;
    released.swap(lock);
  }
  resource_file_lock released;
  released.swap(resource_lock);
}

// The reference state is unpacked into D/<its stem>.snap_dir and read by the
// archiver while it writes the new state into D/N.snap_dir: a reference that
// is the new state file, or that unpacks into the new state directory, would
// make the archiver read and write one meta file and would lose the client's
// state file.
bool QvModuleUniversal::reference_is_apart_from_new_state() const {
  using quarvel::module::normal_resource_path;
  const std::string& reference = options_.reference_snapshot;
  if (reference.empty()) return true;
  const boost::filesystem::path file(normal_resource_path(reference));
  const std::string state_file = snapshot_filename();
  const std::string state_dir = snapshot_directory_path();
  bool clash = false;
  if (file.extension() == ".snap") {
    clash = file.stem().string() == options_.archive_name ||
            file.string() == normal_resource_path(state_file) ||
            quarvel::module::same_file(reference, state_file);
  } else if (file.extension() == ".meta") {
    clash = quarvel::module::is_or_holds(state_dir, reference) ||
            file.parent_path().string() == normal_resource_path(state_dir);
  }
  if (!clash) return true;
  QvLogStream(QvLogLvl::Error)
      << "Backup module: Unable to use reference snapshot file "
      << as_quoted(reference) << ": it is named like the state file "
      << as_quoted(state_file) << " of this backup." << std::endl;
  return false;
}

void QvModuleUniversal::make_backup_paths_absolute() {
  using quarvel::module::absolute_path;
  options_.resource =
      quarvel::module::normal_resource_path(absolute_path(options_.resource));
  options_.tmp_operation_directory =
      absolute_path(options_.tmp_operation_directory);
  options_.reference_snapshot = absolute_path(options_.reference_snapshot);
  options_.resource_list.make_absolute();
}

unsigned int QvModuleUniversal::run_backup_road() {
  const bool replica = options_.operation == OP_CREATE_REPLICA;
  // The messages of a replica join their two halves differently.
  const char* const prefix = replica ? "Backup module: " : "Backup module:";
  const char* const gap = replica ? "" : " ";

  // The archiver runs from "/": relative paths are resolved here, once, and
  // every resource gets its one spelling, which keys its lock.
  make_backup_paths_absolute();
  // The reference this run unpacked is its own and goes however the backup
  // ends (the completion removes it after a success): a rerun from the
  // client's state file, which stays until a success, unpacks it again.
  struct ReferenceOfTheRun {
    QvModuleUniversal& m;
    ~ReferenceOfTheRun() {
      if (m.held_reference_directory.ok())
        m.remove_reference_snapshot_directory();
    }
  } const reference{*this};
  quarvel::module::resource_file_scoped_lock held;
  if (!take_resource_lock(quarvel::module::lock_key(options_.resource), held))
    return ec::kNotLoaded;
  std::list<quarvel::module::resource_file_scoped_lock> held_entries;
  if (!take_list_entry_locks(held_entries)) return ec::kNotLoaded;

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
  if (!reference_is_apart_from_new_state()) return ec::kNotLoaded;
  // The completion removes the state directory with everything in it: it
  // must be the module's own before the archiver fills it, and is held
  // from this check on.
  if (!hold_state_directory(false, std::string(prefix) + gap))
    return ec::kBackupFailed;

  std::vector<std::string> restrictions;
  if (options_.local_restrictions && !read_local_restrictions(restrictions))
    return ec::kLocalRestriction;
  if (options_.local_restrictions) {
    switch (options_.operation) {
      case OP_BACKUP_LIST:
        if (!options_.resource_list.check_local_restrictions(restrictions))
          return ec::kLocalRestriction;
        break;
      case OP_CREATE_REPLICA:
        if (!check_local_restrictions(restrictions)) {
          QvLogStream(QvLogLvl::Error)
              << "Backup module: "
              << "Unable to backup this resource "
              << as_quoted(options_.resource)
              << " due to the local restriction." << std::endl;
          return ec::kLocalRestriction;
        }
        break;
      default:
        if (!check_local_restrictions(restrictions)) {
          QvLogStream(QvLogLvl::Error) << "Backup module:"
                                       << " Unable to backup this resource "
                                       << as_quoted(options_.resource) << "."
                                       << " Local restriction." << std::endl;
          return ec::kLocalRestriction;
        }
        break;
    }
  }
  if (!resource_exists()) {
    QvLogStream(QvLogLvl::Error)
        << prefix << gap << "Unable to backup this resource "
        << as_quoted(options_.resource) << "."
        << " Resource doesn't exist." << std::endl;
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
  // Made only now that the module accepted its work directory: a refused
  // backup leaves no folders of its own behind, inside the resource or not.
  if (!hold_state_directory(true, std::string(prefix) + gap))
    return ec::kBackupFailed;

  const bool ok = make_backup();
  if (!release_resource_after_backup()) return ec::kBackupFailed;
  if (!ok || !write_entry_names(std::string(prefix) + gap) ||
      !close_backup(replica))
    return ec::kBackupFailed;
  remove_state_file_at_end = true;

  if (defect) {
    QvLogStream(QvLogLvl::Warning)
        << "The work of the module is completed without a guarantee of "
           "completeness and consistency of the data"
        << std::endl;
    return ec::kDefect;
  }
  return ec::kSuccess;
}
