// Restore and replica application: the restore directory, the archiver's
// restore command and the clean-up after a restore.
#include "module/qv_module_universal.h"

int QvModuleUniversal::define_restore_directory() { return 1; }

bool QvModuleUniversal::apply_replica() { return false; }

void QvModuleUniversal::close_restore() {}
