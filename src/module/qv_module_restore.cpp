// Restore and replica application: the restore directory, the archiver's
// restore command and the clean-up after a restore.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <string>

#include <boost/filesystem.hpp>

#include "common/qv_logger.h"
#include "common/qv_outside_text.h"
#include "common/qv_quoting.h"
#include "common/qv_remove_tree.h"
#include "common/qv_validators.h"
#include "module/module_resource_path.h"
#include "module/qv_module_archiver.h"
#include "module/qv_module_backup.h"
#include "module/qv_module_constants.h"
#include "module/qv_module_universal.h"

namespace fs = boost::filesystem;
using quarvel::shell_quoted;

namespace {

// Each signature prefixes its method's log lines, so a message names the method it came from.
constexpr char kDefineSignature[] =
    "virtual int QvModuleUniversal::define_restore_directory()";
constexpr char kRestoreSignature[] =
    "bool QvModuleUniversal::make_restore(const bool&)";
constexpr char kCloseSignature[] =
    "virtual void QvModuleUniversal::close_restore()";
constexpr char kSparseSignature[] =
    "int QvModuleUniversal::check_file_to_restore_for_sparse(const string&) "
    "const";
// In an autonomous archive's file stem, the text between the first and second "_full_" (found
// without regard to case) names the restore directory.
constexpr char kFullMark[] = "_full_";
// make_restore accepts only these two client defined archive types; kTypeDefault returns success
// without running the archiver.
constexpr int kTypeLocalDirectory = 1;
constexpr int kTypeDefault = 3;
// check_file_to_restore_for_sparse returns this for a sparse file and 0 in every other case.
constexpr int kSparseFile = 7;

// The position of the first "_full_" at or after `from`, letters compared
// without regard to case.
std::size_t find_full_mark(const std::string& text, std::size_t from) {
  // The mark is copied into a std::string so that std::search gets iterators to it.
  const std::string mark = kFullMark;
  auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  };
  // `from` must not exceed text.size(). The second call passes first plus the mark's length, which
  // is within range because the mark was found there.
  auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(from),
                        text.end(), mark.begin(), mark.end(), same);
  return it == text.end() ? std::string::npos
                          : static_cast<std::size_t>(it - text.begin());
}

// A directory name made from the caller's record id must stay one name
// inside the destination.
bool is_plain_directory_name(const std::string& name) {
  // Refuses any slash and any "..", so a name such as "a..b" is refused too.
  return name.find('/') == std::string::npos &&
         name.find("..") == std::string::npos;
}

}  // namespace

int QvModuleUniversal::define_restore_directory() {
  // A reference, so the suffix appended below changes options_.tmp_operation_directory itself.
  // make_restore and close_restore then work on the extended path.
  std::string& directory = options_.tmp_operation_directory;
  try {
    // Patch mode: the ".rest" directory must already exist. Nothing is created or held, and
    // restore_directory_created is left unchanged.
    if (!options_.archive_to_patch.empty()) {
      directory += "/" + options_.archive_to_patch + ".rest";
      if (!fs::exists(directory)) {
        QvLogStream(QvLogLvl::Error)
            << kDefineSignature
            << ": catalog 'archive to patch' doesn't exist: " << directory
            << std::endl;
        return 1;
      }
      return 0;
    }
    std::string name;
    if (options_.autonomous && client_defined_storages.empty()) {
      // Without any "_full_" the whole stem is used; with only one, the whole text after it.
      name = fs::path(options_.archive_name).filename().stem().string();
      const std::size_t first = find_full_mark(name, 0);
      if (first != std::string::npos) {
        const std::size_t begin =
            first + std::char_traits<char>::length(kFullMark);
        const std::size_t next = find_full_mark(name, begin);
        // Example: stem "host_FULL_abc_full_x" gives first 4, begin 10 and next 13, so the name is
        // "abc".
        name = name.substr(begin, next == std::string::npos ? std::string::npos
                                                            : next - begin);
      }
    } else {
      name = options_.record_id;
      if (!is_plain_directory_name(name)) {
        QvLogStream(QvLogLvl::Error)
            << kDefineSignature << ": record id " << quarvel::as_quoted(name)
            << " can't name a directory" << std::endl;
        return 1;
      }
    }
    directory += "/" + name + ".rest";
    // A directory that already exists is neither held nor marked as created, so close_restore
    // leaves it in place.
    if (!fs::exists(directory)) {
      // Only a folder this call made counts as the run's: one another
      // process made in the meantime stays whatever happens.  Held from
      // here on, so that only the folder made here can go again.
      bool made = false;
      std::string error;
      // `made` reports whether this call created the folder; `error` explains a failed open.
      held_operation_directory = quarvel::HeldFolder::open_walking(
          directory, true, kOperationDirectoryMode, made, error);
      if (!held_operation_directory.ok()) {
        QvLogStream(QvLogLvl::Error)
            << kDefineSignature << ": the restore directory "
            << quarvel::as_quoted(directory) << " " << error
            << quarvel::module::unsafe_folder_advice(error) << std::endl;
        return 1;
      }
      // close_restore removes the destination only while this flag is set.
      restore_directory_created = made;
    }
    return 0;
  } catch (const fs::filesystem_error& e) {
    QvLogStream(QvLogLvl::Error)
        << kDefineSignature << ": filesystem error: " << e.what() << std::endl;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error)
        << kDefineSignature << ": exception: " << e.what() << std::endl;
  }
  return 1;
}

// Every value is quoted for the shell; the meta file and the destination are
// escaped with backslashes as the archiving tool has always received them.
bool QvModuleUniversal::make_restore(const bool& replica) {
  try {
    // A hash_length of 256 selects -2; any other length selects -5.
    std::string cmd = std::string(quarvel::module::path::kQvfd) + " -a " +
                      shell_quoted(hash_algorithm) +
                      (hash_length == 256 ? " -2 " : " -5 ") + " -b " +
                      std::to_string(block_size);
    // held_cmd is passed to run_qvfd_command alongside cmd. It names the held secret, meta file,
    // destination and key instead of the values cmd carries.
    std::string held_cmd;
    if (options_.autonomous) {
      if (!client_defined_storages.empty()) {
        ClientDefinedArchiveInfo archive;
        // A name that doesn't split, or any type other than the two accepted, fails the restore
        // before anything runs.
        if (!split_client_defined_archive_name(options_.archive_name,
                                               archive) ||
            (archive.type != kTypeLocalDirectory &&
             archive.type != kTypeDefault)) {
          QvLogStream(QvLogLvl::Error)
              << kRestoreSignature
              << ": unsupported client defined storage here: "
              << options_.archive_name << std::endl;
          return false;
        }
        if (archive.type == kTypeDefault) {
          QvLogStream(QvLogLvl::Info)
              << "Module default storage. Skipping qvfd run." << std::endl;
          return true;
        }
        // The split name replaces archive_name, so -r below and later users see it.
        options_.archive_name = archive.name;
        QvLogStream(QvLogLvl::Info)
            << "Rename restored object to: " << options_.archive_name
            << std::endl;
      }
      cmd += " -r " + shell_quoted(options_.archive_name);
      // Autonomous runs carry no secret or meta file, so up to here both commands are equal.
      held_cmd = cmd;
    } else {
      std::string meta = options_.unpacked_meta_file;
      shield_string_for_command(meta);
      cmd += " -R " + shell_quoted(options_.record_id) + " -M " +
             shell_quoted(options_.media_server) + " -T " +
             shell_quoted(options_.task_id);
      // hold_task_secret must succeed before task_secret_reach and get_task_secret are used.
      if (!hold_task_secret(std::string(kRestoreSignature) + ": "))
        return false;
      held_cmd = cmd + " -s " + shell_quoted(task_secret_reach(true));
      cmd += " -s " + shell_quoted(get_task_secret());
      cmd += " -m " + meta;
      // When there is no held reach for the meta file, the held command falls back to the plain
      // meta file path.
      std::string held_meta = unpacked_meta_reach.empty()
                                  ? options_.unpacked_meta_file
                                  : unpacked_meta_reach;
      shield_string_for_command(held_meta);
      held_cmd += " -m " + held_meta;
    }
    // The archiver writes into the destination the run holds, whatever is
    // put at its path meanwhile; the log names it as the caller did.
    std::string destination = options_.tmp_operation_directory;
    shield_string_for_command(destination);
    cmd += " -d " + destination;
    // With no held folder (patch mode, or a directory that already existed), the held command
    // names the path itself.
    std::string held_destination = held_operation_directory.ok()
                                       ? held_operation_directory.reach()
                                       : options_.tmp_operation_directory;
    shield_string_for_command(held_destination);
    held_cmd += " -d " + held_destination;

    // The key goes to the archiver as the descriptor the run checked.
    std::string held_key;
    // The first call appends the key options to cmd; the second builds the held form into
    // held_key. Either failing aborts the restore.
    if (!quarvel::module::add_crypto_options(
            options_, cmd, held_key_file, false,
            std::string(kRestoreSignature) + ": ") ||
        !quarvel::module::add_crypto_options(options_, held_key, held_key_file,
                                             true))
      return false;
    held_cmd += held_key;
    // Everything appended after this offset is copied into held_cmd below, so both commands end
    // with the same options.
    const std::string::size_type common = cmd.size();
    if (replica) cmd += " -E ";
    if (options_.parallelism != 1)
      cmd += " -p " + std::to_string(options_.parallelism);
    if (!options_.granular_list.empty())
      cmd += " -f " + shell_quoted(options_.granular_list);
    if (options_.restore_set_to_numeric) cmd += " --set-to-numeric";
    add_qvfd_options_to_command(cmd);
    // Standard error is merged into the captured output, so a failure log shows the archiver's
    // messages.
    cmd += " 2>&1";
    held_cmd += cmd.substr(common);

    std::string output;
    std::string progress;
    pid_t pid = 0;
    // The archiver restores under the umask it backs up with: what it makes
    // without a mode of its own is as readable as the usual umask makes it,
    // whatever the caller's was.
    const mode_t own_umask = ::umask(kArchiverUmask);
    const bool ran = run_qvfd_command(cmd, output, pid, progress, held_cmd);
    ::umask(own_umask);
    // The archiver was handed the destination by its path: the restore
    // counts only when that path still leads to the folder the run holds.
    const bool result =
        ran && quarvel::module::folder_is_where_it_was(
                   held_operation_directory, "restore directory",
                   std::string(kRestoreSignature) + ": ");
    if (!ran) {
      QvLogStream(QvLogLvl::Error)
          << kRestoreSignature << ": " << cmd << std::endl;
      QvLogStream(QvLogLvl::Error)
          << "qvfd out: " << quarvel::outside_text(output) << std::endl;
    } else if (result && !replica) {
      QvLogStream(QvLogLvl::Info)
          << "The archive '" << options_.record_id
          << "' has been unpacked successfully" << std::endl;
    }
    return result;
  } catch (const fs::filesystem_error& e) {
    QvLogStream(QvLogLvl::Error)
        << kRestoreSignature << ": filesystem error: " << e.what() << std::endl;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error)
        << kRestoreSignature << ": std exception: " << e.what() << std::endl;
    QvLogStream(QvLogLvl::Error)
        << kRestoreSignature << ": " << e.what() << std::endl;
  }
  return false;
}

// Replica mode adds -E to the command and suppresses the success message.
bool QvModuleUniversal::apply_replica() { return make_restore(true); }

// The destination goes only when this run created it, never a directory the
// caller named, and never across a mount.
void QvModuleUniversal::close_restore() {
  // The reference snapshot directory is removed on every call, before any of the checks below.
  remove_reference_snapshot_directory();
  // All four must hold: a restore operation, the last call, removal enabled, and a directory that
  // define_restore_directory created.
  if (options_.operation != OP_RESTORE || !last ||
      !remove_tmp_directory_on_close || !restore_directory_created)
    return;
  try {
    QvLogStream(QvLogLvl::Info)
        << "Remove temporary operation directory: "
        << options_.tmp_operation_directory << std::endl;
    // Removal goes through the held handle rather than the path. If remove_tree throws, the handle
    // is not reset.
    quarvel::remove_tree(held_operation_directory,
                         quarvel::TreeOwner::kThisRun);
    held_operation_directory.reset();
  } catch (const fs::filesystem_error& e) {
    QvLogStream(QvLogLvl::Error)
        << kCloseSignature << ": boost::filesystem: " << e.what() << std::endl;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error)
        << kCloseSignature << ": exception: " << e.what() << std::endl;
  }
}

int QvModuleUniversal::check_file_to_restore_for_sparse(
    const std::string& file) const {
  bool sparse = false;
  std::string error;
  // A failed check only warns and returns 0, so the restore is not stopped by it.
  if (!qv_utils_common::is_sparse_file(file, sparse, error)) {
    QvLogStream(QvLogLvl::Warning)
        << kSparseSignature << ": unable to check sparse status of "
        << quarvel::as_quoted(file) << " file, error: " << error << std::endl;
    return 0;
  }
  if (!sparse) return 0;

  const std::string& directory = options_.tmp_operation_directory;
  const std::string quoted_directory = quarvel::as_quoted(directory, '"', '&');
  boost::system::error_code code;
  // The error_code overload reports failure through `code` instead of throwing.
  const fs::space_info space = fs::space(directory, code);
  if (code) {
    QvLogStream(QvLogLvl::Warning)
        << kSparseSignature << ": unable to get space info of "
        << quoted_directory << ", error: " << code.message() << std::endl;
  }
  std::string share = "Unknown";
  // A zero capacity is skipped to avoid dividing by zero; the share then stays "Unknown".
  if (!code && space.capacity != 0) {
    // Example: 25 free of 100 gives 25.0, printed as "25.000000%".
    const float percent = static_cast<float>(space.free) /
                          static_cast<float>(space.capacity) * 100.0f;
    char text[64];
    const int length =
        std::snprintf(text, sizeof text, "%f%%", static_cast<double>(percent));
    // snprintf returns the length it needed, so only a result that fit completely replaces
    // "Unknown".
    if (length > 0 && static_cast<std::size_t>(length) < sizeof text)
      share = text;
  }
  QvLogStream(QvLogLvl::Error)
      << kSparseSignature << ": file " << quarvel::as_quoted(file)
      << " is a sparse file, i.e. it doesn't contain all the data required "
         "for restore."
      << " Probably it is not enough free space in a " << quoted_directory
      << " folder. Free space is: " << share << std::endl;
  return kSparseFile;
}
