// Entry point of qv_btrfs: one process, one operation, one exit code.
#include <boost/filesystem/path.hpp>

#include "btrfs/qv_module_btrfs.h"
#include "common/qv_logger.h"
#include "common/qv_own_modes.h"
#include "module/module_last_acts.h"
#include "module/qv_module_constants.h"
#include "module/qv_module_signal_handler.h"

int main(int argc, char** argv) {
  // Nothing the program makes depends on the caller's umask.
  quarvel::use_own_umask();
  namespace qm = quarvel::module;
  const std::string program =
      boost::filesystem::path(argc > 0 && argv[0] ? argv[0] : "")
          .filename()
          .string();
  const std::string log_file =
      std::string(qm::path::kLogDirectory) + program + ".log";
  QvLogStream::set_default_loggers(QvDestination::File(log_file),
                                   QvDestination::Stdout());
  QvLogStream::set_log_level_logger(
      QvLogLvl::Error, QvDestination::File(log_file), QvDestination::Stderr());

  QvModuleOptions options;
  options.single_data_source = true;
  options.autonomous_supported = false;
  options.incremental_supported = true;
  options.differential_supported = true;
  options.dedup_supported = true;
  options.archiving_supported = false;
  options.restriction_list_location = QvModuleBTRFS::kRestrictionList;

  quarvel::module::ConsumedStateFile consumed;
  int code = static_cast<int>(qm::exit_code::kWrongOptions);
  {
    QvModuleBTRFS module(options);
    if (module.init(argc, argv))
      code = static_cast<int>(module.run_to_last_act(consumed));
    else
      QvLogStream(QvLogLvl::Error)
          << "Wrong combination of options" << std::endl;
    // The run is over: a late termination signal must not replace its code.
    QvModuleSignalHandler::hold_termination_signals();
  }
  // The module is gone (its handlers reset, its folders closed, its lock
  // files deleted): the client's state file a successful run consumed goes
  // last, and only the exit follows it.
  if (!consumed.empty()) qm::end_process(code, consumed);
  return code;
}
