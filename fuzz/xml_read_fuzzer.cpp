// libFuzzer target: any bytes through xml::read_document, and the scan of
// the document limits checked against libxml2's own count of the start
// tags it parses (attributes per tag, element work): the scan must never
// count less, in any encoding, however broken the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/qv_logger.h"
#include "opennebula/qv_opennebula_xml.h"
#include "opennebula/qv_opennebula_xml_scan.h"
#include "support/libxml2_work.h"

namespace xml = qv_opennebula_common::xml;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static const bool config_off = [] {
    QvLogStream::read_config_ = false;  // never the installed configuration
    return true;
  }();
  (void)config_off;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const xml::ParsedFormScan scan = xml::scan_as_parsed(
      text, nullptr,
      {std::size_t{1} << 30, std::size_t{1} << 30, std::uint64_t{1} << 60});
  const qv_test::Libxml2Work seen = qv_test::libxml2_work(text);
  if (!scan.scanned && seen.tags != 0) std::abort();
  if (seen.most_attributes > scan.most_attributes) std::abort();
  if (seen.work > scan.work) std::abort();
  xml::DocPtr doc = xml::read_document(text);
  return 0;
}
