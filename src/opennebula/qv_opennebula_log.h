// One-line log records and the xmlChar view of a C string, shared by the
// OpenNebula helpers' sources (internal: not part of the library's API).
#pragma once

#include <string>

#include <libxml/xmlstring.h>

#include "common/qv_logger.h"

namespace qv_opennebula_common {

// One Error record holding `text`.
inline void error(const std::string& text) {
  QvLogStream(QvLogLvl::Error) << text << std::endl;
}

// One Warning record holding `text`.
inline void warn(const std::string& text) {
  QvLogStream(QvLogLvl::Warning) << text << std::endl;
}

// One Info record holding `text`.
inline void info(const std::string& text) {
  QvLogStream(QvLogLvl::Info) << text << std::endl;
}

// `text` as libxml2 takes it.
inline const xmlChar* x(const char* text) {
  return reinterpret_cast<const xmlChar*>(text);
}

}  // namespace qv_opennebula_common
