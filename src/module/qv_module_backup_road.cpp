// The roads of backup, backup of a list and replica creation.
#include "module/qv_module_constants.h"
#include "module/qv_module_universal.h"

unsigned int QvModuleUniversal::run_backup_road() {
  return quarvel::module::exit_code::kBackupFailed;
}
