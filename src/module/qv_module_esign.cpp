// Verification of the electronic signatures of a backup in a client-defined
// storage: the request, the temporary signature files and the two checks.
#include "module/qv_module_esign.h"

#include <exception>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include "common/qv_logger.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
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

// Removes one signature file when it is there.
void remove_esign_file(const std::string& file) {
  boost::system::error_code error;
  if (!fs::exists(file, error)) return;
  if (fs::remove(file, error)) {
    QvLogStream(QvLogLvl::Debug)
        << "Remove obsoleted e-sign " << file << std::endl;
  } else if (error) {
    QvLogStream(QvLogLvl::Error) << "Unable to remove e-sign " << file << ": "
                                 << error.message() << std::endl;
  }
}

// The signature files the running check has written (created or
// truncated): only those are removed at its end.  A file of the same name
// that this run could not open is not its own.  A termination ends the
// process without unwinding the guard below, so its clean-up reads this too.
std::vector<std::string> files_written;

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
    for (const std::string& file : files_written) remove_esign_file(file);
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
      options_.key_file, options_.sign_hash, archive_sign, archive.name, false);
  const bool snapshot_trusted =
      check_filename_by_esing(options_.key_file, options_.sign_hash,
                              snapshot_sign, options_.meta_file, true);
  quarvel::module::remove_esign_files_of_running_check();

  std::cout << quarvel::module::line::kVerificationResult
            << (archive_trusted && snapshot_trusted ? "Trusted"
                                                    : "Wrong status")
            << std::endl;
  return true;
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
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) {
      QvLogStream(QvLogLvl::Error)
          << kWriteSignature << ": can't create: " << file << std::endl;
      return false;
    }
    files_written.push_back(file);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      QvLogStream(QvLogLvl::Error)
          << kWriteSignature << ": can't write: " << file << std::endl;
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
  using quarvel::escape_for_single_quotes;
  try {
    QvLogStream(QvLogLvl::Debug)
        << "Verify the file: " << file << " by e-sing located in "
        << signature_file << ", public key: " << public_key << std::endl;
    std::string cmd;
    if (use_openssl) {
      cmd = std::string(kOpenssl) + " dgst -signature '" +
            escape_for_single_quotes(signature_file) + "' " +
            quarvel::shell_quoted("-" + hash) + " -verify '" +
            escape_for_single_quotes(public_key) + "' '" +
            escape_for_single_quotes(file) + "'";
    } else {
      cmd = std::string(quarvel::module::path::kQvfd) + " -n '" +
            escape_for_single_quotes(file) + "' -g '" +
            escape_for_single_quotes(signature_file) +
            "' --verify --public-key '" + escape_for_single_quotes(public_key) +
            "'";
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
