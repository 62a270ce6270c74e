// Parsing and walking the platform's XML documents and reporting failed
// commands.
#include "opennebula/qv_opennebula_xml.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <libxml/xmlerror.h>

#include "common/qv_logger.h"
#include "common/qv_outside_text.h"
#include "common/qv_utf8.h"
#include "opennebula/qv_opennebula_log.h"
#include "opennebula/qv_opennebula_xml_scan.h"

namespace qv_opennebula_common {
namespace xml {

// A null node counts as no match, so a missing root or child can be passed in unchecked.
bool is(const xmlNode* node, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE &&
         xmlStrcmp(node->name, x(name)) == 0;
}

namespace {

// What one parse noticed on its way, reached through the parser's _private.
struct ParseNotes {
  // Set by refuse_document_type at the declaration, or by read_document when the parsed document
  // still carries a subset.
  bool declares_type = false;
  std::string first_error;  // the parser's first message, "" without one
  // Stays 0 until the first message at error level or above arrives.
  int first_error_line = 0;
};

// Stops the parser at a document type declaration, before its internal
// subset (and any entity declared there) is read.
void refuse_document_type(void* context, const xmlChar* /*name*/,
                          const xmlChar* /*external_id*/,
                          const xmlChar* /*system_id*/) {
  auto* parser = static_cast<xmlParserCtxt*>(context);
  static_cast<ParseNotes*>(parser->_private)->declares_type = true;
  // Stopping here keeps the internal subset, and any entity declared in it, from ever being
  // parsed; read_document then drops whatever document came out.
  xmlStopParser(parser);
}

// Takes the parser's messages instead of standard error: they quote the
// document.  The first one names the cause; the rest follow from it.
void note_parser_error(void* /*user_data*/, xmlErrorPtr error) {
  auto* parser = static_cast<xmlParserCtxt*>(error->ctxt);
  // Warnings, and messages that carry no parser, are dropped.
  if (parser == nullptr || error->level < XML_ERR_ERROR) return;
  auto* notes = static_cast<ParseNotes*>(parser->_private);
  // Only the first message is kept.
  if (!notes->first_error.empty()) return;
  notes->first_error = error->message != nullptr ? error->message : "?";
  // Trailing line feeds are trimmed, but at least one character is kept, so a message of just "\n"
  // stays as it is.
  while (notes->first_error.size() > 1 && notes->first_error.back() == '\n')
    notes->first_error.pop_back();
  notes->first_error_line = error->line;
}

struct ParserFree {
  void operator()(xmlParserCtxt* parser) const { xmlFreeParserCtxt(parser); }
};

}  // namespace

// Every limit counted on the document as libxml2 will read it.
std::string refusal(const std::string& text, const char* url) {
  // kMaxDocumentBytes >> 20 gives 256, so the text reads "larger than 256 MiB".
  const auto too_large = [] {
    return "it is larger than " + std::to_string(kMaxDocumentBytes >> 20) +
           " MiB";
  };
  // This cheap check on the bytes as given runs before the scan decodes anything.
  if (text.size() > kMaxDocumentBytes) return too_large();
  // The work bound grows with the text: a 10 MiB document may cost 1 MiB + 10 MiB steps of element
  // work.
  const ParsedFormScan scan =
      scan_as_parsed(text, url,
                     {kMaxDocumentBytes, kMaxAttributesPerElement,
                      kElementWorkAllowance + text.size()});
  switch (scan.over) {
    case MarkupScan::Over::kNothing:
      return "";
    case MarkupScan::Over::kBytes:
      return too_large() + " as read";
    case MarkupScan::Over::kAttributes:
      return "an element of it has more than " +
             std::to_string(kMaxAttributesPerElement) + " attributes";
    case MarkupScan::Over::kWork:
      // kWork leaves the switch so that the return below handles it.
      break;
  }
  return "its elements carry more attributes and namespace declarations "
         "than its size allows";
}

DocPtr read_document(const std::string& text, const char* url) {
  // Refusal happens before any parser context is allocated.
  const std::string refused = refusal(text, url);
  if (!refused.empty()) {
    QvLogStream(QvLogLvl::Error)
        << "XML document refused: " << refused
        << (url != nullptr ? std::string(": ") + url : std::string())
        << std::endl;
    return nullptr;
  }
  // ParserFree releases the context on every return below.
  const std::unique_ptr<xmlParserCtxt, ParserFree> parser(xmlNewParserCtxt());
  if (!parser || parser->sax == nullptr) return nullptr;
  ParseNotes notes;
  // The callbacks reach the notes through _private, so notes must stay in scope for the whole
  // parse.
  parser->_private = &notes;
  // The subset handler runs at <!DOCTYPE, before the internal subset is read.
  parser->sax->internalSubset = refuse_document_type;
  // Errors come through this structured handler instead of being printed, in line with
  // XML_PARSE_NOERROR and XML_PARSE_NOWARNING below.
  parser->sax->serror = note_parser_error;
  // The cast to int is sound because refusal already capped the size at 256 MiB.
  DocPtr doc(xmlCtxtReadMemory(
      parser.get(), text.data(), static_cast<int>(text.size()), url, nullptr,
      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  // A subset found on the finished document also counts as a declaration, whether or not the
  // callback fired.
  if (doc && (doc->intSubset != nullptr || doc->extSubset != nullptr)) {
    notes.declares_type = true;
  }
  // The document is dropped here even when one was built; DocPtr frees it on return.
  if (notes.declares_type) {
    QvLogStream(QvLogLvl::Error)
        << "XML document refused: it holds a document type declaration "
           "(DTD), which the platform's documents never do"
        << (url != nullptr ? std::string(": ") + url : std::string())
        << std::endl;
    return nullptr;
  }
  // Nothing is logged when a document came back, or when the parser failed without a message.
  if (!doc && !notes.first_error.empty()) {
    QvLogStream(QvLogLvl::Error)
        << "XML parser: "
        << (url != nullptr ? quarvel::outside_text(url) + ": " : std::string())
        << "line " << notes.first_error_line << ": "
        << quarvel::outside_text(notes.first_error) << std::endl;
  }
  return doc;
}

// Only direct children are read: <A>x<B>y</B>z</A> gives "xz".
std::string text(xmlDoc* /*doc*/, const xmlNode* node) {
  std::string out;
  for (const xmlNode* child = node->children; child != nullptr;
       child = child->next) {
    if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
      if (child->content != nullptr) {
        out += reinterpret_cast<const char*>(child->content);
      }
    } else if (child->type == XML_ENTITY_REF_NODE) {
      // Throwing rather than skipping the reference keeps a shortened text from being returned.
      throw std::runtime_error("an entity reference in an XML document");
    }
  }
  return out;
}

std::string text_problem(const std::string& value) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  const std::size_t size = value.size();
  for (std::size_t i = 0; i < size;) {
    const unsigned char lead = bytes[i];
    // The position is built for each character so that every message below can name it.
    const std::string where = " at byte " + std::to_string(i);
    // Single bytes are checked here; only bytes of 0x80 and above go to the UTF-8 decoder.
    if (lead < 0x80) {
      if (lead == 0) return "a NUL character" + where;
      // For example "a\x01" gives "a control character at byte 1".
      if (lead < 0x20 && lead != '\t' && lead != '\n' && lead != '\r') {
        return "a control character" + where;
      }
      ++i;
      continue;
    }
    std::uint32_t code = 0;
    std::size_t length = 0;
    // read_utf8 decodes the sequence starting at i into code and its byte length.
    switch (quarvel::read_utf8(value, i, code, length)) {
      case quarvel::Utf8::kCharacter:
        break;
      case quarvel::Utf8::kNotALead:
        return "a byte that is not UTF-8" + where;
      case quarvel::Utf8::kCut:
        return "a cut UTF-8 sequence" + where;
      case quarvel::Utf8::kInvalid:
        return "invalid UTF-8" + where;
    }
    if (code == 0xFFFE || code == 0xFFFF) return "a noncharacter" + where;
    // The scan advances past the whole sequence.
    i += length;
  }
  return "";
}

namespace {

// A text node holding `value`, or nullptr.
xmlNode* new_text(xmlDoc* doc, const std::string& value) {
  // Values longer than INT32_MAX are refused because xmlNewDocTextLen takes an int length.
  if (!text_problem(value).empty() ||
      value.size() > static_cast<std::size_t>(INT32_MAX)) {
    return nullptr;
  }
  return xmlNewDocTextLen(doc, x(value.c_str()),
                          static_cast<int>(value.size()));
}

}  // namespace

bool set_text(xmlNode* node, const std::string& value) {
  xmlNode* content = nullptr;
  // An empty value makes no text node, so the element is left with no children.
  if (!value.empty()) {
    content = new_text(node->doc, value);
    if (content == nullptr) return false;
  } else if (!text_problem(value).empty()) {
    return false;
  }
  // The new node is built before this point, so a refused value leaves the old text in place.
  xmlNodeSetContent(node, nullptr);  // frees the old children
  if (content != nullptr && xmlAddChild(node, content) == nullptr) {
    xmlFreeNode(content);
    return false;
  }
  return true;
}

xmlNode* add_text_child(xmlNode* parent, const char* name,
                        const std::string& value) {
  // As xmlNewTextChild makes it (the parent's namespace, one text child even
  // for the empty text), but every allocation checked.
  xmlNode* content = new_text(parent->doc, value);
  if (content == nullptr) return nullptr;
  // The child takes the parent's namespace, and its name is used as given.
  xmlNode* child = xmlNewDocNode(parent->doc, parent->ns, x(name), nullptr);
  if (child == nullptr) {
    xmlFreeNode(content);
    return nullptr;
  }
  // On each failure everything made so far is freed and the parent is not touched.
  if (xmlAddChild(child, content) == nullptr) {
    xmlFreeNode(content);
    xmlFreeNode(child);
    return nullptr;
  }
  if (xmlAddChild(parent, child) == nullptr) {
    // Freeing the child also frees the text node already attached to it.
    xmlFreeNode(child);
    return nullptr;
  }
  return child;
}

bool each_child(const xmlNode* parent, const char* name,
                const std::function<bool(xmlNode*)>& visit) {
  for (xmlNode* child = parent->children; child != nullptr;
       child = child->next) {
    // Other nodes, such as text, comments and elements with other names, are passed over.
    if (is(child, name) && !visit(child)) return false;
  }
  return true;
}

xmlNode* first_child(const xmlNode* parent, const char* name) {
  xmlNode* found = nullptr;
  each_child(parent, name, [&](xmlNode* child) {
    found = child;
    // Returning false stops the walk at the first match.
    return false;
  });
  return found;
}

void remove_children(xmlNode* parent, const char* name,
                     const std::function<bool(xmlNode*)>& remove) {
  for (xmlNode* child = parent->children; child != nullptr;) {
    // The sibling is read before the node is unlinked and freed, because freeing it makes its next
    // pointer unusable.
    xmlNode* next = child->next;
    // An empty remove function means every matching child is removed.
    if (is(child, name) && (!remove || remove(child))) {
      xmlUnlinkNode(child);
      xmlFreeNode(child);
    }
    child = next;
  }
}

}  // namespace xml

xml::DocPtr parse_output(const std::string& output, const char* root,
                         const std::string& pretty, const ParseWords& words) {
  // No url is given, so parser messages for command output name no file.
  xml::DocPtr doc = xml::read_document(output);
  const char* problem = nullptr;
  if (!doc) {
    problem = words.not_parsed;
  } else if (xmlDocGetRootElement(doc.get()) == nullptr) {
    problem = words.empty;
  }
  if (problem != nullptr) {
    // The problem words follow pretty directly, which is why each one starts with ": ".
    QvLogStream(QvLogLvl::Error) << pretty << problem << std::endl;
    return nullptr;
  }
  if (!xml::is(xmlDocGetRootElement(doc.get()), root)) {
    QvLogStream(QvLogLvl::Error)
        << pretty << ": document of the wrong type, root node != " << root
        << words.wrong_root_tail << std::endl;
    return nullptr;
  }
  return doc;
}

void report_subject_failure(const std::string& pretty,
                            const std::string& message, const std::string& cmd,
                            const std::string& out) {
  QvLogStream(QvLogLvl::Error) << pretty << ": " << message << std::endl;
  QvLogStream(QvLogLvl::Error) << "Command was: " << cmd << std::endl;
  // Only the tail of the output goes in, as outside text.
  QvLogStream(QvLogLvl::Error)
      << "Command output: " << quarvel::outside_tail(out) << std::endl;
}

void report_command_error(const std::string& pretty, const std::string& cmd,
                          const std::string& out) {
  QvLogStream(QvLogLvl::Error)
      << pretty << ": the following command produced an error: " << cmd
      << std::endl;
  QvLogStream(QvLogLvl::Error)
      << "Command output: " << quarvel::outside_tail(out) << std::endl;
}

std::string without_newlines(std::string text) {
  // Only line feeds are removed; carriage returns stay.
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  return text;
}

}  // namespace qv_opennebula_common
