// The archiver's backup command line, built piece by piece from the options
// and the module's archiver settings, and the local backup run.
#include "module/qv_module_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/qv_fd.h"
#include "common/qv_held_folder.h"
#include "common/qv_input_file.h"
#include "common/qv_logger.h"
#include "common/qv_outside_text.h"
#include "common/qv_own_modes.h"
#include "common/qv_quoting.h"
#include "module/module_resource_path.h"
#include "module/module_secret_file.h"
#include "module/qv_module_archiver.h"
#include "module/qv_module_constants.h"
#include "module/qv_module_universal.h"

namespace fs = boost::filesystem;
namespace path = quarvel::module::path;
using quarvel::shell_quoted;

namespace {
constexpr char kCommonSignature[] =
    "bool QvModuleUniversal::make_backup_cmd_common(std::__cxx11::string&)";
constexpr char kLocalSignature[] =
    "bool QvModuleUniversal::make_backup_locally()";
constexpr char kNoCrypt[] = "nocrypt";

std::string task_secret_file(const QvModuleOptions& options) {
  return std::string(path::kTasksDirectory) + "/task_secret_" + options.task_id;
}
}  // namespace

namespace quarvel::module {

MetaFile meta_file_in(int folder, const std::string& name) {
  struct stat file {};
  if (::fstatat(folder, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(file.st_mode))
    return MetaFile::kMissing;
  return file.st_size > 0 ? MetaFile::kHeld : MetaFile::kEmpty;
}

MetaFile meta_file_in(const quarvel::HeldFolder& held,
                      const std::string& folder, const std::string& name) {
  if (held.ok()) return meta_file_in(held.fd(), name);
  const quarvel::Fd fd(
      ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return fd.ok() ? meta_file_in(fd.get(), name) : MetaFile::kMissing;
}

const char* meta_file_fault(MetaFile state) {
  return state == MetaFile::kEmpty ? "is empty" : "is not";
}

std::string media_server_target(const QvModuleOptions& options,
                                const std::string& secret_file,
                                const std::string& meta_file) {
  return " -M " + shell_quoted(options.media_server) + " -N " +
         shell_quoted(options.archive_name) + " -T " +
         shell_quoted(options.task_id) + " -s " + shell_quoted(secret_file) +
         " -m " + shell_quoted(meta_file);
}

std::string signature_options(const std::string& sign_file) {
  return signature_options(sign_file, path::kMasterKey, path::kSecretKey);
}

std::string signature_options(const std::string& sign_file,
                              const std::string& passphrase,
                              const std::string& key) {
  return std::string(" -g ") + shell_quoted(sign_file) + " --passin " +
         shell_quoted(passphrase) + " --sign " + shell_quoted(key);
}

bool add_crypto_options(const QvModuleOptions& options, std::string& cmd,
                        quarvel::Fd& key, bool for_child,
                        const std::string& prefix) {
  if (options.crypto_algorithm == kNoCrypt) return true;
  if (options.key_file.empty()) {
    QvLogStream(QvLogLvl::Error)
        << prefix << "you must define key file" << std::endl;
    return false;
  }
  std::string cause;
  if (!key.ok()) {
    switch (open_secret_file("key file", options.key_file, SecretUse::kPrivate,
                             prefix, key, cause)) {
      case quarvel::OwnInput::opened:
        break;
      case quarvel::OwnInput::missing:
        QvLogStream(QvLogLvl::Error)
            << prefix << "there is no key file: " << options.key_file
            << std::endl;
        return false;
      case quarvel::OwnInput::failed:
        QvLogStream(QvLogLvl::Error)
            << prefix << "the key file " << quarvel::as_quoted(options.key_file)
            << " can't be read: " << cause << std::endl;
        return false;
      case quarvel::OwnInput::refused:
        return false;
    }
  }
  cmd += " -C " + shell_quoted(options.crypto_algorithm) + " -k " +
         shell_quoted(for_child ? quarvel::descriptor_path(key.get())
                                : options.key_file);
  return true;
}

bool fits_exclusion_list(const std::string& path) {
  return path.find(',') == std::string::npos;
}

bool fits_one_argument(const std::string& cmd) {
  return qvfd_shell_line(cmd).size() < kLongestArgument;
}

bool fits_list_file_entry(const std::string& key, const std::string& value) {
  constexpr char kSeparator[] = " : ";
  const std::string line = key + kSeparator + value;
  return line.find_first_of("\r\n") == std::string::npos &&
         line.find(kSeparator) == line.rfind(kSeparator);
}

}  // namespace quarvel::module

std::string QvModuleUniversal::compress_mode_str(unsigned level) {
  switch (level) {
    case 1:
      return "None";
    case 2:
      return "fast";
    case 3:
      return "optimal";
    case 4:
      return "best";
    default:
      return "Wrong or deprecated compression type: " + std::to_string(level);
  }
}

// The path of the file holding the task secret (the tool reads the secret
// itself), not the secret.
std::string QvModuleUniversal::get_task_secret() {
  if (options_.task_id.empty())
    QvLogStream(QvLogLvl::Error) << "Task ID is empty" << std::endl;
  return task_secret_file(options_);
}

bool QvModuleUniversal::hold_task_secret(const std::string& prefix) {
  if (held_task_secret.ok()) return true;
  const std::string file = task_secret_file(options_);
  std::string cause;
  switch (quarvel::module::open_secret_file(
      "task secret file", file, quarvel::module::SecretUse::kPrivate, prefix,
      held_task_secret, cause)) {
    case quarvel::OwnInput::opened:
      return true;
    case quarvel::OwnInput::missing:
      return hand_checked("task secret file", file, nullptr, handed_task_secret,
                          prefix);
    case quarvel::OwnInput::failed:
      QvLogStream(QvLogLvl::Error)
          << prefix << "can't open task secret file: " << file << ": " << cause
          << std::endl;
      return false;
    case quarvel::OwnInput::refused:
      break;
  }
  return false;
}

bool QvModuleUniversal::held_signing_options(std::string& cmd,
                                             const std::string& prefix) {
  if (!handed_passphrase_file.ok() &&
      !hand_input("passphrase file", path::kMasterKey, handed_passphrase_file,
                  prefix))
    return false;
  if (!handed_signing_key.ok() &&
      !hand_input("signing key", path::kSecretKey, handed_signing_key, prefix))
    return false;
  cmd += quarvel::module::signature_options(
      in_operation_directory(archive_sign_filename()),
      handed_passphrase_file.reach(), handed_signing_key.reach());
  return true;
}

std::string QvModuleUniversal::task_secret_reach(bool for_child) {
  if (for_child && held_task_secret.ok())
    return quarvel::descriptor_path(held_task_secret.get());
  if (for_child && handed_task_secret.ok()) return handed_task_secret.reach();
  return get_task_secret();
}

void QvModuleUniversal::add_qvfd_options_to_command(std::string& cmd) const {
  std::string flags;
  for (const std::string& name : qvfd_flag_names) {
    auto it = qvfd_flags.find(name);
    if (it == qvfd_flags.end()) continue;
    if (!flags.empty()) flags += ",";
    flags += name + ":" + shell_quoted(it->second);
  }
  if (!flags.empty()) cmd += " -e " + flags;
}

// File-system errors of the existence and type tests are thrown to
// make_backup_locally.
std::vector<std::string> QvModuleUniversal::resources_to_back_up() const {
  using quarvel::module::normal_resource_path;
  std::vector<std::string> resources;
  if (options_.operation == OP_BACKUP_LIST) {
    for (const std::string& r : options_.resource_list.resources())
      resources.push_back(normal_resource_path(r));
  } else {
    resources.push_back(normal_resource_path(options_.resource));
  }
  return resources;
}

// A work directory inside the resource is allowed (a backup of "/", or of a
// root subvolume holding D): the archiver is then told to leave out the
// run's own files, which it would otherwise read while they are written.
std::vector<std::string> QvModuleUniversal::work_paths_inside_resources()
    const {
  const std::vector<std::string> sources = resources_to_back_up();
  std::vector<std::string> own = {
      options_.tmp_operation_directory + "/" + options_.archive_name,
      snapshot_directory_path()};
  if (!reference_snapshot_directory.empty())
    own.push_back(reference_snapshot_directory);
  if (options_.autonomous) own.push_back(archive_filename());
  // Each is named as the archiver meets it while it reads the resource:
  // the resource's own spelling and the path below it, whatever link or
  // mount the -d spelling went through.
  std::vector<std::string> inside;
  for (const std::string& path : own) {
    const std::string normal = quarvel::module::normal_resource_path(path);
    for (const std::string& source : sources) {
      if (source.empty() || !fs::is_directory(source) ||
          quarvel::module::same_file(source, normal))
        continue;
      const std::string spelled =
          quarvel::module::spelled_through(source, normal);
      if (spelled.empty()) continue;
      inside.push_back(spelled);
      break;
    }
  }
  return inside;
}

bool QvModuleUniversal::make_backup_cmd_common(std::string& cmd) {
  return make_backup_cmd_common(cmd, false);
}

bool QvModuleUniversal::make_backup_cmd_common(std::string& cmd,
                                               bool for_child) {
  const std::string head = "cd / && " + std::string(path::kQvfd) + " -a " +
                           shell_quoted(hash_algorithm) +
                           (hash_length == 256 ? " -2 " : " -5 ") + " -b " +
                           std::to_string(static_cast<unsigned>(block_size));
  const std::string& list_file = options_.resource_list_file;
  if (list_file.empty()) {
    if (fs::is_directory(options_.resource))
      cmd = head + " -c . ";
    else
      cmd = head + " -c " + shell_quoted(options_.resource);
  } else {
    // The archiver gets the list the run wrote, through the folder it holds.
    const std::string& given = for_child && !resource_list_reach.empty()
                                   ? resource_list_reach
                                   : list_file;
    if (!fs::exists(given)) {
      QvLogStream(QvLogLvl::Error)
          << kCommonSignature
          << ": resource list file doesn't exist: " << list_file << std::endl;
      return false;
    }
    if (!fs::is_regular_file(given)) {
      QvLogStream(QvLogLvl::Error)
          << kCommonSignature
          << ": resource list file is not a regular file: " << list_file
          << std::endl;
      return false;
    }
    cmd = head + " -c " + shell_quoted(given);
  }

  if (options_.parallelism != 1)
    cmd += " -p " + std::to_string(options_.parallelism);
  add_qvfd_options_to_command(cmd);
  // The restricted and the run's own paths continue the comma list; an
  // empty restriction line stays an empty item (quoting it would put ''
  // into the list).  A path holding a comma would be split into two, and
  // the archiver would leave out a path nobody excluded: refused.
  std::vector<std::string> restricted;
  if (options_.local_restrictions && !read_local_restrictions(restricted))
    return false;
  const std::vector<std::string> own = work_paths_inside_resources();
  const std::vector<std::string>* lists[] = {&restricted, &own};
  for (const std::vector<std::string>* paths : lists) {
    for (const std::string& excluded : *paths) {
      if (quarvel::module::fits_exclusion_list(excluded)) continue;
      QvLogStream(QvLogLvl::Error)
          << kCommonSignature << ": the path " << quarvel::as_quoted(excluded)
          << " holds a comma, which the archiver's exclusion list cannot "
             "carry; the backup is refused"
          << std::endl;
      return false;
    }
  }
  cmd += std::string(" -x ") + path::kMasterKey + "," + path::kSecretKey;
  if (options_.local_restrictions && exclusions_within_resources_only) {
    // Lines outside every resource exclude nothing from this backup; the
    // archiver still gets them all through -X.
    restriction_lines_listed = restricted.size();
    restricted = quarvel::module::restrictions_touching(restricted,
                                                        resources_to_back_up());
    restriction_lines_left_out = restriction_lines_listed - restricted.size();
    for (const std::string& line : restricted) cmd += "," + shell_quoted(line);
  } else if (options_.local_restrictions) {
    std::string list;
    bool first = true;
    for (const std::string& line : restricted) {
      if (!first) list += ",";
      first = false;
      if (!line.empty()) list += shell_quoted(line);
    }
    cmd += "," + list;
  }
  for (const std::string& path : own) cmd += "," + shell_quoted(path);
  if (numeric_owner) cmd += " --numeric-owner";

  switch (options_.backup_type) {
    case 1:
      break;
    case 2:
    case 3:
      if (options_.backup_type == 2 && incremental_without_reference) break;
      if (options_.unpacked_meta_file.empty()) {
        QvLogStream(QvLogLvl::Error)
            << kCommonSignature
            << ": you must define reference snapshot name (-s option)"
            << std::endl;
        return false;
      }
      cmd += " -S " + shell_quoted(for_child && !unpacked_meta_reach.empty()
                                       ? unpacked_meta_reach
                                       : options_.unpacked_meta_file);
      break;
    default:
      QvLogStream(QvLogLvl::Error)
          << kCommonSignature << ": wrong backup type: " << options_.backup_type
          << std::endl;
      return false;
  }

  if (options_.compress != 0)
    cmd += " -z " + shell_quoted(compress_mode_str(
                        static_cast<unsigned>(options_.compress)));
  if (options_.memory_threshold != 0)
    cmd += " --memory-threshold " + std::to_string(options_.memory_threshold);
  return true;
}

bool QvModuleUniversal::make_backup_locally() {
  backup_succeeded = false;
  // The archiver writes the meta file into the state directory the run
  // holds and reads the restriction list the run opened: the line it runs
  // reaches them through their descriptors, the line logged names them as
  // spelled.  The archive keeps its name: the archiver may record it for
  // the records that follow.
  quarvel::Fd restrictions;
  const auto build = [this, &restrictions](std::string& cmd, bool for_child) {
    if (!make_backup_cmd_common(cmd, for_child)) return false;
    if (!options_.autonomous &&
        !hold_task_secret(std::string(kLocalSignature) + ": "))
      return false;
    const std::string meta =
        for_child ? reach_or(held_state_directory,
                             options_.archive_name + ".meta", meta_filename())
                  : meta_filename();
    if (options_.autonomous) {
      // The archive keeps its name, which the tool records for a restore:
      // D's way was walked and no other user can change any step of it.
      cmd += " -n " + shell_quoted(archive_filename()) + " -m " +
             shell_quoted(meta);
    } else {
      cmd += quarvel::module::media_server_target(
          options_, task_secret_reach(for_child), meta);
    }
    // The signature is written into the D the run holds and checked,
    // whatever is put at D's path meanwhile.
    if (options_.make_signature && !for_child)
      cmd += quarvel::module::signature_options(archive_sign_filename());
    else if (options_.make_signature &&
             !held_signing_options(cmd, std::string(kLocalSignature) + ": "))
      return false;
    if (options_.local_restrictions &&
        fs::exists(options_.restriction_list_location)) {
      std::string list = options_.restriction_list_location;
      if (for_child) {
        // The list as read_local_restrictions took it: the run's own input.
        struct stat info {};
        std::string cause;
        if (!restrictions.ok())
          quarvel::open_own_input(list, restrictions, info, cause);
        if (restrictions.ok())
          list = quarvel::descriptor_path(restrictions.get());
      }
      cmd += " -X " + shell_quoted(list);
    }
    if (!quarvel::module::add_crypto_options(options_, cmd, held_key_file,
                                             for_child))
      return false;
    cmd += " 2>&1";
    return true;
  };
  std::string cmd;
  std::string held_cmd;
  // Both lines are measured: the one logged and the one that runs.
  const auto fits = [&cmd, &held_cmd] {
    return quarvel::module::fits_one_argument(cmd) &&
           quarvel::module::fits_one_argument(held_cmd);
  };
  try {
    exclusions_within_resources_only = false;
    if (!build(cmd, false) || !build(held_cmd, true)) return false;
    if (!fits() && options_.local_restrictions) {
      exclusions_within_resources_only = true;
      cmd.clear();
      held_cmd.clear();
      if (!build(cmd, false) || !build(held_cmd, true)) return false;
    }
  } catch (const fs::filesystem_error& e) {
    QvLogStream(QvLogLvl::Error)
        << kLocalSignature << ": filesystem error: " << e.what() << std::endl;
    return false;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error)
        << kLocalSignature << ": exception: " << e.what() << std::endl;
    return false;
  }
  if (!fits()) {
    QvLogStream(QvLogLvl::Error)
        << kLocalSignature << ": the archiver's command line is "
        << std::max(qvfd_shell_line(cmd).size(),
                    qvfd_shell_line(held_cmd).size()) +
               1
        << " bytes, more than the " << quarvel::module::kLongestArgument
        << " bytes the system takes for one argument; the backup is refused"
        << std::endl;
    return false;
  }
  // Said only of a command line that is run: a refused one left nothing out.
  if (exclusions_within_resources_only)
    QvLogStream(QvLogLvl::Info)
        << kCommonSignature << ": " << restriction_lines_left_out << " of "
        << restriction_lines_listed
        << " restriction lines lie outside every resource being backed up "
           "and are left out of the archiver's -x list, which would "
           "otherwise not fit the "
        << quarvel::module::kLongestArgument
        << " bytes of one argument (the whole list goes with -X)" << std::endl;

  ::umask(kArchiverUmask);
  std::string output;
  std::string progress;
  pid_t pid = 0;
  bool result = run_qvfd_command(cmd, output, pid, progress, held_cmd);
  const std::string meta_name = options_.archive_name + ".meta";
  if (!result) {
    QvLogStream(QvLogLvl::Error) << kLocalSignature << ": " << cmd << std::endl;
    QvLogStream(QvLogLvl::Error)
        << "qvfd out: " << quarvel::outside_text(output) << std::endl;
  } else if (held_state_directory.ok() &&
             !quarvel::module::folder_is_where_it_was(
                 held_state_directory, "state directory",
                 std::string(kLocalSignature) + ": ")) {
    // The tool wrote wherever the path led: what stands there now is not
    // the run's, and the folder it held did not get the meta file.
    result = false;
  } else if (!handed_files_are_as_checked(std::string(kLocalSignature) +
                                          ": ")) {
    // The reference the tool built on is not the one the run checked.
    result = false;
  } else {
    const quarvel::module::MetaFile meta = quarvel::module::meta_file_in(
        held_state_directory, snapshot_directory_path(), meta_name);
    if (meta != quarvel::module::MetaFile::kHeld) {
      // The state is packed from the meta file and every later incremental
      // and restore reads it.
      QvLogStream(QvLogLvl::Error)
          << kLocalSignature << ": qvfd reported success, but its meta file "
          << meta_filename() << " " << quarvel::module::meta_file_fault(meta)
          << " in the state folder" << std::endl;
      result = false;
    }
  }
  // Everything the module writes after the archiver (the state file) is
  // private again.
  ::umask(quarvel::kOwnUmask);
  backup_succeeded = result;
  return result;
}
