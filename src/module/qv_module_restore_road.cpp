// The roads of restore, replica application, and deletion from and
// verification in a client-defined storage.
#include <string>
#include <utility>
#include <vector>

#include "common/qv_logger.h"
#include "common/qv_quoting.h"
#include "common/qv_remove_tree.h"
#include "module/module_private_state.h"
#include "module/module_resource_path.h"
#include "module/qv_module_constants.h"
#include "module/qv_module_universal.h"

namespace ec = quarvel::module::exit_code;

namespace {

constexpr char kDefectWarning[] =
    "The work of the module is completed without a guarantee of "
    "completeness and consistency of the data";

void report_unpack_failure(const std::string& meta_file) {
  QvLogStream(QvLogLvl::Error)
      << "Unable to unpack snapshot file: " << quarvel::as_quoted(meta_file)
      << "." << std::endl;
}

// The private folder of a client-defined-storage operation, removed when
// the operation ends by any path (a termination too, through the module's
// member; a SIGKILL leaves it to the next run, private_state::make).
class PrivateFolderOfTheRun {
 public:
  explicit PrivateFolderOfTheRun(QvModuleUniversal& m) : m_(m) {
    m_.held_private_directory = quarvel::module::private_state::make();
  }
  PrivateFolderOfTheRun(const PrivateFolderOfTheRun&) = delete;
  PrivateFolderOfTheRun& operator=(const PrivateFolderOfTheRun&) = delete;
  ~PrivateFolderOfTheRun() { m_.remove_private_directory(); }

 private:
  QvModuleUniversal& m_;
};

unsigned int finish(const QvModuleUniversal& module) {
  if (!module.defect) return ec::kSuccess;
  QvLogStream(QvLogLvl::Warning) << kDefectWarning << std::endl;
  return ec::kDefect;
}

// The destination is held from here to the end of the restore: the
// archiver's work counts only while its path still leads there.
bool hold_destination(QvModuleUniversal& m) {
  return m.hold_operation_directory(
      "unsigned int QvModuleUniversal::run_restore_road(): ");
}

// The reference state of a restore or replica is unpacked into a private
// folder of the run's: in the destination it would be where a restored
// entry named "<stem>.snap_dir" lands, and its removal would take that.
// The folder goes with the reference directory, by every path that removes
// that (a termination too, also one during the unpacking: the module holds
// it before anything is unpacked into it).
int unpack_reference(QvModuleUniversal& m) {
  m.held_private_directory = quarvel::module::private_state::make();
  return m.unpack_snapshot_file_into(
      m.options_.meta_file, m.held_private_directory, m.options_.autonomous);
}

// A destination this run made for a restore that then could not start is
// taken away again, as it was never there.
void forget_made_destination(QvModuleUniversal& m) {
  if (!m.operation_directory_made || m.restore_directory_created) return;
  quarvel::remove_tree(m.held_operation_directory,
                       quarvel::TreeOwner::kThisRun);
  m.held_operation_directory.reset();
}

// Restore, from the destination on.  The destination is held before the
// reference is unpacked, so nothing put at its path meanwhile is taken.
unsigned int restore_steps(QvModuleUniversal& m) {
  if (m.define_restore_directory() != 0) return ec::kRestoreFailed;
  auto fail = [&m] {
    m.last = true;
    m.close_restore();
    return ec::kRestoreFailed;
  };
  if (!hold_destination(m)) return fail();
  const std::string& meta_file = m.options_.meta_file;
  if (!meta_file.empty() && unpack_reference(m) != 0) {
    report_unpack_failure(meta_file);
    m.remove_reference_snapshot_directory();
    forget_made_destination(m);
    return ec::kNotLoaded;
  }
  m.read_restored_entry_names();
  if (!m.before_restore()) return fail();
  const bool ok = m.make_restore(false);
  if (!m.after_restore() || !ok) return fail();
  if (m.last) {
    if (!m.after_restore_last_file() ||
        (!m.without_deployment_restore && !m.deployment(false))) {
      m.close_restore();
      return ec::kRestoreFailed;
    }
  }
  if (m.without_deployment_restore)
    m.remove_reference_snapshot_directory();
  else
    m.close_restore();
  m.remove_state_file_at_end = true;
  return finish(m);
}

// Replica application, from the state file on.
unsigned int apply_replica_steps(QvModuleUniversal& m) {
  const std::string& meta_file = m.options_.meta_file;
  if (!hold_destination(m)) return ec::kRestoreFailed;
  if (unpack_reference(m) != 0) {
    report_unpack_failure(meta_file);
    m.remove_reference_snapshot_directory();
    forget_made_destination(m);
    return ec::kNotLoaded;
  }
  m.read_restored_entry_names();
  // after_restore() follows every replica run; a failing step skips the
  // hooks after it.
  bool ok = m.before_restore();
  if (ok) {
    const bool applied = m.apply_replica();
    ok = m.after_restore() && applied;
  }
  ok = ok && m.after_restore_last_file() && m.deployment(true);
  m.remove_reference_snapshot_directory();
  if (!ok) return ec::kRestoreFailed;
  m.remove_state_file_at_end = true;
  return finish(m);
}

}  // namespace

unsigned int QvModuleUniversal::run_restore_road() {
  const bool replica = options_.operation == OP_APPLY_REPLICA;
  // Without a destination the archiver would be handed the root directory.
  if (options_.tmp_operation_directory.empty()) {
    QvLogStream(QvLogLvl::Error)
        << (replica ? "Apply replica" : "Restore")
        << ": you must define the destination directory (-d)." << std::endl;
    return ec::kRestoreFailed;
  }
  // Relative to where the module was started, once, before anything uses it.
  options_.tmp_operation_directory =
      quarvel::module::absolute_path(options_.tmp_operation_directory);

  quarvel::module::resource_file_scoped_lock held;
  if (!take_resource_lock(options_.record_id, held)) return ec::kNotLoaded;
  if (!module_config_loaded()) return ec::kNotLoaded;
  return replica ? apply_replica_steps(*this) : restore_steps(*this);
}

unsigned int QvModuleUniversal::run_delete_from_cds_road() {
  if (!module_config_loaded()) return ec::kNotLoaded;
  if (options_.cds_delete_json.empty()) {
    QvLogStream(QvLogLvl::Error) << "Empty json content" << std::endl;
    return ec::kWrongOptions;
  }
  std::vector<std::pair<int, std::string>> locations;
  if (!parse_json_of_client_defined_storage(options_.cds_delete_json,
                                            locations)) {
    QvLogStream(QvLogLvl::Error) << "unsigned int QvModuleUniversal::run()"
                                 << ": can't parse json" << std::endl;
    return ec::kClientDefinedStorageFailed;
  }
  if (!options_.meta_file.empty()) {
    const PrivateFolderOfTheRun state(*this);
    if (unpack_snapshot_file_into(options_.meta_file, held_private_directory,
                                  true) != 0) {
      report_unpack_failure(options_.meta_file);
      return ec::kNotLoaded;
    }
  }
  return delete_from_client_defined_storage(locations)
             ? ec::kSuccess
             : ec::kClientDefinedStorageFailed;
}

unsigned int QvModuleUniversal::run_verify_in_cds_road() {
  if (!module_config_loaded()) return ec::kNotLoaded;
  if (options_.meta_file.empty())
    return verify_in_client_defined_storage() ? ec::kSuccess
                                              : ec::kClientDefinedStorageFailed;
  const PrivateFolderOfTheRun state(*this);
  if (unpack_snapshot_file_into(options_.meta_file, held_private_directory,
                                true) != 0) {
    report_unpack_failure(options_.meta_file);
    return ec::kNotLoaded;
  }
  return verify_in_client_defined_storage() ? ec::kSuccess
                                            : ec::kClientDefinedStorageFailed;
}
