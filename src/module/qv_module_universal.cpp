// Construction, start-up and the dispatch of the one operation of a run.
#include "module/qv_module_universal.h"

#include <unistd.h>

#include <iostream>

#include <boost/filesystem.hpp>

#include "common/qv_interrupt.h"
#include "common/qv_logger.h"
#include "common/qv_open_files.h"
#include "common/qv_own_modes.h"
#include "common/qv_version.h"
#include "module/module_task_folder.h"
#include "module/qv_module_constants.h"
#include "module/qv_module_signal_handler.h"

namespace ec = quarvel::module::exit_code;

namespace {
constexpr char kInitSignature[] = "bool QvModuleUniversal::init(int, char**)";
constexpr char kRunSignature[] = "unsigned int QvModuleUniversal::run()";
// The option of an operation that works on data, as the caller gave it.
const char* data_operation_option(QvModuleOperations op) {
  switch (op) {
    case OP_BACKUP:
      return "-b";
    case OP_BACKUP_LIST:
      return "-B";
    case OP_RESTORE:
      return "-r";
    case OP_CREATE_REPLICA:
      return "-A";
    case OP_APPLY_REPLICA:
      return "-R";
    case OP_DELETE_FROM_CDS:
      return "--delete_from_client_defined_storage";
    case OP_VERIFY_IN_CDS:
      return "--verify_in_client_defined_storage";
    default:
      return nullptr;
  }
}
}  // namespace

QvModuleUniversal::QvModuleUniversal(const QvModuleOptions& options)
    : options_(options) {
  init_qvfd_flags();
}

QvModuleUniversal::~QvModuleUniversal() {
  // The handlers reach this object through a static pointer: they go first.
  signal_handler.reset();
}

bool QvModuleUniversal::init(int argc, char** argv) {
  signal_handler = QvModuleSignalHandler::init(this);
  if (!parse_module_options(argc, argv, options_)) return false;

  // A backup of a list holds a lock descriptor per resource: the operations
  // that work on data run with every descriptor the machine grants.  The
  // questions asked alone don't pay for it.
  const QvModuleOperations op = options_.operation;
  // Such a run reads the task's root-only files, locks under the install
  // root and reads or writes files of every owner: run by another user it
  // would fail later on whichever of them comes first, without saying why.
  const char* const data_option = data_operation_option(op);
  if (data_option != nullptr && !options_.need_esign && ::geteuid() != 0) {
    QvLogStream(QvLogLvl::Error)
        << kInitSignature << ": " << data_option
        << " needs root, and the program runs as uid " << ::geteuid()
        << ": it reads the task's secret, locks under "
        << quarvel::module::path::kInstallRoot
        << " and reads and writes files of every owner; run it as root"
        << std::endl;
    return false;
  }
  if (data_option != nullptr) {
    quarvel::raise_open_files_limit();
    // The task files (secrets, storages, signatures) are read from there.
    quarvel::module::keep_tasks_folder(options_.task_id);
  }

  switch (options_.operation) {
    case OP_BACKUP:
    case OP_RESTORE:
    case OP_DELETE_FROM_CDS:
    case OP_VERIFY_IN_CDS:
      break;
    case OP_BACKUP_LIST:
    case OP_CREATE_REPLICA:
    case OP_APPLY_REPLICA:
      // The archiver reads the task secret itself; it is used only while
      // no other user can change it.
      return options_.need_esign || options_.task_id.empty() ||
             hold_task_secret(std::string(kInitSignature) + ": ");
    default:
      return true;
  }
  if (options_.need_esign) return true;
  if (!load_client_defined_storages()) {
    QvLogStream(QvLogLvl::Error)
        << kInitSignature << ": Can't load cliend defined storages info"
        << std::endl;
    return false;
  }
  if (client_defined_storages.empty()) return true;
  if (client_defined_storage_prepare()) return true;
  QvLogStream(QvLogLvl::Error)
      << kInitSignature
      << ": can't prepare the module to work with client defined storage"
      << std::endl;
  return false;
}

unsigned int QvModuleUniversal::run() {
  quarvel::module::ConsumedStateFile consumed;
  const unsigned int code = run_to_last_act(consumed);
  consumed.remove();
  return code;
}

unsigned int QvModuleUniversal::run_to_last_act(
    quarvel::module::ConsumedStateFile& consumed) {
  const unsigned int code = run_operation();
  // A signal recorded after the operation's last wait is acted on before the
  // result is given: a termination still ends the run with 17.
  qv_utils_common::process_interrupts();
  // Then the lock files go.  The client's state file goes after everything
  // else: the client learns of the success only from the exit code, so a
  // run ended before its exit must leave the state file for the rerun.
  release_resource_locks();
  if (remove_state_file_at_end) consumed = consume_state_file();
  return code;
}

bool QvModuleUniversal::module_config_loaded() {
  if (load_module_config()) return true;
  QvLogStream(QvLogLvl::Error)
      << "Unable to load configuration from config file." << std::endl;
  return false;
}

unsigned int QvModuleUniversal::run_operation() {
  if (options_.need_esign)
    return need_esign_for_operation(options_.operation) ? ec::kSuccess
                                                        : ec::kWrongOptions;

  const QvModuleOperations op = options_.operation;
  if (op >= OP_BACKUP && op <= OP_APPLY_REPLICA)
    std::cout << quarvel::module::line::kModulePid << ::getpid() << std::endl;

  try {
    switch (op) {
      case OP_CHECK_CLIENT:
        return module_config_loaded() ? check_client(true) : ec::kNotLoaded;
      case OP_UPDATE_CONFIG:
        return upgrade_config() ? ec::kSuccess : ec::kNoOperation;
      case OP_LIST_ALL:
        return module_config_loaded() ? list_all_resources() : ec::kNotLoaded;
      case OP_LIST_ALL_WITH_HEADERS:
        return module_config_loaded() ? list_all_resources_with_header_labels()
                                      : ec::kNotLoaded;
      case OP_LIST_HEADERS:
        return module_config_loaded() ? list_header_labels() : ec::kNotLoaded;
      case OP_IS_BACKUP_TYPE_SUPPORTED:
        switch (options_.backup_type) {
          case 1:
            return ec::kSuccess;
          case 2:
            if (options_.incremental_supported) return ec::kSuccess;
            QvLogStream(QvLogLvl::Error)
                << ": incremental backup is not supported by module "
                << options_.module_name << std::endl;
            return ec::kBackupTypeNotSupported;
          case 3:
            if (options_.differential_supported) return ec::kSuccess;
            QvLogStream(QvLogLvl::Error)
                << ": differential backup is not supported by module "
                << options_.module_name << std::endl;
            return ec::kBackupTypeNotSupported;
          default:
            QvLogStream(QvLogLvl::Error)
                << ": unknown backup type!" << std::endl;
            return ec::kBackupTypeNotSupported;
        }
      case OP_IS_DEDUP_SUPPORTED:
        return options_.dedup_supported ? ec::kSuccess : ec::kDedupNotSupported;
      case OP_IS_ARCHIVING_SUPPORTED:
        return options_.archiving_supported ? ec::kSuccess
                                            : ec::kArchivingNotSupported;
      case OP_BACKUP:
      case OP_BACKUP_LIST:
      case OP_CREATE_REPLICA:
        return run_backup_road();
      case OP_RESTORE:
      case OP_APPLY_REPLICA:
        return run_restore_road();
      case OP_VERSION:
        std::cout << quarvel::version_current << std::endl;
        return ec::kSuccess;
      case OP_SHOW_BACKUP_OPTIONS:
        autonomous_options();
        return ec::kSuccess;
      case OP_IS_AUTONOMOUS_SUPPORTED:
        return options_.autonomous_supported ? ec::kSuccess : ec::kWrongOptions;
      case OP_SHOW_MODULE_PROPERTIES:
        module_properties();
        return ec::kSuccess;
      case OP_RESTORE_PARAMETERS:
        list_restore_parameters();
        return ec::kSuccess;
      case OP_DELETE_FROM_CDS:
        return run_delete_from_cds_road();
      case OP_VERIFY_IN_CDS:
        return run_verify_in_cds_road();
      case OP_NONE:
      default:
        return ec::kNoOperation;
    }
  } catch (const boost::filesystem::filesystem_error& e) {
    QvLogStream(QvLogLvl::Error)
        << kRunSignature << ": filesystem error: " << e.what() << std::endl;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error)
        << kRunSignature << ": Database error: " << e.what() << std::endl;
  }
  return ec::kException;
}

bool QvModuleUniversal::need_esign_for_operation(QvModuleOperations operation) {
  return operation == OP_VERIFY_IN_CDS;
}

void QvModuleUniversal::list_restore_parameters() {}

void QvModuleUniversal::load_custom_module_parameters() {}

int QvModuleUniversal::get_config_option_presence_type(const std::string&) {
  return 0;
}

std::string QvModuleUniversal::resolve_config_option_merge_conflict(
    const std::string&, const std::string& old_value) {
  return old_value;
}
