// The command line: the option table, the fixed chain of consistency checks
// that picks the operation, the usage text, the module properties and the
// resource list of -B.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/any.hpp>
#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/qv_input_file.h"
#include "common/qv_logger.h"
#include "common/qv_open_files.h"
#include "common/qv_quoting.h"
#include "module/module_resource_path.h"
#include "module/qv_module_universal.h"

namespace po = boost::program_options;

namespace {

constexpr char kParseSignature[] =
    "bool QvModuleUniversal::parse_module_options(int, char**, "
    "QvModuleOptions&)";
// The largest -B list read: 16 MiB, some 200,000 resources of 60 bytes.
constexpr std::size_t kMaxResourceListBytes = std::size_t{16} << 20;
constexpr char kParseJsonSignature[] =
    "bool ResourceList::parse_json_file(const string&)";
constexpr char kListRestrictionsSignature[] =
    "bool ResourceList::check_local_restrictions(const "
    "std::vector<std::__cxx11::basic_string<char> >&) const";

// An unsigned 32-bit option value that refuses a sign: the library's own
// conversion would wrap "-1" to 4294967295.
struct StrictUnsigned {
  unsigned value = 0;
};

void validate(boost::any& v, const std::vector<std::string>& values,
              StrictUnsigned*, int) {
  po::validators::check_first_occurrence(v);
  const std::string& text = po::validators::get_single_string(values);
  bool digits = !text.empty();
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (!digits) throw po::invalid_option_value(text);
  try {
    unsigned long long parsed = std::stoull(text);
    if (parsed > 0xFFFFFFFFull) throw po::invalid_option_value(text);
    v = boost::any(StrictUnsigned{static_cast<unsigned>(parsed)});
  } catch (const std::logic_error&) {
    throw po::invalid_option_value(text);
  }
}

po::typed_value<StrictUnsigned>* strict_unsigned(unsigned* field) {
  return po::value<StrictUnsigned>()->notifier(
      [field](const StrictUnsigned& v) { *field = v.value; });
}

po::options_description make_option_table(QvModuleOptions& o) {
  po::options_description desc("Options description");
  auto str = [](std::string* field) { return po::value<std::string>(field); };
  // One option a row, as the usage lists them.
  // clang-format off
  desc.add_options()
      ("help,h", "this message")
      ("version,V", "show version")
      ("update-config,u", str(&o.configs_list),
       "Update configuration file. Format: '<old config>:<new config>:<update "
       "config>' (Old config and/or update config may be empty. New config "
       "must be)")
      ("full,1", "Define full backup")
      ("incr,2", "Define inc backup")
      ("diff,3", "Define diff backup")
      ("autonomous", "Autonomous mode")
      ("show-backup-options", "Show special backup options for autonomous mode")
      ("show-module-properties", "Show module properties")
      ("create-replica,A", str(&o.resource), "Create a replica of resource")
      ("is-archiving-supported,a", "Is archiving supported?")
      ("backup,b", str(&o.resource), "Backup a resource")
      ("backup_list,B", str(&o.resource),
       "Path to a json file containing list of resources to backup")
      ("crypto,C", str(&o.crypto_algorithm), "Crypto algorithm")
      ("list-headers,c", "List headers, if module is not browsable")
      ("is-dedup-supported,D", "Is deduplication supported?")
      ("tmp-operation-directory,d", str(&o.tmp_operation_directory),
       "Temporary operation directory")
      ("module-params,e", str(&o.module_params), "Module parameters")
      ("archive-to-patch,i", str(&o.archive_to_patch), "Archive to patch")
      ("local-restrictions,j", "Enable local restrictions")
      ("key-file,k", str(&o.key_file), "Crypto algorithm")
      ("list-all-resource,l", "List all resource, if module is not browsable")
      ("list-all-resource--with-headers,L",
       "List all resource with headers, if module is not browsable")
      ("media-server,m", str(&o.media_server), "Define media server")
      ("archive-name,n", str(&o.archive_name), "Define created archive name")
      ("meta-file,M", str(&o.meta_file), "Define meta or snapshot file name")
      ("parallelism,p", strict_unsigned(&o.parallelism), "Parallelism")
      ("apply-replica,R", str(&o.record_id), "Apply replica record ID")
      ("restore,r", str(&o.record_id), "Restore record ID")
      ("reference-snapshot,s", str(&o.reference_snapshot), "Reference snapshot")
      ("task-id,T", str(&o.task_id), "Task ID")
      ("check-client,t", "Check whether the module can work on the client")
      ("compress,z", po::value<int>(&o.compress), "Compress")
      ("granular-list,f", str(&o.granular_list),
       "List of files for granular restore")
      ("granular-entities,g", str(&o.granular_entities),
       "List of entities for granular restore")
      ("dgst", "generate signature for backup")
      ("restore-parameters,o", "List restore parameters")
      ("memory-threshold,G", strict_unsigned(&o.memory_threshold),
       "Allowed amount of memory")
      ("delete_from_client_defined_storage", str(&o.cds_delete_json),
       "Delete the backup according to the json content from client defined "
       "storage")
      ("verify_in_client_defined_storage",
       "Verify the backup according to the json content in client defined "
       "storage")
      ("need_esign", "Check if esign info is needed for operation")
      ("sign_hash", str(&o.sign_hash), "Signature hash")
      ("esign", str(&o.esign_json), "Signature json")
      ("client-archive", str(&o.archive_name),
       "Archive name for client restore.");
  // clang-format on
  return desc;
}

// The option library fills its message template by replacing each
// placeholder until none is left, so a value that holds its own placeholder
// ("-p %value%", "--%canonical_option%") makes what() loop for ever.  Every
// "%" of the substituted words (what the user typed) is stood in for by a
// byte pair the templates never hold before the message is made, and put
// back afterwards: the library's own text, made without looping.
class ParseErrorText : public po::error_with_option_name {
 public:
  // Rewrites the substitutions of `error` in place (the object stays whole,
  // so a derived class's own message still applies).
  static std::string of(po::error_with_option_name& error) {
    const std::map<std::string, std::string> substitutions =
        error.*(&ParseErrorText::m_substitutions);
    for (const auto& entry : substitutions)
      error.set_substitute(entry.first, mask(entry.second));
    return unmask(error.what());
  }

 private:
  static constexpr char kEscape = '\x01';
  static std::string mask(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '%' || c == kEscape) {
        out += kEscape;
        out += c == '%' ? 'p' : 'e';
      } else {
        out += c;
      }
    }
    return out;
  }
  static std::string unmask(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == kEscape && i + 1 < text.size()) {
        out += text[++i] == 'p' ? '%' : kEscape;
      } else {
        out += text[i];
      }
    }
    return out;
  }
};

// A set of operations, one bit per operation code.
class OperationSet {
 public:
  constexpr OperationSet(std::initializer_list<QvModuleOperations> ops) {
    for (QvModuleOperations op : ops) bits_ |= std::uint32_t{1} << op;
  }
  constexpr OperationSet operator+(OperationSet other) const {
    OperationSet sum{};
    sum.bits_ = bits_ | other.bits_;
    return sum;
  }
  constexpr bool contains(QvModuleOperations op) const {
    return op < 32 && (bits_ >> op & 1u) != 0;
  }

 private:
  std::uint32_t bits_ = 0;
};

// The operations that back up a resource and may take the -j, -n and --dgst
// choices of how the archive is made.
constexpr OperationSet kBackupOperations{OP_BACKUP, OP_BACKUP_LIST,
                                         OP_CREATE_REPLICA};
// The five operations that move data through the archiving tool.
constexpr OperationSet kDataOperations =
    kBackupOperations + OperationSet{OP_RESTORE, OP_APPLY_REPLICA};
// The operations on a client-defined storage.
constexpr OperationSet kStorageOperations{OP_DELETE_FROM_CDS, OP_VERIFY_IN_CDS};
// The operations that may run in the client's autonomous mode.
constexpr OperationSet kAutonomousOperations{OP_BACKUP, OP_BACKUP_LIST,
                                             OP_RESTORE};
// The backups of the resources named on the command line.
constexpr OperationSet kResourceBackups{OP_BACKUP, OP_BACKUP_LIST};

bool refuse(const std::string& text) {
  QvLogStream(QvLogLvl::Error) << text << std::endl;
  return false;
}

// Chooses the operation: false when a second operation is asked for.
bool set_operation(QvModuleOptions& options, QvModuleOperations op) {
  if (options.operation != OP_NONE) return false;
  options.operation = op;
  return true;
}

// A backup operation may follow the backup type (-1, -2, -3) it is of.
bool set_backup_operation(QvModuleOptions& options, QvModuleOperations op) {
  if (options.operation != OP_NONE &&
      options.operation != OP_IS_BACKUP_TYPE_SUPPORTED)
    return false;
  options.operation = op;
  return true;
}

// Picks the one operation of the run from the options that name one, in
// this fixed order; false when they conflict or the operation's own value is
// missing or unusable.
bool choose_operation(const po::variables_map& vm, QvModuleOptions& options) {
  auto given = [&vm](const char* name) { return vm.count(name) > 0; };
  struct Simple {
    const char* name;
    QvModuleOperations op;
  };
  static const Simple kSimpleBefore[] = {
      {"version", OP_VERSION},
      {"update-config", OP_UPDATE_CONFIG},
      {"list-headers", OP_LIST_HEADERS},
      {"list-all-resource--with-headers", OP_LIST_ALL_WITH_HEADERS},
      {"delete_from_client_defined_storage", OP_DELETE_FROM_CDS},
      {"verify_in_client_defined_storage", OP_VERIFY_IN_CDS},
      {"show-backup-options", OP_SHOW_BACKUP_OPTIONS},
      {"show-module-properties", OP_SHOW_MODULE_PROPERTIES},
      {"check-client", OP_CHECK_CLIENT},
      {"list-all-resource", OP_LIST_ALL},
  };
  for (const Simple& simple : kSimpleBefore)
    if (given(simple.name) && !set_operation(options, simple.op)) return false;

  static const char* const kBackupTypes[] = {"full", "incr", "diff"};
  for (int type = 1; type <= 3; ++type) {
    if (!given(kBackupTypes[type - 1])) continue;
    if (!set_operation(options, OP_IS_BACKUP_TYPE_SUPPORTED)) return false;
    options.backup_type = type;
  }
  if (given("is-dedup-supported") &&
      !set_operation(options, OP_IS_DEDUP_SUPPORTED))
    return false;

  if (given("backup")) {
    if (!set_backup_operation(options, OP_BACKUP)) return false;
    if (options.resource.empty()) return refuse("Resource is empty");
  }
  if (given("backup_list")) {
    if (!set_backup_operation(options, OP_BACKUP_LIST)) return false;
    // -A writes the same field: the file tried would be the replica's
    // resource, and its parse error would hide the clash.
    if (given("create-replica"))
      return refuse(std::string(kParseSignature) +
                    ": -A and -B can't be given together: -B names a json "
                    "file of resources to back up, -A a resource to replicate");
    if (options.resource.empty())
      return refuse(std::string(kParseSignature) + ": resource is empty");
    if (!options.resource_list.parse_json_file(options.resource))
      return refuse(std::string(kParseSignature) +
                    ": can't parse json file: " + options.resource);
  }
  if (given("restore")) {
    if (!set_operation(options, OP_RESTORE)) return false;
    if (options.record_id.empty())
      return refuse(
          "You must define restore object, record ID in server mode or "
          "archive file for authonomous mode");
  }
  if (given("apply-replica")) {
    if (!set_operation(options, OP_APPLY_REPLICA)) return false;
    if (options.record_id.empty()) return refuse("Record ID is empty");
  }
  if (given("create-replica")) {
    if (!set_backup_operation(options, OP_CREATE_REPLICA)) return false;
    if (options.resource.empty()) return refuse("Resource is empty");
  }
  return true;
}

// One "option X only with operations {...}" rule of the command line.  The
// rules are walked in table order once the operation is chosen; the first
// failing rule ends the parse, so the order decides which message is shown.
struct OptionRule {
  const char* name;
  // The operations the option may join.
  OperationSet allowed;
  // The operation the option stands for when it comes alone; OP_NONE when it
  // cannot.
  QvModuleOperations alone;
  // Applied when the operation is outside `allowed`: false ends the parse
  // (after its own Error record, if any), true leaves the option without
  // effect.
  bool (*outside)(const QvModuleOptions&);
  // Applied when the operation is in `allowed`; false ends the parse (after
  // its own Error record, if any).
  bool (*apply)(QvModuleOptions&);
};

bool apply_nothing(QvModuleOptions&) { return true; }
bool refuse_silently(const QvModuleOptions&) { return false; }
bool ignore(const QvModuleOptions&) { return true; }

const OptionRule kOptionRules[] = {
    {"autonomous", kAutonomousOperations, OP_IS_AUTONOMOUS_SUPPORTED,
     refuse_silently,
     [](QvModuleOptions& o) {
       if (!o.media_server.empty())
         return refuse("Can't use media server with autonomous mode");
       o.autonomous = true;
       return true;
     }},
    {"tmp-operation-directory", kDataOperations, OP_NONE, refuse_silently,
     [](QvModuleOptions& o) {
       if (o.operation == OP_APPLY_REPLICA)
         o.destination_resource = o.tmp_operation_directory;
       return true;
     }},
    {"module-params", kDataOperations + kStorageOperations, OP_NONE,
     refuse_silently, apply_nothing},
    {"compress", kDataOperations, OP_NONE, refuse_silently,
     [](QvModuleOptions& o) {
       if (o.compress < 1 || o.compress > 4) {
         QvLogStream(QvLogLvl::Warning)
             << "-z " << o.compress
             << " is not a compression type (1 none, 2 fast, 3 optimal, 4 "
                "best); it is taken as -z 1: no compression"
             << std::endl;
         o.compress = 1;
       }
       return true;
     }},
    {"local-restrictions", kBackupOperations, OP_NONE, refuse_silently,
     [](QvModuleOptions& o) {
       o.local_restrictions = true;
       return true;
     }},
    {"archive-name", kBackupOperations, OP_NONE, refuse_silently,
     apply_nothing},
    {"is-archiving-supported", kResourceBackups, OP_IS_ARCHIVING_SUPPORTED,
     refuse_silently,
     [](QvModuleOptions& o) {
       if (o.backup_type != 1) return false;
       o.archiving = true;
       std::cout << "Archiving mode: the module '" << o.module_name
                 << "' will delete the resource after the task is completed"
                 << std::endl;
       return true;
     }},
    {"reference-snapshot", kResourceBackups, OP_NONE, refuse_silently,
     [](QvModuleOptions& o) {
       if (o.backup_type == 1)
         return refuse("Reference snapshot cannot be defined for full backup.");
       return true;
     }},
    {"media-server", kDataOperations, OP_NONE, refuse_silently,
     [](QvModuleOptions& o) {
       if (o.autonomous)
         return refuse("Can't use a media server with autonomous mode");
       // The archiving tool would be started with an empty task id, which
       // it can only refuse after the run has locked and unpacked.
       if (o.task_id.empty())
         return refuse("The media server " +
                       quarvel::as_quoted(o.media_server) +
                       " (-m) is given without a task ID (-T): the archiving "
                       "tool needs the task's id and secret; give -T with -m");
       return true;
     }},
    {"task-id", kDataOperations + kStorageOperations, OP_NONE,
     [](const QvModuleOptions& o) {
       return refuse("Operation " + std::to_string(o.operation) +
                     " incompatible with task ID");
     },
     [](QvModuleOptions& o) {
       if (o.media_server.empty() &&
           !kStorageOperations.contains(o.operation) && !o.autonomous)
         return refuse("You must define media-server before task ID");
       // The id is part of the task files' names: a "/" would lead them
       // into other folders, a control character would break the records
       // that name them.
       const bool names_a_file = std::none_of(
           o.task_id.begin(), o.task_id.end(),
           [](unsigned char c) { return c == '/' || c < 0x20 || c == 0x7f; });
       if (!names_a_file)
         return refuse("The task ID " + quarvel::as_quoted(o.task_id) +
                       " can't be part of a file name");
       return true;
     }},
    {"granular-list", OperationSet{OP_RESTORE}, OP_NONE,
     [](const QvModuleOptions&) {
       return refuse(
           "The '-r' option must also be specified for granular restore");
     },
     apply_nothing},
    {"dgst", kBackupOperations, OP_NONE, ignore,
     [](QvModuleOptions& o) {
       o.make_signature = true;
       return true;
     }},
};

// Walks kOptionRules over the options given; false when one refuses.
bool check_option_rules(const po::variables_map& vm, QvModuleOptions& options) {
  for (const OptionRule& rule : kOptionRules) {
    if (vm.count(rule.name) == 0) continue;
    if (options.operation == OP_NONE && rule.alone != OP_NONE) {
      options.operation = rule.alone;
    } else if (rule.allowed.contains(options.operation)) {
      if (!rule.apply(options)) return false;
    } else if (!rule.outside(options)) {
      return false;
    }
  }
  return true;
}

// The questions the client asks most, each alone on the command line, by
// their short names.  The whole parse of such a command line has one result,
// the option's own entry, so it is written down here instead of building
// the option table (most of a question's start-up) to find it.
const char* lone_question(int argc, char** argv) {
  static const std::pair<const char*, const char*> kQuestions[] = {
      {"-V", "version"},
      {"-1", "full"},
      {"-2", "incr"},
      {"-3", "diff"},
      {"-a", "is-archiving-supported"},
      {"-c", "list-headers"},
      {"-D", "is-dedup-supported"},
      {"-l", "list-all-resource"},
      {"-L", "list-all-resource--with-headers"},
      {"-t", "check-client"},
  };
  if (argc != 2 || argv[1] == nullptr) return nullptr;
  for (const auto& question : kQuestions)
    if (std::strcmp(argv[1], question.first) == 0) return question.second;
  return nullptr;
}

}  // namespace

bool QvModuleUniversal::parse_module_options(int argc, char** argv,
                                             QvModuleOptions& options) {
  options.module_name = argc > 0 && argv[0] ? argv[0] : "";
  if (argc <= 1) {
    usage(options.module_name);
    return false;
  }
  try {
    po::variables_map vm;
    if (const char* question = lone_question(argc, argv)) {
      vm.insert({question, po::variable_value()});
    } else {
      po::options_description desc = make_option_table(options);
      po::parsed_options parsed =
          po::command_line_parser(argc, argv).options(desc).run();
      // The library keeps positional words and store() skips them silently;
      // "-b /data vol" must not quietly back up /data.
      for (const po::option& opt : parsed.options)
        if (opt.position_key != -1 || opt.string_key.empty())
          throw po::too_many_positional_options_error();
      po::store(parsed, vm);
      po::notify(vm);

      if (vm.count("help") > 0) {
        usage(options.module_name);
        std::cout << desc << std::endl;
        return true;
      }
    }
    if (!choose_operation(vm, options) || !check_option_rules(vm, options))
      return false;
    if (vm.count("restore-parameters") > 0 &&
        !set_operation(options, OP_RESTORE_PARAMETERS))
      return false;
    if (vm.count("need_esign") > 0) options.need_esign = true;

    parce_param_string();
    return true;
  } catch (po::error_with_option_name& e) {
    QvLogStream(QvLogLvl::Error)
        << kParseSignature << ": " << ParseErrorText::of(e) << std::endl;
    return false;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error)
        << kParseSignature << ": " << e.what() << std::endl;
    return false;
  }
}

void QvModuleUniversal::usage(const std::string& program) {
  std::ostream& out = std::cout;
  out << "This utility is a part of Quarvel project\n"
      << "Version: " << get_full_module_version() << "\n"
      << "Usage: " << program << "\n"
      << "       -V (show version)\n"
      << "       -u "
         "path_to_old_config:path_to_new_config:path_to_update_config "
         "(Update configuration file)\n"
      << "       -1 (Full backup supported? It returns 0 if yes)\n"
      << "       -2 (Incremental backup supported? It returns 0 if yes)\n"
      << "       -3 (Differential backup supported? It returns 0 if yes)\n"
      << "       -D (Is client-side deduplication supported? It returns 0 if "
         "yes\n"
      << "       -a (Does module support archiving? It returns 0 if yes\n"
      << "       -h (this message)\n"
      << "       -c (list header labels if module is not browsable)\n"
      << "       -l (list all resources at this client without headers if "
         "module is not browsable)\n"
      << "       -L (list all resources at this client with headers if module "
         "is not browsable)\n"
      << "       -1 [ -C crypto algorithm -k key_file ] ] -b resource -d "
         "tmp_operation_directory  [ -m media_server -T task_id | --autonomous "
         "]-n archive_name [ -z compress_type ] [ -j ] [ -p parallelism ] [ -a "
         "] (create full backup or make archiving with -a option )\n"
      << "       -2 [ -C crypto algorithm -k key_file ] ] -b resource -d "
         "tmp_operation_directory [ -m media_server -T task_id | --autonomous "
         "]-n archive_name -s reference_snapshot [ -z compress_type ] [ -j ] [ "
         "-p parallelism ] (create incremental backup)\n"
      << "       -3 [ -C crypto algorithm -k key_file ] ] -b resource -d "
         "tmp_operation_directory [ -m media_server -T task_id | --autonomous "
         "]-n archive_name -s reference_snapshot [ -z compress_type ] [ -j ] [ "
         "-p parallelism ] (create differential backup)\n"
      << "       -r record_id [ -m media_server | --autonomous ] [ -C crypto "
         "algorithm -k key_file ] [ -p parallelism ] -d destination_directory "
         "[ -i archive_to_patch ] (restore record ID)\n"
      << "       -t (check the ability to run the module on this client)\n"
      << "       --show-backup-options (show supported module special backup "
         "options)\n"
      << "       --show-module-properties\n"
      << "       -o (List restore options)\n"
      << "       --autonomous (Autonomous mode supported? It returns 0 if "
         "yes)\n"
      << "compress_type: 1 - no compress, 2 - fast, 3 - optimal, 4 - best\n"
      << "       Remote replication: \n"
      << "       -A resource -B max_block_count [ -C crypto algorithm -k "
         "key_file ] -d tmp_operation_directory -m media_server -T task_id -n "
         "archive_name [ -p parallelism ] (create replica) \n"
      << "       -R record_id -B max_block_count [ -C crypto algorithm -k "
         "key_file ] -d destination_resource -m media_server [ -p parallelism "
         "] (apply remote replica)\n";
  usage_custom();
}

std::ostream& QvModuleUniversal::module_properties() {
  std::ostream& out = std::cout;
  auto row = [](const char* label, bool value) {
    std::cout << std::left << std::setw(67) << label << std::right << ": "
              << (value ? "true" : "false") << "\n";
  };
  out << "Module properties:\n\n";
  row("Only one data source backup operation is allowed at one time",
      options_.single_data_source);
  row("Does the module support working in the client's autonomous mode",
      options_.autonomous_supported);
  row("Does the module support incremental backup",
      options_.incremental_supported);
  row("Does the module support differential backup",
      options_.differential_supported);
  row("Does this module support deduplication", options_.dedup_supported);
  row("Does this module support archiving", options_.archiving_supported);
  out << std::left << std::setw(67) << "Location of the restriction list"
      << std::right << ": " << options_.restriction_list_location;
  return out;
}

bool ResourceList::parse_json_file(const std::string& path) {
  clear();
  try {
    // The list decides what root backs up: it is read only as the run's
    // own input (root's or the run's user's, one name, nobody else may
    // write it or a folder on its way), and only up to a size no list of
    // resources comes near; a FIFO or a device there fails at once.
    quarvel::Fd fd;
    struct stat info {};
    std::string cause;
    switch (quarvel::open_own_input(path, fd, info, cause)) {
      case quarvel::OwnInput::missing:
        QvLogStream(QvLogLvl::Error)
            << kParseJsonSignature
            << ": resource list file does not exist: " << path << std::endl;
        return false;
      case quarvel::OwnInput::refused:
        QvLogStream(QvLogLvl::Error)
            << kParseJsonSignature << ": the resource list file "
            << quarvel::as_quoted(path) << " " << cause << "; it is not used"
            << std::endl;
        return false;
      case quarvel::OwnInput::failed:
        QvLogStream(QvLogLvl::Error)
            << kParseJsonSignature << ": json parser error: Can't read '"
            << path << "': " << cause << std::endl;
        return false;
      case quarvel::OwnInput::opened:
        break;
    }
    std::string content;
    if (static_cast<unsigned long long>(info.st_size) > kMaxResourceListBytes ||
        !quarvel::read_input_descriptor(fd.get(), content, cause) ||
        content.size() > kMaxResourceListBytes) {
      if (cause.empty())
        cause =
            "larger than " + std::to_string(kMaxResourceListBytes) + " bytes";
      QvLogStream(QvLogLvl::Error)
          << kParseJsonSignature << ": json parser error: Can't read '" << path
          << "': " << cause << std::endl;
      return false;
    }
    std::istringstream text(content);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(text, tree);
    for (const auto& element : tree)
      for (const auto& member : element.second)
        if (member.first == "path") resources_.push_back(member.second.data());
    if (resources_.empty())
      QvLogStream(QvLogLvl::Warning)
          << kParseJsonSignature
          << ": there is no any resource in json file: " << path << std::endl;
    return true;
  } catch (const boost::property_tree::json_parser_error& e) {
    // The reader turns a file it could not open into a parser error.
    const int error = errno;
    const bool unopened = e.message() == "cannot open file";
    QvLogStream(QvLogLvl::Error)
        << kParseJsonSignature << ": json parser error: " << e.message()
        << (unopened && quarvel::is_too_many_open_files(error)
                ? ": " + quarvel::too_many_open_files_text(error)
                : std::string())
        << std::endl;
  } catch (const boost::filesystem::filesystem_error& e) {
    QvLogStream(QvLogLvl::Error)
        << kParseJsonSignature << ": filesystem error: " << e.what()
        << std::endl;
  } catch (const std::exception& e) {
    // A file that cannot be read (a directory, say) fails inside the
    // reader's stream rather than as a syntax error.
    QvLogStream(QvLogLvl::Error)
        << kParseJsonSignature << ": json parser error: " << e.what()
        << std::endl;
  }
  return false;
}

// A restriction meets a resource spelled alike (in the normal form) or one
// that is the same file through another path (a link, a bind mount).  Each
// path is put in its normal form and looked up once: the listed resources
// go into tables of their first place in the list, then each restriction is
// looked up there, so a long list against a long restriction list stays
// linear.  The refusal names what a scan restriction by restriction,
// resource by resource, would meet first.
bool ResourceList::check_local_restrictions(
    const std::vector<std::string>& restrictions) const {
  using quarvel::module::identity_key;
  using quarvel::module::normal_resource_path;
  // A resource's place in the list, and the resource.
  using Place = std::pair<std::size_t, const std::string*>;
  std::unordered_map<std::string, Place> first_by_name;
  std::unordered_map<std::string, Place> first_by_identity;
  first_by_name.reserve(resources_.size());
  first_by_identity.reserve(resources_.size());
  std::size_t index = 0;
  for (const std::string& resource : resources_) {
    const Place place{index++, &resource};
    first_by_name.emplace(normal_resource_path(resource), place);
    const std::string identity = identity_key(resource);
    if (!identity.empty()) first_by_identity.emplace(identity, place);
  }
  for (const std::string& restriction : restrictions) {
    Place first{resources_.size(), nullptr};
    const auto by_name = first_by_name.find(normal_resource_path(restriction));
    if (by_name != first_by_name.end()) first = by_name->second;
    const std::string identity = identity_key(restriction);
    const auto by_identity = identity.empty()
                                 ? first_by_identity.end()
                                 : first_by_identity.find(identity);
    if (by_identity != first_by_identity.end())
      first = std::min(first, by_identity->second);
    if (first.second == nullptr) continue;
    QvLogStream(QvLogLvl::Error)
        << kListRestrictionsSignature
        << ": Unable to backup this resource from ResourceList: "
        << *first.second << ". Local restriction" << std::endl;
    return false;
  }
  return true;
}
