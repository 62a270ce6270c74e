// Names of the work files of a backup, and the packing and unpacking of the
// incremental state (the state directory as a gzip-compressed tar file).
#include <exception>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/qv_logger.h"
#include "common/qv_outside_text.h"
#include "common/qv_paths.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "common/qv_remove_tree.h"
#include "module/module_resource_path.h"
#include "module/qv_module_archiver.h"
#include "module/qv_module_universal.h"

namespace fs = boost::filesystem;

namespace {
constexpr char kUnpackSignature[] =
    "int QvModuleUniversal::unpack_snapshot_file(const string&)";
constexpr char kPackSignature[] =
    "int QvModuleUniversal::pack_snapshot_file() const";
constexpr char kReferenceSignature[] =
    "std::__cxx11::string "
    "QvModuleUniversal::reference_snapshot_directory_path() const";
constexpr char kRemoveReferenceSignature[] =
    "void QvModuleUniversal::remove_reference_snapshot_directory()";
constexpr char kRemoveStateSignature[] =
    "void QvModuleUniversal::remove_obsolete_state_file()";
using quarvel::path::kTar;
constexpr int kStateFileFailed = 12;
}  // namespace

std::string QvModuleUniversal::archive_filename() const {
  std::string name =
      options_.tmp_operation_directory + "/" + options_.archive_name;
  if (options_.autonomous) name += ".qvfd";
  return name;
}

std::string QvModuleUniversal::meta_filename() const {
  return snapshot_directory_path() + "/" + options_.archive_name + ".meta";
}

std::string QvModuleUniversal::snapshot_filename() const {
  return options_.tmp_operation_directory + "/" + options_.archive_name +
         ".snap";
}

std::string QvModuleUniversal::snapshot_directory_path() const {
  return options_.tmp_operation_directory + "/" + options_.archive_name +
         ".snap_dir";
}

std::string QvModuleUniversal::leveldb_directory_path() const {
  return snapshot_directory_path() + "/leveldb";
}

std::string QvModuleUniversal::reference_snapshot_directory_path() const {
  QvLogStream(QvLogLvl::Debug) << kReferenceSignature << " : "
                               << reference_snapshot_directory << std::endl;
  return reference_snapshot_directory;
}

std::string QvModuleUniversal::archive_sign_filename() {
  return archive_filename() + ".signature";
}

// A ".meta" file is used as it is.  A ".snap" file is unpacked into
// D/<stem>.snap_dir, which must be missing or the module's own left-over
// (never a mount point, a folder of the user's or of a resource), and which
// belongs to this run only once it made it.  The client's state file stays
// as it is until the run has succeeded (remove_obsolete_state_file), so a
// failed or interrupted run can be tried again with it.  File-system errors
// of the directory handling reach the caller.
int QvModuleUniversal::unpack_snapshot_file(const std::string& snapshot_file) {
  QvLogStream(QvLogLvl::Debug) << kUnpackSignature << " : "
                               << "unpacking: " << snapshot_file << std::endl;
  const fs::path file(snapshot_file);
  const std::string extension = file.extension().string();

  if (extension == ".meta") {
    options_.unpacked_meta_file = snapshot_file;
    return 0;
  }
  if (extension != ".snap") {
    QvLogStream(QvLogLvl::Error)
        << "Invalid snapshot file extension: "
        << quarvel::as_quoted(snapshot_file) << std::endl;
    return kStateFileFailed;
  }

  const std::string directory_path = options_.tmp_operation_directory + "/" +
                                     file.stem().string() + ".snap_dir";
  const fs::path directory(directory_path);
  if (fs::exists(fs::symlink_status(directory))) {
    const bool backup = options_.operation == OP_BACKUP ||
                        options_.operation == OP_BACKUP_LIST ||
                        options_.operation == OP_CREATE_REPLICA;
    const quarvel::KnownEntry known =
        quarvel::module::state_folder_files(directory_path);
    if (!quarvel::module::folder_is_the_modules(
            directory_path, "reference directory",
            backup ? resources_to_back_up() : std::vector<std::string>{}, known,
            std::string(kUnpackSignature) + ": "))
      return kStateFileFailed;
    QvLogStream(QvLogLvl::Warning)
        << kUnpackSignature << ": Removing already existing directory "
        << directory_path << std::endl;
    if (!quarvel::remove_tree(directory_path,
                              quarvel::TreeOwner::kKnownFilesOnly, known))
      return kStateFileFailed;
  }
  fs::create_directories(directory);
  reference_snapshot_directory = directory_path;

  std::string shielded = reference_snapshot_directory;
  shield_string_for_command(shielded);
  const std::string cmd = std::string(kTar) + " xzf " +
                          quarvel::shell_quoted(snapshot_file) + " -C " +
                          shielded;
  std::string output;
  const int status = qv_utils_common::execute_command(cmd, output);
  if (status != 0) {
    QvLogStream(QvLogLvl::Error)
        << kUnpackSignature << ": command: '" << cmd
        << "' returned code: " << status
        << " result: " << quarvel::outside_text(output) << std::endl;
    return kStateFileFailed;
  }

  std::string meta;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    if (entry.path().extension() == ".meta") {
      meta =
          reference_snapshot_directory + "/" + entry.path().filename().string();
      break;
    }
  }
  if (meta.empty()) {
    QvLogStream(QvLogLvl::Debug)
        << kUnpackSignature << ": command: '" << cmd
        << "' returned code: " << status
        << " result: " << quarvel::outside_text(output) << std::endl;
    QvLogStream(QvLogLvl::Error)
        << kUnpackSignature << "Snapshot doesn't contain any metafile!"
        << std::endl;
    return kStateFileFailed;
  }

  if (!options_.autonomous) obsolete_state_file = snapshot_file;
  options_.unpacked_meta_file = meta;
  return 0;
}

void QvModuleUniversal::remove_obsolete_state_file() {
  if (obsolete_state_file.empty()) return;
  const std::string file = obsolete_state_file;
  obsolete_state_file.clear();
  QvLogStream(QvLogLvl::Info)
      << "Removing obsolete snapshot file: " << file << std::endl;
  boost::system::error_code error;
  fs::remove(file, error);
  if (error)
    QvLogStream(QvLogLvl::Error)
        << kRemoveStateSignature << ": filesystem error: " << error.message()
        << ": " << file << std::endl;
}

// Packs the state directory's contents ("."); a failed run leaves no partial
// state file behind for the parent process to collect.
int QvModuleUniversal::pack_snapshot_file() const {
  const std::string state_file = snapshot_filename();
  const std::string cmd =
      "cd " + quarvel::shell_quoted(snapshot_directory_path()) + " && " + kTar +
      " czf " + quarvel::shell_quoted(state_file) + " .";
  std::string output;
  const int status = qv_utils_common::execute_command(cmd, output);
  if (status == 0) return 0;

  QvLogStream(QvLogLvl::Debug)
      << kPackSignature << ": command: '" << cmd
      << "' returned code: " << status
      << " result: " << quarvel::outside_text(output) << std::endl;
  QvLogStream(QvLogLvl::Error)
      << "Unable to pack snapshot file: " << quarvel::outside_text(output)
      << std::endl;
  boost::system::error_code ec;
  fs::remove(state_file, ec);
  return kStateFileFailed;
}

// Only a directory this run made is removed, and never across a mount.
void QvModuleUniversal::remove_reference_snapshot_directory() {
  try {
    const std::string directory = reference_snapshot_directory_path();
    if (!fs::exists(fs::symlink_status(directory))) return;
    QvLogStream(QvLogLvl::Info)
        << "Remove obsolete snapshot directory: " << directory << std::endl;
    quarvel::remove_tree(directory, quarvel::TreeOwner::kThisRun);
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error) << kRemoveReferenceSignature
                                 << ": exception: " << e.what() << std::endl;
  }
}
