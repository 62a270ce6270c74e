// Client-defined storages: the task's enciphered storage list, the choice of
// one storage, archive names that carry their storage, deletion requests.
#include "module/qv_module_cds.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include "common/qv_fixed_keys.h"
#include "common/qv_input_file.h"
#include "common/qv_logger.h"
#include "common/qv_outside_text.h"
#include "common/qv_trust.h"
#include "crypto/ctr.h"
#include "crypto/kuznyechik.h"
#include "module/module_task_folder.h"
#include "module/qv_module_constants.h"
#include "module/qv_module_universal.h"

namespace fs = boost::filesystem;

namespace {

constexpr char kLoadSignature[] =
    "bool QvModuleUniversal::load_client_defined_storages()";
constexpr char kRecordSignature[] =
    "static bool QvModuleUniversal::split_client_defined_storage_record(const "
    "string&, QvModuleUniversal::ClientDefinedStorageInfo&)";
constexpr char kPrepareSignature[] =
    "bool QvModuleUniversal::client_defined_storage_prepare()";
constexpr char kRequestSignature[] =
    "bool QvModuleUniversal::parse_json_of_client_defined_storage(const "
    "string&, std::vector<std::pair<int, std::__cxx11::basic_string<char> > "
    ">&)";

constexpr char kLocalDirectory[] = "local-directory";
constexpr char kS3[] = "s3";
constexpr char kDefault[] = "default";
constexpr int kTypeLocalDirectory = 1;
constexpr int kTypeS3 = 2;
constexpr int kTypeDefault = 3;

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Overwrites secret bytes before their memory is given back.
void wipe(std::string& secret) {
  volatile char* p = secret.empty() ? nullptr : &secret[0];
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

// Wipes a string that held secret bytes when the scope ends, however it
// ends.
class WipedOnExit {
 public:
  explicit WipedOnExit(std::string& secret) : secret_(secret) {}
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;
  ~WipedOnExit() { wipe(secret_); }

 private:
  std::string& secret_;
};

// The task secret: the first line of the file held at `fd` (opened and
// checked as the run's own, QvModuleUniversal::hold_task_secret).  False
// (after an Error record) when it can't be read or the line is empty.
bool read_task_secret(int fd, const std::string& path, std::string& secret) {
  std::string content;
  const WipedOnExit wipe_content(content);
  std::string cause;
  if (!quarvel::read_input_descriptor(fd, content, cause)) {
    QvLogStream(QvLogLvl::Error)
        << kLoadSignature << ": can't open task secret file: " << path << ": "
        << cause << std::endl;
    return false;
  }
  secret.assign(content, 0, content.find('\n'));
  if (secret.empty()) {
    QvLogStream(QvLogLvl::Error)
        << kLoadSignature << ": task secret is empty" << std::endl;
    return false;
  }
  return true;
}

// " (owner uid 65534, mode 0755)" for what stands at `path`, seen without
// following a link; empty when nothing can be seen there.
std::string owner_there(const std::string& path) {
  struct stat there {};
  if (::lstat(path.c_str(), &there) != 0) return "";
  return " (" + quarvel::trust::owner_and_mode(there) + ")";
}

// The whole enciphered storage file, read as an input the run acts upon
// (quarvel::open_own_input: root's or the run's user's, one name, nobody
// else may write it, no link at its name) and only up to
// kStorageFileLimit.  Missing when nothing stands at its path (the task
// has no client-defined storage); failed, after an Error naming the file,
// who owns it and what to do, when what stands there can't be used, a link
// that names nothing included: the task may have named a storage.
quarvel::InputRead read_storage_file(const std::string& path,
                                     std::string& ciphertext) {
  using quarvel::module::kStorageFileLimit;
  constexpr char kWhatToDo[] =
      ": remove it, and have the backup client write the task's storage file "
      "again";
  quarvel::Fd fd;
  struct stat info {};
  std::string cause;
  switch (quarvel::open_own_input(path, fd, info, cause)) {
    case quarvel::OwnInput::missing:
      return quarvel::InputRead::missing;
    case quarvel::OwnInput::failed:
      QvLogStream(QvLogLvl::Error)
          << kLoadSignature << ": can't open: " << path << ": " << cause
          << (cause.find("owner uid") == std::string::npos ? owner_there(path)
                                                           : "")
          << kWhatToDo << std::endl;
      return quarvel::InputRead::failed;
    case quarvel::OwnInput::refused:
      QvLogStream(QvLogLvl::Error)
          << kLoadSignature << ": the storage file " << path << " " << cause
          << "; it is not read" << kWhatToDo
          << " (only root or the run's user may own it, with one name, "
             "writable by its owner alone)"
          << std::endl;
      return quarvel::InputRead::failed;
    case quarvel::OwnInput::opened:
      break;
  }
  const auto too_big = [&](std::uint64_t size) {
    QvLogStream(QvLogLvl::Error)
        << kLoadSignature << ": the storage file " << path << " ("
        << quarvel::trust::owner_and_mode(info) << ") holds " << size
        << " bytes, more than the " << kStorageFileLimit
        << " a storage file may hold; it is not read" << kWhatToDo << std::endl;
    return quarvel::InputRead::failed;
  };
  if (static_cast<std::uint64_t>(info.st_size) > kStorageFileLimit)
    return too_big(static_cast<std::uint64_t>(info.st_size));
  if (!quarvel::read_input_descriptor(fd.get(), ciphertext, cause)) {
    QvLogStream(QvLogLvl::Error) << kLoadSignature << ": can't open: " << path
                                 << ": " << cause << std::endl;
    return quarvel::InputRead::failed;
  }
  // Only root or the run's user could have made it grow since.
  if (ciphertext.size() > kStorageFileLimit) return too_big(ciphertext.size());
  QvLogStream(QvLogLvl::Debug) << "Found the file of methods: " << path
                               << ", size: " << ciphertext.size() << std::endl;
  return quarvel::InputRead::read;
}

// The storage file's plain text: Kuznyechik in counter mode keyed with the
// task secret (cut or zero-padded to the key size), up to the first zero
// byte.
std::string decipher_storage_file(const std::string& ciphertext,
                                  const std::string& task_secret) {
  cppcrypto::ctr cipher{cppcrypto::kuznyechik()};
  std::string key(cipher.keysize() / 8, '\0');
  std::copy_n(task_secret.begin(), std::min(task_secret.size(), key.size()),
              key.begin());
  cipher.init(reinterpret_cast<const unsigned char*>(key.data()), key.size(),
              reinterpret_cast<const unsigned char*>(quarvel::kCipherIv),
              quarvel::kCipherIvLength);
  wipe(key);
  std::string plain(ciphertext.size(), '\0');
  if (!ciphertext.empty())
    cipher.decrypt(reinterpret_cast<const unsigned char*>(ciphertext.data()),
                   ciphertext.size(),
                   reinterpret_cast<unsigned char*>(&plain[0]));
  const std::size_t end = plain.find('\0');
  if (end != std::string::npos) plain.resize(end);
  return plain;
}

// What a line of the storage file is: a storage, a line the parser refuses,
// or a storage whose number cannot be kept.  Either refusal fails the whole
// load: dropping the line would send the task's data to the media server
// where the task may have named a storage.
enum class RecordVerdict { kValid, kInvalid, kIdOutOfRange };

// What a log record shows of a value that may be secret.
constexpr char kHidden[] = "***";

// Every scalar inside `value` replaced by kHidden.
void hide_all(boost::json::value& value) {
  if (value.is_object()) {
    for (auto& member : value.get_object()) hide_all(member.value());
  } else if (value.is_array()) {
    for (boost::json::value& element : value.get_array()) hide_all(element);
  } else {
    value = kHidden;
  }
}

// A storage record as a log record may show it.  Only what names the
// storage stays: the "id", the method's names, a local directory.  Every
// other value (the keys, passwords and tokens of a store's description, a
// member nobody expected) is hidden, and a line that is not JSON, whose
// fields can't be told apart (a storage file deciphered under another
// secret too), shows only its size.  Bytes that are not text are escaped.
std::string shown_storage_record(const std::string& record) {
  boost::system::error_code error;
  boost::json::value document = boost::json::parse(record, error);
  if (error)
    return "(" + std::to_string(record.size()) +
           " bytes that are not JSON, not shown)";
  if (!document.is_object()) {
    hide_all(document);
  } else {
    for (auto& member : document.get_object()) {
      boost::json::value& value = member.value();
      if (member.key() == "id" && !value.is_structured()) continue;
      if (member.key() != "method" || !value.is_object()) {
        hide_all(value);
        continue;
      }
      for (auto& method : value.get_object())
        if (method.key() != kLocalDirectory || !method.value().is_string())
          hide_all(method.value());
    }
  }
  return quarvel::outside_text(boost::json::serialize(document));
}

RecordVerdict read_storage_record(
    const std::string& record,
    QvModuleUniversal::ClientDefinedStorageInfo& info);

}  // namespace

namespace quarvel::module {

std::string json_text_without_quotes(const boost::json::value& value) {
  if (value.is_string()) return std::string(value.get_string());
  std::string text = boost::json::serialize(value);
  text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
  return text;
}

}  // namespace quarvel::module

using quarvel::module::json_text_without_quotes;

bool QvModuleUniversal::check_supported_client_defined_storage(int) {
  return false;
}

bool QvModuleUniversal::delete_from_client_defined_storage(
    std::vector<std::pair<int, std::string>> locations) {
  QvLogStream(QvLogLvl::Warning)
      << "The module doesn't support deletion from client defined storage"
      << std::endl;
  for (const auto& location : locations)
    QvLogStream(QvLogLvl::Warning)
        << "Type: " << location.first << " " << location.second << std::endl;
  return true;
}

// A missing storage file means the task has no client-defined storage.  A
// storage file or task secret that is there but cannot be used is a failure:
// going on without the list would send the backup somewhere the task did
// not allow.
bool QvModuleUniversal::load_client_defined_storages() {
  if (options_.task_id.empty()) {
    QvLogStream(QvLogLvl::Debug)
        << "No task id -  client defined storages loading skipped" << std::endl;
    return true;
  }
  std::string secret;
  std::string plain;
  const WipedOnExit wipe_secret(secret);
  const WipedOnExit wipe_plain(plain);
  try {
    QvLogStream(QvLogLvl::Debug)
        << "Check method of access to client defined storage" << std::endl;
    const std::string secret_file = get_task_secret();
    if (!hold_task_secret(std::string(kLoadSignature) + ": ")) return false;
    if (!held_task_secret.ok()) {
      QvLogStream(QvLogLvl::Error)
          << kLoadSignature
          << ": task secret file doesn't exist: " << secret_file << std::endl;
      return false;
    }
    if (!read_task_secret(held_task_secret.get(), secret_file, secret))
      return false;

    const std::string storage_path =
        quarvel::module::storage_file(options_.task_id);
    std::string ciphertext;
    switch (read_storage_file(storage_path, ciphertext)) {
      case quarvel::InputRead::missing:
        return true;
      case quarvel::InputRead::failed:
        return false;
      case quarvel::InputRead::read:
        break;
    }

    plain = decipher_storage_file(ciphertext, secret);
    wipe(secret);
    std::size_t begin = 0;
    for (std::size_t line = 1; begin <= plain.size(); ++line) {
      std::size_t end = plain.find('\n', begin);
      if (end == std::string::npos) end = plain.size();
      if (end > begin) {
        ClientDefinedStorageInfo info;
        std::string record = plain.substr(begin, end - begin);
        const WipedOnExit wipe_record(record);
        const RecordVerdict verdict = read_storage_record(record, info);
        if (verdict == RecordVerdict::kValid) {
          client_defined_storages.push_back(info);
        } else {
          // Named by its place: the record itself may hold secrets.
          QvLogStream(QvLogLvl::Error)
              << kLoadSignature
              << (verdict == RecordVerdict::kIdOutOfRange
                      ? ": a storage record's id is out of range"
                      : ": a storage record can't be read")
              << " (line " << line << " of " << storage_path << ")"
              << (quarvel::outside_text(record) == record
                      ? ""
                      : "; it is not text: was the file enciphered with "
                        "another task secret?")
              << std::endl;
          return false;
        }
      }
      begin = end + 1;
    }

    if (!client_defined_storages.empty())
      QvLogStream(QvLogLvl::Debug)
          << "CLient defined methods of access to the storage: "
          << client_defined_storages.size() << std::endl;
    else
      QvLogStream(QvLogLvl::Debug)
          << client_defined_storages.size()
          << " methods of access to client defined storage loaded" << std::endl;
    return true;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error)
        << kLoadSignature << ": " << e.what() << std::endl;
    return false;
  }
}

bool QvModuleUniversal::split_client_defined_storage_record(
    const std::string& record, ClientDefinedStorageInfo& info) {
  return read_storage_record(record, info) == RecordVerdict::kValid;
}

namespace {

RecordVerdict read_storage_record(
    const std::string& record,
    QvModuleUniversal::ClientDefinedStorageInfo& info) {
  try {
    const boost::json::value document = boost::json::parse(record);
    if (!document.is_object()) {
      QvLogStream(QvLogLvl::Error)
          << kRecordSignature << ": json value is not an object" << std::endl;
      return RecordVerdict::kInvalid;
    }
    const boost::json::object& object = document.get_object();
    const boost::json::value* id = object.if_contains("id");
    const boost::json::value* method = object.if_contains("method");
    if (id == nullptr || method == nullptr) {
      QvLogStream(QvLogLvl::Error)
          << kRecordSignature << ": storage record format is invalid: "
          << shown_storage_record(record) << std::endl;
      return RecordVerdict::kInvalid;
    }
    if (!id->is_int64() && !id->is_uint64()) {
      QvLogStream(QvLogLvl::Error)
          << kRecordSignature
          << ": id is not a number: " << shown_storage_record(record)
          << std::endl;
      return RecordVerdict::kInvalid;
    }
    // An id outside int would silently become another storage's number.
    if (id->is_uint64() || id->get_int64() < INT_MIN ||
        id->get_int64() > INT_MAX) {
      QvLogStream(QvLogLvl::Error)
          << kRecordSignature
          << ": id is out of range: " << shown_storage_record(record)
          << std::endl;
      return RecordVerdict::kIdOutOfRange;
    }
    info.id = static_cast<int>(id->get_int64());
    if (!method->is_object()) {
      QvLogStream(QvLogLvl::Error)
          << kRecordSignature << ": method is not an object" << std::endl;
      return RecordVerdict::kInvalid;
    }
    const boost::json::object& methods = method->get_object();
    if (methods.empty()) {
      info.type = kTypeDefault;
      info.path.clear();
      return RecordVerdict::kValid;
    }
    for (const auto& member : methods) {
      if (member.key() == kLocalDirectory) {
        info.type = kTypeLocalDirectory;
        info.path = json_text_without_quotes(member.value());
        return RecordVerdict::kValid;
      }
      if (member.key() == kS3) {
        info.type = kTypeS3;
        info.path = boost::json::serialize(member.value());
        return RecordVerdict::kValid;
      }
    }
    QvLogStream(QvLogLvl::Error)
        << kRecordSignature
        << ": can't parse client defined storage json string: "
        << shown_storage_record(record) << std::endl;
    return RecordVerdict::kInvalid;
  } catch (const std::bad_alloc& e) {
    QvLogStream(QvLogLvl::Error)
        << kRecordSignature << ": json parsing failed: " << e.what()
        << std::endl;
  } catch (const boost::system::system_error& e) {
    QvLogStream(QvLogLvl::Error)
        << kRecordSignature << ": boost::json: " << e.what() << ": "
        << shown_storage_record(record) << std::endl;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error)
        << kRecordSignature << ": " << e.what() << std::endl;
  }
  return RecordVerdict::kInvalid;
}

}  // namespace

bool QvModuleUniversal::client_defined_storage_prepare() {
  if (client_defined_storages.empty()) {
    QvLogStream(QvLogLvl::Warning)
        << kPrepareSignature << "No client defined storage" << std::endl;
    return true;
  }
  for (const ClientDefinedStorageInfo& storage : client_defined_storages) {
    if (!check_supported_client_defined_storage(storage.type)) {
      QvLogStream(QvLogLvl::Info)
          << "The module doesn't support client defined storage type: "
          << storage.type << std::endl;
      return false;
    }
    cds_id = storage.id;
    cds_type = storage.type;
    switch (storage.type) {
      case kTypeLocalDirectory: {
        QvLogStream(QvLogLvl::Info)
            << "Use client defined storage '" << kLocalDirectory << "'@"
            << storage.path << std::endl;
        if (!fs::exists(storage.path)) {
          QvLogStream(QvLogLvl::Error)
              << storage.path << " doen't exist" << std::endl;
          continue;
        }
        if (!fs::is_directory(storage.path)) {
          QvLogStream(QvLogLvl::Error)
              << storage.path << " is not a directory" << std::endl;
          continue;
        }
        if (options_.operation != OP_RESTORE)
          options_.tmp_operation_directory = storage.path;
        if (!options_.autonomous_supported) {
          QvLogStream(QvLogLvl::Error)
              << "To use client defined storage the module MUST support "
                 "autonomous mode"
              << std::endl;
          return false;
        }
        options_.autonomous = true;
        ClientDefinedArchiveInfo split;
        switch (options_.operation) {
          case OP_BACKUP:
            if (!options_.remote_backup_host.empty()) {
              QvLogStream(QvLogLvl::Info)
                  << "Unable to use remote backup host while you use client "
                     "defined storage"
                  << std::endl;
              options_.remote_backup_host.clear();
            }
            if (!options_.reference_snapshot.empty() &&
                split_client_defined_archive_name(options_.reference_snapshot,
                                                  split)) {
              options_.reference_snapshot = split.name;
              QvLogStream(QvLogLvl::Info)
                  << "Rename reference snapshot to: "
                  << options_.reference_snapshot << std::endl;
            }
            return true;
          case OP_RESTORE:
            if (!options_.meta_file.empty() &&
                split_client_defined_archive_name(options_.meta_file, split)) {
              options_.meta_file = split.name;
              QvLogStream(QvLogLvl::Info)
                  << "Rename snapshot to: " << options_.meta_file << std::endl;
            }
            return true;
          case OP_DELETE_FROM_CDS:
          case OP_VERIFY_IN_CDS:
            return true;
          default:
            QvLogStream(QvLogLvl::Info)
                << kPrepareSignature << ", line: " << 960
                << ": unsupported operation: "
                << static_cast<unsigned>(options_.operation) << std::endl;
            return false;
        }
      }
      case kTypeDefault:
        QvLogStream(QvLogLvl::Info)
            << kPrepareSignature << " Using module default storage."
            << std::endl;
        options_.autonomous = true;
        return true;
      default:
        QvLogStream(QvLogLvl::Error)
            << kPrepareSignature
            << ": unsupported client defined storage type: " << storage.type
            << std::endl;
        return false;
    }
  }
  QvLogStream(QvLogLvl::Error)
      << "There is no good client defined storage" << std::endl;
  return false;
}

bool QvModuleUniversal::split_client_defined_archive_name(
    const std::string& name, ClientDefinedArchiveInfo& info) {
  struct Prefix {
    const char* text;
    int type;
  };
  static const Prefix kPrefixes[] = {{kLocalDirectory, kTypeLocalDirectory},
                                     {kDefault, kTypeDefault},
                                     {kS3, kTypeS3}};
  const Prefix* found = nullptr;
  for (const Prefix& prefix : kPrefixes) {
    if (starts_with(name, prefix.text)) {
      found = &prefix;
      break;
    }
  }
  if (found == nullptr) return false;
  info.type = found->type;

  // One separator character of any kind follows the prefix; a bare prefix
  // has no id.
  const std::size_t start = std::strlen(found->text) + 1;
  if (start >= name.size()) return false;
  const char* digits = name.c_str() + start;
  char* end = nullptr;
  errno = 0;
  const long id = std::strtol(digits, &end, 10);
  if (end == digits || errno == ERANGE || id < INT_MIN || id > INT_MAX)
    return false;
  info.id = static_cast<int>(id);

  const std::size_t at = name.find('@', start);
  info.name = at == std::string::npos ? std::string() : name.substr(at + 1);
  return !info.name.empty();
}

bool QvModuleUniversal::parse_json_of_client_defined_storage(
    const std::string& json,
    std::vector<std::pair<int, std::string>>& locations) {
  boost::json::value document;
  try {
    document = boost::json::parse(json);
  } catch (const std::bad_alloc& e) {
    QvLogStream(QvLogLvl::Error)
        << kRequestSignature << ": json parsing failed: " << e.what()
        << std::endl;
    return false;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error)
        << kRequestSignature << ": exception: " << e.what() << std::endl;
    return false;
  }
  if (!document.is_object()) {
    QvLogStream(QvLogLvl::Error)
        << kRequestSignature << ": json value is not an object" << std::endl;
    return false;
  }
  const boost::json::object& object = document.get_object();
  if (object.empty()) {
    locations.emplace_back(kTypeDefault, std::string());
    return true;
  }
  const std::string local_prefix = kLocalDirectory;
  const std::string s3_prefix = kS3;
  for (const auto& member : object) {
    std::string key(member.key());
    key.erase(std::remove(key.begin(), key.end(), '"'), key.end());
    const std::string value = json_text_without_quotes(member.value());
    QvLogStream(QvLogLvl::Debug)
        << "Key: " << key << ", value: " << value << std::endl;
    if (value.empty()) continue;
    // The location follows the prefix and one separator character; a bare
    // prefix names an empty location.
    if (starts_with(value, local_prefix)) {
      const std::size_t from = local_prefix.size() + 1;
      locations.emplace_back(kTypeLocalDirectory,
                             from < value.size() ? value.substr(from) : "");
    } else if (starts_with(value, s3_prefix)) {
      const std::size_t from = s3_prefix.size() + 1;
      locations.emplace_back(kTypeS3,
                             from < value.size() ? value.substr(from) : "");
    } else {
      QvLogStream(QvLogLvl::Error)
          << kRequestSignature
          << ": wrong client defined storage type here: " << value << std::endl;
    }
  }
  return true;
}
