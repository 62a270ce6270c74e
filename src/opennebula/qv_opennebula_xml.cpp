// Parsing and walking the platform's XML documents and reporting failed
// commands.
#include "opennebula/qv_opennebula_xml.h"

#include <algorithm>
#include <cstdint>
#include <sstream>

#include "common/qv_logger.h"
#include "opennebula/qv_opennebula_log.h"

namespace qv_opennebula_common {
namespace xml {

bool is(const xmlNode* node, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE &&
         xmlStrcmp(node->name, x(name)) == 0;
}

std::string text(xmlDoc* doc, const xmlNode* node) {
  xmlChar* value = xmlNodeListGetString(doc, node->children, 1);
  std::ostringstream out;
  if (value != nullptr) out << reinterpret_cast<const char*>(value);
  xmlFree(value);
  return out.str();
}

bool each_child(const xmlNode* parent, const char* name,
                const std::function<bool(xmlNode*)>& visit) {
  for (xmlNode* child = parent->children; child != nullptr;
       child = child->next) {
    if (is(child, name) && !visit(child)) return false;
  }
  return true;
}

xmlNode* first_child(const xmlNode* parent, const char* name) {
  xmlNode* found = nullptr;
  each_child(parent, name, [&](xmlNode* child) {
    found = child;
    return false;
  });
  return found;
}

void remove_children(xmlNode* parent, const char* name,
                     const std::function<bool(xmlNode*)>& remove) {
  for (xmlNode* child = parent->children; child != nullptr;) {
    xmlNode* next = child->next;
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
  xml::DocPtr doc(
      output.size() > static_cast<std::size_t>(INT32_MAX)
          ? nullptr
          : xmlParseMemory(output.data(), static_cast<int>(output.size())));
  const char* problem = nullptr;
  if (!doc) {
    problem = words.not_parsed;
  } else if (xmlDocGetRootElement(doc.get()) == nullptr) {
    problem = words.empty;
  }
  if (problem != nullptr) {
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
  QvLogStream(QvLogLvl::Error) << "Command output: " << out << std::endl;
}

void report_command_error(const std::string& pretty, const std::string& cmd,
                          const std::string& out) {
  QvLogStream(QvLogLvl::Error)
      << pretty << ": the following command produced an error: " << cmd
      << std::endl;
  QvLogStream(QvLogLvl::Error) << "Command output: " << out << std::endl;
}

std::string without_newlines(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  return text;
}

}  // namespace qv_opennebula_common
