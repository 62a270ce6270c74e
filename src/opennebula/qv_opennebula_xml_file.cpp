// The helpers' documents: VM descriptions and saved XML files.
#include "opennebula/qv_opennebula_xml_file.h"

#include <libxml/parser.h>

#include "common/qv_logger.h"
#include "common/qv_process.h"
#include "opennebula/qv_opennebula_log.h"
#include "opennebula/qv_opennebula_tools.h"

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

namespace {

DocumentFile open_locked(const std::string& file, const std::string& pretty,
                         const DocumentFileWords& words,
                         quarvel::ReadLock lock) {
  DocumentFile opened;
  std::string unread;
  quarvel::ReadOptions how;
  how.lock = lock;
  how.max_size = xml::kMaxDocumentBytes;
  if (quarvel::read_whole_file(file, opened.read, unread, how)) {
    unread.clear();
    opened.doc = xml::read_document(opened.read.content, file.c_str());
  }
  const xmlNode* root =
      opened.doc ? xmlDocGetRootElement(opened.doc.get()) : nullptr;
  const char* problem = !opened.doc                  ? words.not_parsed
                        : root == nullptr            ? words.empty
                        : !xml::is(root, words.root) ? words.wrong_root
                                                     : nullptr;
  if (problem == nullptr) return opened;
  if (!unread.empty()) {
    // Nothing was parsed: the reason the file could not be read (its lock,
    // a lease, its size, a copy of an interrupted save) is the whole report.
    error(pretty + ": " + unread);
  } else {
    const bool with_path = !opened.doc || words.root_problems_with_path;
    error(pretty + problem + (with_path ? file : std::string()));
  }
  opened.doc.reset();
  opened.read.lock.reset();
  return opened;
}

}  // namespace

DocumentFile open_document_file(const std::string& file,
                                const std::string& pretty,
                                const DocumentFileWords& words) {
  return open_locked(file, pretty, words, quarvel::ReadLock::shared);
}

DocumentFile open_document_for_edit(const std::string& file,
                                    const std::string& pretty,
                                    const DocumentFileWords& words) {
  return open_locked(file, pretty, words, quarvel::ReadLock::exclusive);
}

bool writable_text(const std::string& value, const std::string& pretty) {
  const std::string problem = xml::text_problem(value);
  if (problem.empty()) return true;
  error(pretty + ": refused a value that XML can't carry (" + problem +
        "); nothing is written");
  return false;
}

bool set_text(xmlNode* node, const std::string& value,
              const std::string& pretty) {
  if (!writable_text(value, pretty)) return false;
  if (xml::set_text(node, value)) return true;
  error(pretty + ": can't set a text in the XML structure");
  return false;
}

namespace {

// The document as xmlSaveFormatFile writes it (indented): in its own
// encoding without `encoding`, else in that one, with a declaration naming
// it.
bool serialized(xmlDoc* doc, std::string& bytes,
                const char* encoding = nullptr) {
  xmlChar* text = nullptr;
  int size = 0;
  if (encoding == nullptr) {
    xmlDocDumpFormatMemory(doc, &text, &size, 1);
  } else {
    xmlDocDumpFormatMemoryEnc(doc, &text, &size, encoding, 1);
  }
  const bool ok = text != nullptr && size >= 0;
  if (ok)
    bytes.assign(reinterpret_cast<const char*>(text),
                 static_cast<std::size_t>(size));
  xmlFree(text);
  return ok;
}

// How `bytes` read back.
enum class ReadBack {
  // Not to the same document.
  other,
  // To the same document, read by libxml2 alone.
  same,
  // To the same document, and the program's own reader takes them as they
  // are: nothing it refuses before parsing, no document type declaration,
  // so it would parse them exactly as libxml2 just did.
  same_for_the_reader,
};

// Whether `bytes` read back to the document whose UTF-8 form is `same`.
// `quiet`: libxml2 alone, without its messages (a trial that may fail);
// otherwise the program's own reader, as the next read will take them.
ReadBack reads_back(const std::string& bytes, const std::string& same,
                    const std::string& file, bool quiet) {
  xml::DocPtr again;
  if (quiet) {
    if (bytes.size() > xml::kMaxDocumentBytes) return ReadBack::other;
    again.reset(xmlReadMemory(
        bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  } else {
    again = xml::read_document(bytes, file.c_str());
  }
  std::string form;
  if (!again || !serialized(again.get(), form, "UTF-8") || form != same)
    return ReadBack::other;
  if (!quiet) return ReadBack::same_for_the_reader;
  const bool declares_type =
      again->intSubset != nullptr || again->extSubset != nullptr;
  return !declares_type && xml::refusal(bytes, file.c_str()).empty()
             ? ReadBack::same_for_the_reader
             : ReadBack::same;
}

// The bytes that save `doc`: as xmlSaveFormatFile writes it when they read
// back to the same document, otherwise its UTF-8 form; false with `why` set
// when neither does.  A document is the largest thing an edit holds, a dozen
// times its bytes, and parsing it most of an edit's time: the bytes are
// parsed again once, and an edited document (`given_up`, which holds `doc`)
// is freed as soon as its two forms are written, so that it and the one
// read back are never held at once.
bool bytes_to_save(xmlDoc* doc, xml::DocPtr* given_up, const std::string& file,
                   std::string& bytes, std::string& why) {
  std::string utf8;
  if (!serialized(doc, utf8, "UTF-8")) {
    why = "can't write the document for " + file;
    return false;
  }
  const bool own_written = serialized(doc, bytes);
  if (given_up != nullptr) given_up->reset();
  // Written in its own encoding exactly as in UTF-8, the trial of its own
  // encoding would end on the same bytes either way.
  const ReadBack own = !own_written    ? ReadBack::other
                       : bytes == utf8 ? ReadBack::same
                                       : reads_back(bytes, utf8, file, true);
  if (own == ReadBack::same_for_the_reader) return true;
  if (own == ReadBack::other) bytes = utf8;
  if (reads_back(bytes, utf8, file, false) != ReadBack::other) return true;
  why =
      "the document as it would be written does not read back the same; "
      "not written";
  return false;
}

bool save_document(xmlDoc* doc, xml::DocPtr* given_up, const std::string& file,
                   const quarvel::ReplaceOptions& how,
                   const std::string& pretty) {
  std::string bytes;
  std::string why;
  if (bytes_to_save(doc, given_up, file, bytes, why) &&
      quarvel::replace_file(file, bytes, how, why)) {
    return true;
  }
  error(pretty + ": can't save: " + file);
  error(pretty + ": " + why);
  return false;
}

}  // namespace

bool save_reporting(DocumentFile& opened, const std::string& file,
                    const std::string& pretty) {
  quarvel::ReplaceOptions how;
  how.link = quarvel::LinkAtDestination::follow;
  how.expected = &opened.read;
  return save_document(opened.get(), &opened.doc, file, how, pretty);
}

bool save_new_reporting(xmlDoc* doc, const std::string& file,
                        const std::string& pretty) {
  quarvel::ReplaceOptions how;
  how.link = quarvel::LinkAtDestination::refuse;
  return save_document(doc, nullptr, file, how, pretty);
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
  if (xml::add_text_child(body, "NAME", name) == nullptr) {
    if (writable_text(name, pretty)) {
      error(pretty + ": can't add template new name in XML structure");
    }
    return 1;
  }
  return save_new_reporting(doc, file, pretty) ? 0 : 1;
}

int change_first_name_in_file(const std::string& file, const std::string& name,
                              const std::string& pretty, const char* missing) {
  if (!writable_text(name, pretty)) return 1;
  DocumentFile doc = open_document_for_edit(file, pretty);
  if (!doc) return 1;
  xmlNode* node = xml::first_child(xmlDocGetRootElement(doc.get()), "NAME");
  if (node == nullptr) {
    error(pretty + missing + file);
    return 1;
  }
  if (!set_text(node, name, pretty)) return 1;
  return save_reporting(doc, file, pretty) ? 0 : 1;
}

}  // namespace qv_opennebula_common
