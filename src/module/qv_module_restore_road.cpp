// The roads of restore, replica application, and deletion from and
// verification in a client-defined storage.
#include "module/qv_module_constants.h"
#include "module/qv_module_universal.h"

unsigned int QvModuleUniversal::run_restore_road() {
  return quarvel::module::exit_code::kRestoreFailed;
}

unsigned int QvModuleUniversal::run_delete_from_cds_road() {
  return quarvel::module::exit_code::kClientDefinedStorageFailed;
}

unsigned int QvModuleUniversal::run_verify_in_cds_road() {
  return quarvel::module::exit_code::kClientDefinedStorageFailed;
}
