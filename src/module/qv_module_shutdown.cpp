// The clean-up of an operation interrupted by a termination signal, and the
// pause and resume of a run.
#include "module/qv_module_universal.h"

void QvModuleUniversal::handle_shutdown_signal() { shutdown_requested = true; }
