// What libxml2 itself spends on the start tags of a document, seen from its
// own callbacks: the reference the document limits' scan is checked against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

namespace qv_test {

// Per start tag libxml2 took: a its attributes and namespace declarations,
// s the declarations in scope before the tag (both as libxml2 counts them).
struct Libxml2Work {
  std::size_t tags = 0;
  std::size_t most_attributes = 0;
  std::uint64_t work = 0;  // the sum of a·a + s·(a + 1)
};

namespace detail {

inline void count_start_tag(void* context, const xmlChar* /*localname*/,
                            const xmlChar* /*prefix*/, const xmlChar* /*uri*/,
                            int namespaces, const xmlChar** /*ns*/,
                            int attributes, int /*defaulted*/,
                            const xmlChar** /*values*/) {
  auto* parser = static_cast<xmlParserCtxt*>(context);
  auto* seen = static_cast<Libxml2Work*>(parser->_private);
  const auto a = static_cast<std::uint64_t>(attributes + namespaces);
  const auto in_scope =
      static_cast<std::uint64_t>(parser->nsNr / 2 - namespaces);
  ++seen->tags;
  if (a > seen->most_attributes) seen->most_attributes = a;
  seen->work += a * a + in_scope * (a + 1);
}

inline void quiet(void* /*user_data*/, xmlErrorPtr /*error*/) {}

// The program's reader stops at a document type declaration: so does this.
inline void stop_at_document_type(void* context, const xmlChar* /*name*/,
                                  const xmlChar* /*external_id*/,
                                  const xmlChar* /*system_id*/) {
  xmlStopParser(static_cast<xmlParserCtxt*>(context));
}

}  // namespace detail

// Parses `text` as the program's reader does, but recovering, so that
// libxml2 reports every start tag it parses even after an error (recovering
// changes nothing else of its road), and builds no tree.
inline Libxml2Work libxml2_work(const std::string& text) {
  Libxml2Work seen;
  // Start tags only: no node is made (a node made without a document
  // would be lost).
  xmlSAXHandler sax{};
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = detail::count_start_tag;
  sax.serror = detail::quiet;
  sax.internalSubset = detail::stop_at_document_type;
  xmlParserCtxt* parser = xmlNewParserCtxt();
  if (parser == nullptr) return seen;
  *parser->sax = sax;
  parser->_private = &seen;
  xmlDoc* doc = xmlCtxtReadMemory(
      parser, text.data(), static_cast<int>(text.size()), nullptr, nullptr,
      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
          XML_PARSE_RECOVER);
  if (doc != nullptr) xmlFreeDoc(doc);
  xmlFreeParserCtxt(parser);
  return seen;
}

}  // namespace qv_test
