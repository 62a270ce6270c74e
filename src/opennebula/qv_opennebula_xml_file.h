// The documents of the helpers: a VM's description as the platform prints
// it, and saved XML files (VM and template files, root TEMPLATE; image
// documents), opened with the helpers' reports, edited and saved whole.
#pragma once

#include <string>

#include <libxml/tree.h>

#include "opennebula/qv_opennebula_xml.h"

namespace qv_opennebula_common {

// The description of VM `vm` ("/usr/bin/onevm show 'vm' -x", root "VM");
// nullptr after the reports of PRETTY: ": can't get info for VM: " + vm with
// the command and its output, ": document not parsed successfully",
// ": empty document: ", ": document of the wrong type, root node != VM: ".
xml::DocPtr vm_description(const std::string& vm, const std::string& pretty);

// The text of the first `name` child of `node`; "" when there is none.
std::string first_text(xmlDoc* doc, const xmlNode* node, const char* name);

// The root a saved file must have (TEMPLATE unless said otherwise) and the
// words after PRETTY for a file that is no document (the file's path
// follows), one without a root, and one whose root is another
// (root_problems_with_path: the file's path follows these two).
struct DocumentFileWords {
  const char* root = "TEMPLATE";
  const char* not_parsed = ": document not parsed successfully: ";
  const char* empty = ": empty document: ";
  const char* wrong_root =
      ": document of the wrong type, root node != TEMPLATE: ";
  bool root_problems_with_path = true;
};

// Parses the file; nullptr after an Error record in those words.
xml::DocPtr open_document_file(const std::string& file,
                               const std::string& pretty,
                               const DocumentFileWords& words = {});

// Sets the text of `node` to `value` exactly: characters that mean
// something in XML are written as entities, not taken as markup.
void set_text(xmlDoc* doc, xmlNode* node, const std::string& value);

// save_document_in_place (the file is replaced whole or not at all); a
// failure gives Error PRETTY + ": can't save: " + file and the reason.
bool save_reporting(xmlDoc* doc, const std::string& file,
                    const std::string& pretty);

// Makes `body` (a TEMPLATE of `doc`) the document's root, freeing the old
// root, gives it one "NAME" child holding `name` (Info `announcement` +
// name) and saves the file.  1 after an Error record; else 0.
int save_with_template_root(xmlDoc* doc, xmlNode* body, const std::string& name,
                            const std::string& file, const std::string& pretty,
                            const std::string& announcement);

// Sets the first "NAME" under the root of the saved file to `name` and saves
// the file.  1 after the reports of open_document_file, of save_reporting,
// or PRETTY + `missing` + file when there is no "NAME"; else 0.
int change_first_name_in_file(const std::string& file, const std::string& name,
                              const std::string& pretty, const char* missing);

}  // namespace qv_opennebula_common
