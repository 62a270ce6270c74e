// Client-defined storages: the task's enciphered storage list, the choice of
// one storage, archive names that carry their storage, deletion requests.
#include "module/qv_module_universal.h"

bool QvModuleUniversal::check_supported_client_defined_storage(int) {
  return false;
}

bool QvModuleUniversal::delete_from_client_defined_storage(
    std::vector<std::pair<int, std::string>>) {
  return true;
}

bool QvModuleUniversal::load_client_defined_storages() { return true; }

bool QvModuleUniversal::client_defined_storage_prepare() { return false; }
