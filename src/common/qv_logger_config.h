// The logger configuration file: which levels are written, how large the log
// file may grow and how many rotated copies are kept.
#pragma once

#include <string>

#include "common/qv_logger.h"

namespace qv_logger_config {

// What QvLogStream::load_properties does, on the file at `path`.  Applies the
// settings found; a setting that is missing gets its default, is added to the
// file (the other lines stay) and is reported on standard error as
// "Warning: QvLogStream config variable is absent: <name>".  A file that
// cannot be read is reported as "Warning: QvLogStream config file is absent:
// Can't open file '<path>'" and false is returned, nothing applied.
bool load(const std::string& path);

// What QvLogStream::set_properties does, writing to `path`: applies the three
// settings and writes the whole file anew.  Nothing is written through a
// symbolic link at `path`: a link, or anything else but a regular file,
// there is reported on standard error as "Warning: QvLogStream config file
// is not saved: <why>"; another failed write is not reported.  The same
// holds for the settings load() adds to the file.
void apply_and_write(QvLogLvl::Level level, unsigned long size_mib,
                     unsigned long rotate_count, const std::string& path);

}  // namespace qv_logger_config
