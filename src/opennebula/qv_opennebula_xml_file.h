// Saved XML files whose root is TEMPLATE (VM and template files): opening
// them with the helpers' reports, setting a text, and saving them whole.
#pragma once

#include <libxml/tree.h>

#include <string>

#include "opennebula/qv_opennebula_xml.h"

namespace qv_opennebula_common {

// The words after PRETTY for a file that is no document, one without a
// root, and one whose root is not TEMPLATE; with_path: the file's path
// follows each of them.
struct TemplateFileWords {
  const char* not_parsed = ": document not parsed successfully: ";
  const char* empty = ": empty document: ";
  const char* wrong_root = ": document of the wrong type, root node != TEMPLATE: ";
  bool with_path = true;
};

// Parses the file; nullptr after an Error record in those words.
xml::DocPtr open_template_file(const std::string& file,
                               const std::string& pretty,
                               const TemplateFileWords& words = {});

// Sets the text of `node` to `value` exactly: characters that mean
// something in XML are written as entities, not taken as markup.
void set_text(xmlDoc* doc, xmlNode* node, const std::string& value);

// save_document_in_place (the file is replaced whole or not at all); a
// failure gives Error PRETTY + ": can't save: " + file and the reason.
bool save_reporting(xmlDoc* doc, const std::string& file,
                    const std::string& pretty);

}  // namespace qv_opennebula_common
