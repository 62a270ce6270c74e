// Operation 2: the merge of an old, a new and an update configuration file.
#include "module/qv_module_universal.h"

bool QvModuleUniversal::upgrade_config() { return false; }
