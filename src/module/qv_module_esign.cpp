// Verification of the electronic signatures of a backup in a client-defined
// storage.
#include "module/qv_module_universal.h"

bool QvModuleUniversal::verify_in_client_defined_storage() { return false; }

bool QvModuleUniversal::parse_esign_json(const std::string&, std::string&,
                                         std::string&, std::string&) {
  return false;
}
