// The helpers' documents: VM descriptions and saved XML files.
#include "opennebula/qv_opennebula_xml_file.h"

#include <libxml/entities.h>
#include <libxml/parser.h>

#include "common/qv_logger.h"
#include "common/qv_process.h"
#include "opennebula/qv_opennebula_log.h"
#include "opennebula/qv_opennebula_tools.h"
#include "opennebula/qv_opennebula_values.h"

namespace qv_opennebula_common {

xml::DocPtr vm_description(const std::string& vm, const std::string& pretty) {
  const std::string cmd = tools::show_xml(tools::kOneVm, vm);
  std::string out;
  if (qv_utils_common::execute_command(cmd, out) != 0) {
    report_subject_failure(pretty, "can't get info for VM: " + vm, cmd, out);
    return nullptr;
  }
  ParseWords words;
  words.empty = ": empty document: ";
  words.wrong_root_tail = ": ";
  return parse_output(out, "VM", pretty, words);
}

std::string first_text(xmlDoc* doc, const xmlNode* node, const char* name) {
  const xmlNode* child = xml::first_child(node, name);
  return child != nullptr ? xml::text(doc, child) : std::string();
}

xml::DocPtr open_document_file(const std::string& file,
                               const std::string& pretty,
                               const DocumentFileWords& words) {
  xml::DocPtr doc(xmlParseFile(file.c_str()));
  const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  const char* problem = !doc                         ? words.not_parsed
                        : root == nullptr            ? words.empty
                        : !xml::is(root, words.root) ? words.wrong_root
                                                     : nullptr;
  if (problem == nullptr) return doc;
  const bool with_path = !doc || words.root_problems_with_path;
  error(pretty + problem + (with_path ? file : std::string()));
  return nullptr;
}

void set_text(xmlDoc* doc, xmlNode* node, const std::string& value) {
  xmlChar* encoded = xmlEncodeSpecialChars(doc, x(value.c_str()));
  xmlNodeSetContent(node, encoded);
  xmlFree(encoded);
}

bool save_reporting(xmlDoc* doc, const std::string& file,
                    const std::string& pretty) {
  std::string why;
  if (save_document_in_place(doc, file, why)) return true;
  error(pretty + ": can't save: " + file);
  error(pretty + ": " + why);
  return false;
}

int save_with_template_root(xmlDoc* doc, xmlNode* body, const std::string& name,
                            const std::string& file, const std::string& pretty,
                            const std::string& announcement) {
  // The old root is no longer part of the document: it is freed here.
  xmlNode* old_root = xmlDocSetRootElement(doc, body);
  if (old_root != nullptr) xmlFreeNode(old_root);
  info(announcement + name);
  // The readers take the first NAME: one the TEMPLATE brought along would
  // hide the name added here.
  xml::remove_children(body, "NAME");
  if (xmlNewTextChild(body, nullptr, x("NAME"), x(name.c_str())) == nullptr) {
    error(pretty + ": can't add template new name in XML structure");
    return 1;
  }
  return save_reporting(doc, file, pretty) ? 0 : 1;
}

int change_first_name_in_file(const std::string& file, const std::string& name,
                              const std::string& pretty, const char* missing) {
  const xml::DocPtr doc = open_document_file(file, pretty);
  if (!doc) return 1;
  xmlNode* node = xml::first_child(xmlDocGetRootElement(doc.get()), "NAME");
  if (node == nullptr) {
    error(pretty + missing + file);
    return 1;
  }
  set_text(doc.get(), node, name);
  return save_reporting(doc.get(), file, pretty) ? 0 : 1;
}

}  // namespace qv_opennebula_common
