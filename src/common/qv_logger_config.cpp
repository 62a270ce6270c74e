// The logger configuration read by the first log record of the process.
#include "common/qv_logger.h"

bool QvLogStream::load_properties() { return false; }

void QvLogStream::set_properties(QvLogLvl::Level level, unsigned long size_mib,
                                 unsigned long rotate_count) {
  global_log_level_ = QvLogLvl::get_mask(level);
  QvDestination::FileLogger::set_max_size(size_mib);
  QvDestination::FileLogger::set_max_rotate(rotate_count);
}
