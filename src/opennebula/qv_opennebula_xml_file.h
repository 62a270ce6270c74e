// The documents of the helpers: a VM's description as the platform prints
// it, and saved XML files (VM and template files, root TEMPLATE; image
// documents), opened with the helpers' reports, edited and saved whole.
#pragma once

#include <string>

#include <libxml/tree.h>

#include "common/qv_file_replace.h"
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

// A saved file as it was read: its document and what the read saw of the
// file, so that a save can tell whether another writer changed it since; an
// edit's reading holds the file's exclusive lock until it goes.
struct DocumentFile {
  xml::DocPtr doc;
  quarvel::FileReading read;
  explicit operator bool() const { return static_cast<bool>(doc); }
  xmlDoc* get() const { return doc.get(); }
};

// Reads the file (following symbolic links) under a shared lock, so that no
// save in place is seen half done, and parses it with xml::read_document;
// no document after an Error record in those words when the file was read,
// or, when it could not be read, after the one Error PRETTY + ": " + the
// reason, such as "Can't read '<file>': not a regular file" for a FIFO,
// "Can't read '<file>': larger than N bytes", "Can't lock '<file>': another
// process held it for 20 s".  Never waits for a FIFO or a device.
DocumentFile open_document_file(const std::string& file,
                                const std::string& pretty,
                                const DocumentFileWords& words = {});

// The same for an edit: the file's exclusive lock (quarvel::ReadLock) is
// taken before the read and held by the result until it goes, so editors of
// this program edit one after another and none loses another's update.
DocumentFile open_document_for_edit(const std::string& file,
                                    const std::string& pretty,
                                    const DocumentFileWords& words = {});

// True when `value` can be written as XML text; otherwise false after the
// Error record PRETTY + ": refused a value that XML can't carry (" + what
// xml::text_problem found + "); nothing is written".
bool writable_text(const std::string& value, const std::string& pretty);

// Sets the text of `node` to `value` (xml::set_text); false after
// writable_text's Error record when it can't be written.
bool set_text(xmlNode* node, const std::string& value,
              const std::string& pretty);

// Saves an edited file over itself: the whole document (indented, as
// xmlSaveFormatFile writes it) replaces the file's content with
// quarvel::replace_file, only while the file is still the one `opened` read
// (the file a symbolic link names; its owner, group, mode, other hard links
// and extended attributes stay).  The bytes are first read back with
// xml::read_document: in the document's own encoding when they read back to
// the same document, otherwise (a stateful encoding such as UTF-7,
// HZ-GB-2312 or ISO-2022-KR, whose leading shift the parser can't detect)
// as UTF-8 with a declaration saying so; a document that reads back the
// same in neither is not saved.  A failure gives Error PRETTY + ": can't
// save: " + file, then PRETTY + ": " + the reason, and false; the file is
// then as it was.  The document itself is freed once its bytes are made
// (`opened` keeps its reading, and the lock, to the end of the save): an
// edit never holds it beside the one read back.
bool save_reporting(DocumentFile& opened, const std::string& file,
                    const std::string& pretty);

// Saves a document made afresh as `file` in the same way, except that a
// symbolic link at `file`, or one in its folder path that another user could
// have placed, is refused, never written through.
bool save_new_reporting(xmlDoc* doc, const std::string& file,
                        const std::string& pretty);

// Makes `body` (a TEMPLATE of `doc`) the document's root, freeing the old
// root, gives it one "NAME" child holding `name` (Info `announcement` +
// name) and saves it as a new file (save_new_reporting).  1 after an Error
// record; else 0.
int save_with_template_root(xmlDoc* doc, xmlNode* body, const std::string& name,
                            const std::string& file, const std::string& pretty,
                            const std::string& announcement);

// Sets the first "NAME" under the root of the saved file to `name` and saves
// the file.  1 after the reports of open_document_file, of save_reporting,
// or PRETTY + `missing` + file when there is no "NAME"; else 0.
int change_first_name_in_file(const std::string& file, const std::string& name,
                              const std::string& pretty, const char* missing);

}  // namespace qv_opennebula_common
