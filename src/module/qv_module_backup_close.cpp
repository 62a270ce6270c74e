// Completion of a successful backup: the state is packed into the state
// file, the parent process is told which files make up the backup, the
// archived files are optionally listed, and the work directories go.
#include <iostream>
#include <string>

#include <boost/filesystem.hpp>

#include "common/qv_logger.h"
#include "common/qv_outside_text.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "common/qv_remove_tree.h"
#include "module/module_resource_path.h"
#include "module/qv_module_constants.h"
#include "module/qv_module_universal.h"

namespace fs = boost::filesystem;

namespace {
constexpr char kCloseSignature[] =
    "bool QvModuleUniversal::close_backup(const bool&)";

// The storage word of the "CLIENT DEFINED STORAGE:" line; empty for a type
// that has none.
std::string storage_method(int type) {
  switch (type) {
    case 1:
      return "local-directory";
    case 2:
      return "s3";
    case 3:
      return "default";
    default:
      return {};
  }
}

const char* backup_kind(int type) {
  switch (type) {
    case 2:
      return "an incremental";
    case 3:
      return "a differential";
    default:
      return "a full";
  }
}
}  // namespace

bool QvModuleUniversal::close_backup(const bool& replica) {
  namespace line = quarvel::module::line;
  // The state directory was found to be the module's own before the
  // archiver filled it and has been held since: it and the reference this
  // run unpacked are the run's, packed and removed through their held
  // descriptors, without crossing into any mount.  Where a path no longer
  // leads to the folder the run holds, nothing is removed or packed.
  const std::string prefix = std::string(kCloseSignature) + ": ";
  using quarvel::module::folder_is_where_it_was;
  if (!folder_is_where_it_was(held_operation_directory, "operation directory",
                              prefix) ||
      !folder_is_where_it_was(held_work_directory, "work directory", prefix) ||
      !folder_is_where_it_was(held_state_directory, "state directory",
                              prefix) ||
      !folder_is_where_it_was(held_reference_directory, "reference directory",
                              prefix))
    return false;
  if (!quarvel::remove_tree(held_state_directory, "leveldb",
                            quarvel::TreeOwner::kThisRun))
    return false;
  if (pack_snapshot_file() != 0) {
    QvLogStream(QvLogLvl::Error)
        << kCloseSignature
        << ": can't create the main snapshot file: " << pack_failure
        << std::endl;
    return false;
  }

  // Outside autonomous mode the tool wrote no archive file here: the state
  // file is what the parent collects.
  const std::string main_file =
      options_.autonomous ? archive_filename() : snapshot_filename();
  if (options_.autonomous) {
    const std::string method = storage_method(cds_type);
    if (!method.empty())
      std::cout << line::kClientDefinedStorage << method << "@" << cds_id
                << '\n';
  }
  std::cout << line::kMainArchive << main_file << '\n'
            << line::kMainSnapshot << snapshot_filename() << '\n'
            << line::kMainArchiveSign << archive_sign_filename() << '\n'
            << std::flush;

  if (!replica && file_list && fs::exists(main_file)) {
    // The listing reads the meta file in the state directory the run holds;
    // the command is logged as the path spells it.
    const auto listing = [](const std::string& meta) {
      return std::string(quarvel::module::path::kQvfd) + " -l '" +
             quarvel::escape_for_single_quotes(meta) + "' -v 1";
    };
    const std::string cmd = listing(meta_filename());
    std::string output;
    if (qv_utils_common::execute_command(
            listing(reach_or(held_state_directory,
                             options_.archive_name + ".meta", meta_filename())),
            output) != 0) {
      QvLogStream(QvLogLvl::Error)
          << kCloseSignature << ": command produced error: " << cmd
          << std::endl;
      QvLogStream(QvLogLvl::Error)
          << "Command output start: "
             "---------------------------------------------- "
          << std::endl;
      QvLogStream(QvLogLvl::Error)
          << quarvel::outside_text(output) << std::endl;
      QvLogStream(QvLogLvl::Error)
          << "Command output end "
             "------------------------------------------------- "
          << std::endl;
      return false;
    }
    // The end marker must stand on a line of its own for the parent to
    // find it, even after a listing whose last line has no line break.
    if (!output.empty() && output.back() != '\n') output += '\n';
    std::cout << line::kFileListingStart << '\n'
              << output << line::kFileListingEnd << '\n'
              << std::flush;
  }

  if (!quarvel::remove_tree(held_state_directory, quarvel::TreeOwner::kThisRun))
    return false;
  held_state_directory.reset();
  try {
    const std::string reference = reference_snapshot_directory_path();
    if (held_reference_directory.ok()) {
      QvLogStream(QvLogLvl::Info)
          << "Remove obsolete file: " << reference << std::endl;
      if (!quarvel::remove_tree(held_reference_directory,
                                quarvel::TreeOwner::kThisRun))
        return false;
      held_reference_directory.reset();
    }
  } catch (const fs::filesystem_error& e) {
    QvLogStream(QvLogLvl::Error)
        << kCloseSignature << ": filesystem error: " << e.what() << std::endl;
    return false;
  }

  if (options_.archiving_supported && options_.archiving) make_archiving();

  QvLogStream(QvLogLvl::Info)
      << "The task to make " << backup_kind(options_.backup_type)
      << " backup of resource '" << options_.resource
      << "' completed successfully" << std::endl;
  return true;
}
