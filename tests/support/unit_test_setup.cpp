// Linked into every unit-test binary: unit tests run on the host as it is, so
// no log record may read or write the installed logger configuration under
// /opt/quarvel.  (End-to-end tests run the shipped program in the sandbox.)
#include "common/qv_logger.h"

namespace {
const bool kLoggerConfigOff = [] {
  QvLogStream::read_config_ = false;
  return true;
}();
}  // namespace
