// Verification of the electronic signatures of a backup in a client-defined
// storage: the request, the temporary signature files and the two checks.
#include "module/qv_module_esign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include "common/qv_fd.h"
#include "common/qv_file_lock.h"
#include "common/qv_held_folder.h"
#include "common/qv_logger.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "common/qv_trust.h"
#include "module/module_secret_file.h"
#include "module/qv_module_cds.h"
#include "module/qv_module_constants.h"
#include "module/qv_module_universal.h"

namespace fs = boost::filesystem;

namespace {

constexpr char kVerifySignature[] =
    "virtual bool QvModuleUniversal::verify_in_client_defined_storage()";
constexpr char kParseSignature[] =
    "virtual bool QvModuleUniversal::parse_esign_json(const string&, "
    "std::__cxx11::string&, std::__cxx11::string&, std::__cxx11::string&)";
constexpr char kWriteSignature[] =
    "bool QvModuleUniversal::write_esign(const string&, const string&)";
constexpr char kCheckSignature[] =
    "bool QvModuleUniversal::check_filename_by_esing(const string&, const "
    "string&, const string&, const string&, bool)";
using quarvel::path::kOpenssl;
constexpr int kTypeLocalDirectory = 1;

// A signature file the running check made: where it was made (the folder
// held from then on), its name there, which file it is, and the file itself,
// held open so that the checks read this very file.
struct WrittenFile {
  quarvel::HeldFolder folder;
  std::string name;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  quarvel::Fd file;
};

// The signature files the running check has made: only those are removed
// at its end, and only while their name still leads to them.  A
// termination ends the process without unwinding the guard below, so its
// clean-up reads this too.
std::vector<WrittenFile> files_written;

void remove_esign_file(const WrittenFile& file) {
  struct stat now {};
  if (::fstatat(file.folder.fd(), file.name.c_str(), &now,
                AT_SYMLINK_NOFOLLOW) != 0)
    return;
  if (now.st_dev != file.device || now.st_ino != file.inode) {
    QvLogStream(QvLogLvl::Warning)
        << "The e-sign " << file.path
        << " is no longer the file this run wrote; it is left alone"
        << std::endl;
    return;
  }
  if (::unlinkat(file.folder.fd(), file.name.c_str(), 0) == 0) {
    QvLogStream(QvLogLvl::Debug)
        << "Remove obsoleted e-sign " << file.path << std::endl;
  } else {
    QvLogStream(QvLogLvl::Error) << "Unable to remove e-sign " << file.path
                                 << ": " << std::strerror(errno) << std::endl;
  }
}

// True when what stands at `name` in `folder` is a signature file an
// earlier check left (one ended by SIGKILL leaves its files): a plain file
// with one name, this process's user's, that no other user can write.
// Anything else is not the run's to replace.
bool left_by_an_earlier_check(int folder, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(info.st_mode) && info.st_nlink == 1 &&
         quarvel::trust::may_adopt(info);
}

// Makes `name` in the held `folder` as a new file of this run's (never
// through a link, never into a file that stood there), readable by its
// owner alone.  Not ok() on failure; `error` then says why.
quarvel::Fd make_new_file(const quarvel::HeldFolder& folder,
                          const std::string& name, std::string& error) {
  constexpr int kFlags =
      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  quarvel::Fd fd(::openat(folder.fd(), name.c_str(), kFlags, 0600));
  if (!fd.ok() && errno == EEXIST &&
      left_by_an_earlier_check(folder.fd(), name) &&
      ::unlinkat(folder.fd(), name.c_str(), 0) == 0)
    fd = quarvel::Fd(::openat(folder.fd(), name.c_str(), kFlags, 0600));
  if (fd.ok()) return fd;
  const int failed = errno;
  struct stat there {};
  if (failed == EEXIST &&
      ::fstatat(folder.fd(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
    error = std::string(S_ISLNK(there.st_mode)   ? "a symbolic link"
                        : S_ISREG(there.st_mode) ? "a file"
                        : S_ISDIR(there.st_mode) ? "a folder"
                                                 : "a special file") +
            " (" + quarvel::trust::owner_and_mode(there) +
            ") stands there, which this run did not make: remove it";
  else
    error = std::strerror(failed);
  return quarvel::Fd();
}

// How the checks reach the signature file this check made at `path`: its
// held descriptor.  Empty when the check made none there.
std::string written_file_reach(const std::string& path) {
  for (const WrittenFile& file : files_written)
    if (file.path == path && file.file.ok())
      return quarvel::descriptor_path(file.file.get());
  return "";
}

// Removes the signature files of a verification when it ends, by any path.
class EsignFilesGuard {
 public:
  EsignFilesGuard() { files_written.clear(); }
  EsignFilesGuard(const EsignFilesGuard&) = delete;
  EsignFilesGuard& operator=(const EsignFilesGuard&) = delete;
  ~EsignFilesGuard() { quarvel::module::remove_esign_files_of_running_check(); }
};

}  // namespace

namespace quarvel::module {

std::string esign_archive_file(const std::string& task_id) {
  return std::string(path::kTasksDirectory) + "task_" + task_id +
         ".archive.sign";
}

std::string esign_snapshot_file(const std::string& task_id) {
  return std::string(path::kTasksDirectory) + "task_" + task_id +
         ".snapshot.sign";
}

void remove_esign_files_of_running_check() {
  try {
    for (const WrittenFile& file : files_written) remove_esign_file(file);
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error)
        << "Unable to remove e-sign files: " << e.what() << std::endl;
  }
  files_written.clear();
}

}  // namespace quarvel::module

bool QvModuleUniversal::verify_in_client_defined_storage() {
  std::string signed_archive_name, archive_signature, snapshot_signature;
  if (!parse_esign_json(options_.esign_json, signed_archive_name,
                        archive_signature, snapshot_signature)) {
    QvLogStream(QvLogLvl::Error)
        << kVerifySignature << ": can't parse json: " << options_.esign_json
        << std::endl;
    return false;
  }
  ClientDefinedArchiveInfo archive;
  if (!split_client_defined_archive_name(signed_archive_name, archive) ||
      archive.type != kTypeLocalDirectory) {
    QvLogStream(QvLogLvl::Error)
        << kVerifySignature
        << ": unsupported client defined storage here: " << signed_archive_name
        << std::endl;
    return false;
  }

  // A key another user could swap would vouch for what its owner never
  // signed: it is opened once as the run's own, and both checks read that
  // very file.  A key that is not there is never handed on by its name:
  // whoever lays a file there later would choose the key.
  std::string cause;
  switch (quarvel::module::open_secret_file(
      "public key file", options_.key_file, quarvel::module::SecretUse::kPublic,
      std::string(kVerifySignature) + ": ", held_key_file, cause)) {
    case quarvel::OwnInput::opened:
      break;
    case quarvel::OwnInput::missing:
      QvLogStream(QvLogLvl::Error)
          << kVerifySignature << ": the public key file "
          << quarvel::as_quoted(options_.key_file)
          << " does not exist: give the file of the key the signatures are "
             "checked with (-k)"
          << std::endl;
      return false;
    case quarvel::OwnInput::failed:
      QvLogStream(QvLogLvl::Error)
          << kVerifySignature << ": the public key file "
          << quarvel::as_quoted(options_.key_file)
          << " can't be read: " << cause << std::endl;
      return false;
    case quarvel::OwnInput::refused:
      return false;
  }
  const std::string key_reach = quarvel::descriptor_path(held_key_file.get());
  const std::string state_reach =
      held_input_state_file.ok()
          ? quarvel::descriptor_path(held_input_state_file.get())
          : std::string();

  // From here on the signature files go away on every path.
  EsignFilesGuard guard;
  const std::string archive_sign =
      quarvel::module::esign_archive_file(options_.task_id);
  if (!write_esign(archive_signature, archive_sign)) return false;
  QvLogStream(QvLogLvl::Debug) << "Create e-sign " << archive_sign << std::endl;
  const std::string snapshot_sign =
      quarvel::module::esign_snapshot_file(options_.task_id);
  if (!write_esign(snapshot_signature, snapshot_sign)) return false;
  QvLogStream(QvLogLvl::Debug)
      << "Create e-sign " << snapshot_sign << std::endl;

  const bool archive_trusted = check_filename_by_esing(
      options_.key_file, options_.sign_hash, archive_sign, archive.name, false,
      key_reach, "", written_file_reach(archive_sign));
  const bool snapshot_trusted = check_filename_by_esing(
      options_.key_file, options_.sign_hash, snapshot_sign, options_.meta_file,
      true, key_reach, state_reach, written_file_reach(snapshot_sign));
  quarvel::module::remove_esign_files_of_running_check();

  // The verdict line is the client's to read either way; the run succeeds
  // only when both signatures were found good.
  const bool trusted = archive_trusted && snapshot_trusted;
  std::cout << quarvel::module::line::kVerificationResult
            << (trusted ? "Trusted" : "Wrong status") << std::endl;
  return trusted;
}

bool QvModuleUniversal::parse_esign_json(const std::string& json,
                                         std::string& signed_archive_name,
                                         std::string& archive_signature,
                                         std::string& snapshot_signature) {
  boost::json::value document;
  try {
    document = boost::json::parse(json);
  } catch (const std::bad_alloc& e) {
    QvLogStream(QvLogLvl::Error)
        << kParseSignature << ": json parsing failed: " << e.what()
        << std::endl;
    return false;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error)
        << kParseSignature << ": " << e.what() << std::endl;
    return false;
  }
  if (!document.is_object()) {
    QvLogStream(QvLogLvl::Error)
        << kParseSignature << ": json value is not an object" << std::endl;
    return false;
  }
  const boost::json::object& object = document.get_object();
  if (object.empty()) {
    QvLogStream(QvLogLvl::Error)
        << kParseSignature << ": json object value is empty" << std::endl;
    return false;
  }
  for (const auto& member : object) {
    const std::string value =
        quarvel::module::json_text_without_quotes(member.value());
    if (member.key() == "archive_name")
      signed_archive_name = value;
    else if (member.key() == "archive_sign")
      archive_signature = value;
    else if (member.key() == "snapshot_sign")
      snapshot_signature = value;
  }
  return true;
}

bool QvModuleUniversal::write_esign(const std::string& hex,
                                    const std::string& file) {
  try {
    std::string bytes;
    for (std::size_t i = 0; i + 2 <= hex.size(); i += 2) {
      std::istringstream pair(hex.substr(i, 2));
      unsigned int byte = 0;
      if (pair >> std::hex >> byte) bytes += static_cast<char>(byte & 0xff);
    }
    const fs::path where(file);
    const std::string parent =
        where.has_parent_path() ? where.parent_path().string() : ".";
    WrittenFile written;
    written.name = where.filename().string();
    written.path = file;
    std::string error;
    written.folder =
        quarvel::HeldFolder::open(parent, quarvel::LinkAtFolder::refuse, error);
    if (!written.folder.ok()) {
      QvLogStream(QvLogLvl::Error)
          << kWriteSignature << ": can't create: " << file << ": the folder "
          << parent << " "
          << (written.folder.missing() ? std::string("does not exist") : error)
          << std::endl;
      return false;
    }
    quarvel::Fd out = make_new_file(written.folder, written.name, error);
    struct stat made {};
    if (out.ok() && ::fstat(out.get(), &made) != 0)
      error = std::strerror(errno);
    if (!out.ok() || made.st_ino == 0) {
      QvLogStream(QvLogLvl::Error)
          << kWriteSignature << ": can't create: " << file << ": " << error
          << std::endl;
      return false;
    }
    written.device = made.st_dev;
    written.inode = made.st_ino;
    written.file = std::move(out);
    files_written.push_back(std::move(written));
    if (!quarvel::write_all_at(files_written.back().file.get(), bytes, 0)) {
      QvLogStream(QvLogLvl::Error)
          << kWriteSignature << ": can't write: " << file << ": "
          << std::strerror(errno) << std::endl;
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error)
        << kWriteSignature << ": " << e.what() << std::endl;
    return false;
  }
}

// The values stand inside apostrophes, each apostrophe in them escaped; the
// digest option is one shell word.
bool QvModuleUniversal::check_filename_by_esing(
    const std::string& public_key, const std::string& hash,
    const std::string& signature_file, const std::string& file,
    bool use_openssl) {
  return check_filename_by_esing(public_key, hash, signature_file, file,
                                 use_openssl, "", "");
}

bool QvModuleUniversal::check_filename_by_esing(
    const std::string& public_key, const std::string& hash,
    const std::string& signature_file, const std::string& file,
    bool use_openssl, const std::string& key_reach,
    const std::string& file_reach, const std::string& signature_reach) {
  using quarvel::escape_for_single_quotes;
  const std::string& key = key_reach.empty() ? public_key : key_reach;
  const std::string& checked = file_reach.empty() ? file : file_reach;
  const std::string& signature =
      signature_reach.empty() ? signature_file : signature_reach;
  try {
    QvLogStream(QvLogLvl::Debug)
        << "Verify the file: " << file << " by e-sing located in "
        << signature_file << ", public key: " << public_key << std::endl;
    std::string cmd;
    if (use_openssl) {
      cmd = std::string(kOpenssl) + " dgst -signature '" +
            escape_for_single_quotes(signature) + "' " +
            quarvel::shell_quoted("-" + hash) + " -verify '" +
            escape_for_single_quotes(key) + "' '" +
            escape_for_single_quotes(checked) + "'";
    } else {
      cmd = std::string(quarvel::module::path::kQvfd) + " -n '" +
            escape_for_single_quotes(checked) + "' -g '" +
            escape_for_single_quotes(signature) + "' --verify --public-key '" +
            escape_for_single_quotes(key) + "'";
    }
    std::string output;
    if (qv_utils_common::execute_command(cmd, output) == 0) {
      QvLogStream(QvLogLvl::Info)
          << "Verification of: '" << file << "': [ ok ]" << std::endl;
      return true;
    }
    QvLogStream(QvLogLvl::Error)
        << ": Verification of: '" << file << "': [ failed ]" << std::endl;
    return false;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error)
        << kCheckSignature << ": " << e.what() << std::endl;
    return false;
  }
}
