// Names of the work files of a backup and the packing of its state.
#include "module/qv_module_universal.h"

std::string QvModuleUniversal::archive_sign_filename() { return {}; }
