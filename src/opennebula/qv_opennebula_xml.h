// Parsing and walking the platform's XML documents and reporting failed
// commands: the pieces every OpenNebula helper shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace qv_opennebula_common {
namespace xml {

// Frees the document when it goes out of scope, on every path.
struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// True when the node is an element named `name` (exact, case-sensitive).
bool is(const xmlNode* node, const char* name);

// The bounds of every document read, counted on the document as libxml2
// will read it (converted from its encoding to UTF-8 by libxml2 itself):
// far above what the platform writes (its largest documents, pool listings
// of big clouds, are tens of MB; its elements carry no attributes and it
// declares no namespaces), low enough that a document within them is read
// in time linear in its size.
//
// libxml2 2.9 checks each attribute of an element against every earlier
// one, and looks the element's name and each attribute's up among the
// namespace declarations in scope one by one: an element with a attributes
// under s declarations costs it about a·a + s·(a + 1) steps beyond reading
// the element's bytes.  That work, summed over the document, may not pass
// kElementWorkAllowance + the document's size in bytes: a few elements of
// 1000 attributes in any document (one per MiB), elements of 6 attributes
// all along, a dozen declarations in scope over elements of a dozen bytes
// or more; never more than one step per byte beyond the allowance, which
// costs libxml2 a few milliseconds.
constexpr std::size_t kMaxDocumentBytes = std::size_t{256} << 20;
constexpr std::size_t kMaxAttributesPerElement = 1000;
constexpr std::uint64_t kElementWorkAllowance = std::uint64_t{1} << 20;

// The one way the helpers read XML, command output and saved files alike
// (`url` names the file in libxml2's messages): no network, no DTD loaded,
// no entity substituted, and a document with a document type declaration
// (an internal or external subset, so any entity declaration) refused at
// the declaration, before anything in it is parsed.  nullptr for a text
// that is no document (also one longer than libxml2 takes) and, after an
// Error record saying so, for a refused one: a document type declaration,
// more than kMaxDocumentBytes as given or as read, an element with more
// than kMaxAttributesPerElement attributes, more element work than the
// bound above allows.  The limits are checked before libxml2 parses
// anything, on what its decoder delivers, so a document in any encoding it
// reads (UTF-16, EBCDIC, ISO-2022-JP, ...) is counted as it will be parsed
// and refused within a second.  The parser writes nothing to standard
// error: why a text is no document is one Error record, "XML parser: " +
// the line and the parser's message (as outside text).
DocPtr read_document(const std::string& text, const char* url = nullptr);

// Why read_document refuses `text` before it parses it (its size, its
// attributes, its element work), "" when it does not; nothing is logged.
std::string refusal(const std::string& text, const char* url = nullptr);

// The text of an element: its text and CDATA children joined; "" without
// content.  Throws std::runtime_error for an entity reference (which
// read_document never lets through) and std::bad_alloc when memory runs
// out: a text is never returned shortened.
std::string text(xmlDoc* doc, const xmlNode* node);

// What keeps `value` from being XML 1.0 text, "" when nothing does: a NUL or
// another control character but tab, line feed and carriage return, bytes
// that are not UTF-8 (overlong forms and surrogates included), and the
// noncharacters U+FFFE and U+FFFF.  The one check every writer applies.
std::string text_problem(const std::string& value);

// Sets the text of `node` to `value` exactly (characters that mean something
// in XML are written escaped, not taken as markup).  False, with nothing
// changed, when text_problem finds one or memory runs out.
bool set_text(xmlNode* node, const std::string& value);

// Appends to `parent` an element `name` holding the text `value`; nullptr,
// with nothing added, when text_problem finds one or memory runs out.
xmlNode* add_text_child(xmlNode* parent, const char* name,
                        const std::string& value);

// Calls `visit` for each direct child element named `name`, first to last,
// until it returns false.  Returns false when a visit stopped the walk.
bool each_child(const xmlNode* parent, const char* name,
                const std::function<bool(xmlNode*)>& visit);

// The first direct child element named `name`, or nullptr.
xmlNode* first_child(const xmlNode* parent, const char* name);

// Unlinks and frees every direct child element named `name` for which
// `remove` holds; without `remove`, every one.  The next sibling is taken
// before a node goes, so none is skipped.
void remove_children(xmlNode* parent, const char* name,
                     const std::function<bool(xmlNode*)>& remove = {});

}  // namespace xml

// The words a helper reports a document it cannot use with, each after
// PRETTY: a text that is no document, one without a root, and one whose root
// is another (followed by the expected root and then `wrong_root_tail`).
// The defaults: ": document not parsed successfully", ": empty document",
// ": document of the wrong type, root node != " + root.
struct ParseWords {
  const char* not_parsed = ": document not parsed successfully";
  const char* empty = ": empty document";
  const char* wrong_root_tail = "";
};

// Parses command output whose root must be `root`; nullptr after an Error
// record in the helper's own words.
xml::DocPtr parse_output(const std::string& output, const char* root,
                         const std::string& pretty,
                         const ParseWords& words = {});

// Error records PRETTY + ": " + message, "Command was: " + cmd,
// "Command output: " + out (form G).
void report_subject_failure(const std::string& pretty,
                            const std::string& message, const std::string& cmd,
                            const std::string& out);

// Error records PRETTY + ": the following command produced an error: " + cmd,
// "Command output: " + out (form F).
void report_command_error(const std::string& pretty, const std::string& cmd,
                          const std::string& out);

// `text` with every "\n" removed.
std::string without_newlines(std::string text);

}  // namespace qv_opennebula_common
