// The OpenNebula helpers' enumeration texts, transfer-driver table and XML
// document parsing.
#include <algorithm>

#include "common/qv_logger.h"
#include "opennebula/qv_opennebula_common.h"
#include "opennebula/qv_opennebula_xml.h"

// Each transfer driver with its name; tm_mad_from_str searches it by value, so names must stay
// distinct, and TM_MAD_NONE maps to the empty text.
const std::map<TM_MAD_TYPE, std::string> TM_MAD_TYPE_STR = {
    {TM_MAD_NONE, ""},           {TM_MAD_QCOW2, "qcow2"},
    {TM_MAD_CEPH, "ceph"},       {TM_MAD_FS_LVM, "fs_lvm"},
    {TM_MAD_LVM_LVM, "lvm_lvm"}, {TM_MAD_LVM_THIN, "lvm_thin"},
    {TM_MAD_SHARED, "shared"},   {TM_MAD_SSH, "ssh"},
    {TM_MAD_DEV, "dev"},         {TM_MAD_ISCSI, "iscsi"},
};

namespace qv_opennebula_common {

namespace {
const char kParsePretty[] =
    "int qv_opennebula_common::parse_xml_document(const string&, xmlDoc*&)";
}  // namespace

// On success `doc` owns the parsed document and the caller must free it, which the callers do by
// wrapping it in xml::DocPtr; on failure `doc` is null and a record is logged.
int parse_xml_document(const std::string& text, xmlDoc*& doc) {
  doc = nullptr;
  xmlDoc* parsed = xml::read_document(text).release();
  if (parsed == nullptr) {
    QvLogStream(QvLogLvl::Error)
        << kParsePretty << ": XML document not parsed successfully "
        << std::endl;
    return 1;
  }
  // A document with no root element is freed here, because the caller receives null and could not
  // free it.
  if (xmlDocGetRootElement(parsed) == nullptr) {
    QvLogStream(QvLogLvl::Error)
        << kParsePretty << ": XML document is empty" << std::endl;
    xmlFreeDoc(parsed);
    return 1;
  }
  doc = parsed;
  return 0;
}

// The enum value indexes the names, e.g. 3 gives "RBD"; a value outside 0 to 9 gives the empty
// string.
std::string disk_type_to_str(opennebula_disk_type& type) {
  static const char* const kNames[] = {
      "FILE",           "CDROM",   "BLOCK",         "RBD",
      "RBD_CDROM",      "GLUSTER", "GLUSTER_CDROM", "SHEEPDOG",
      "SHEEPDOG_CDROM", "ISCSI"};
  const int value = static_cast<int>(type);
  if (value < 0 || value >= static_cast<int>(std::size(kNames))) return "";
  return kNames[value];
}

std::string type_to_str(opennebula_image_type& type) {
  static const char* const kNames[] = {"OS",     "CDROM",   "DATABLOCK",
                                       "KERNEL", "RAMDISK", "CONTEXT"};
  const int value = static_cast<int>(type);
  if (value < 0 || value >= static_cast<int>(std::size(kNames))) return "";
  return kNames[value];
}

// Text not in the table, and the empty text, both give TM_MAD_NONE.
TM_MAD_TYPE tm_mad_from_str(const std::string& text) {
  const auto found =
      std::find_if(TM_MAD_TYPE_STR.begin(), TM_MAD_TYPE_STR.end(),
                   [&](const auto& entry) { return entry.second == text; });
  return found == TM_MAD_TYPE_STR.end() ? TM_MAD_NONE : found->first;
}

}  // namespace qv_opennebula_common
