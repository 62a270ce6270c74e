// Reading, editing and writing configuration files.
#include "common/config_file.h"

#include <sstream>

#include "common/qv_file_replace.h"
#include "common/qv_quoting.h"

namespace qv_config {
namespace {

constexpr char kSpaces[] = " \t\r\n\v\f";
constexpr char kBlanks[] = " \t";

// Returns an empty string for a line of whitespace only, and strips a trailing '\r', so "  port 80
// \r" gives "port 80".
std::string trimmed(const std::string& line) {
  const auto first = line.find_first_not_of(kSpaces);
  if (first == std::string::npos) return {};
  const auto last = line.find_last_not_of(kSpaces);
  return line.substr(first, last - first + 1);
}

}  // namespace

ConfigFile::ConfigFile(const std::string& file) : path(file) {
  std::string error;
  if (!loadConfig(error)) throw WrongConfigException(error);
}

// Rebuilding through addVariable and addComment makes the index point into this object's own list
// and keys; copying the members directly would leave its iterators and name pointers aimed into
// other.
ConfigFile::ConfigFile(const ConfigFile& other) { addFrom(other); }

ConfigFile& ConfigFile::operator=(const ConfigFile& other) {
  if (this == &other) return *this;
  clear();
  addFrom(other);
  return *this;
}

void ConfigFile::addFrom(const ConfigFile& other) {
  for (const auto& entity : other.entities) {
    switch (entity->getType()) {
      case VariableType: {
        const auto& variable = static_cast<const Variable&>(*entity);
        addVariable(variable.getName(), variable.getValue());
        break;
      }
      case CommentType:
        addComment(static_cast<const Comment&>(*entity).getPure());
        break;
      // Throwing here leaves the entities copied so far in place.
      default:
        throw WrongConfigException(
            "Unsupported format data " +
            quarvel_common::single_quoted(entity->get()));
    }
  }
}

// Read whole through quarvel::read_whole_file: a FIFO or a device at the
// path is refused at once instead of holding the run or being read without
// end.
bool ConfigFile::loadConfig(std::string& error) {
  quarvel::FileReading reading;
  std::string unread;
  if (!quarvel::read_whole_file(path, reading, unread)) {
    error = "Can't open file " + quarvel_common::single_quoted(path);
    return false;
  }
  // Lines are appended to what the object already holds, so loading twice merges both files, with
  // later values winning for repeated names.
  addLines(reading.content);
  return true;
}

void ConfigFile::addLines(const std::string& text) {
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string line = trimmed(raw);
    if (line.empty()) continue;
    // The check comes after trimming, so "  # note" is a comment whose text is " note".
    if (line[0] == commentSign) {
      addComment(line.substr(1));
      continue;
    }
    // Only a blank or tab separates name from value: for "port  8080" the gap is at 4, the value
    // starts at 6 and is "8080"; a lone "flag" becomes a variable with an empty value.
    const auto gap = line.find_first_of(kBlanks);
    if (gap == std::string::npos) {
      addVariable(line, "");
      continue;
    }
    const auto value = line.find_first_not_of(kBlanks, gap);
    // The line is trimmed, so a gap is always followed by a value.
    addVariable(line.substr(0, gap), line.substr(value));
  }
}

void ConfigFile::load(const std::string& file) {
  path = file;
  std::string error;
  if (!loadConfig(error)) throw WrongConfigException(error);
}

std::string ConfigFile::content() const {
  std::string text;
  // Every line, the last included, ends with "\n"; an empty object gives an empty string.
  for (const auto& entity : entities) text += entity->get() + "\n";
  return text;
}

bool ConfigFile::save(const std::string& file) const {
  std::string ignored;
  return saveReplacing(file, ignored);
}

bool ConfigFile::saveReplacing(const std::string& file, std::string& error,
                               const quarvel::ReplaceOptions& how) const {
  return quarvel::replace_file(file, content(), how, error);
}

std::string ConfigFile::operator[](const std::string& name) const {
  const auto it = index.find(name);
  if (it == index.end()) throw VariableAbsentException(name);
  // The cast holds because only variables are ever put in the index.
  return static_cast<const Variable&>(**it->second).getValue();
}

void ConfigFile::addVariable(const std::string& name,
                             const std::string& value) {
  const auto it = index.find(name);
  if (it != index.end()) {
    static_cast<Variable&>(**it->second).value = value;
    return;
  }
  // The name pointer is set only after emplace, because only then does the map key exist at an
  // address that stays fixed while the entry lives.
  auto variable = std::make_shared<Variable>(nullptr, value);
  const auto position = entities.insert(entities.end(), variable);
  const auto entry = index.emplace(name, position).first;
  variable->name = &entry->first;
}

void ConfigFile::removeVariable(const std::string& name) {
  const auto it = index.find(name);
  if (it == index.end()) throw VariableAbsentException(name);
  // The list entry goes first, while it->second can still be read from the map entry.
  entities.erase(it->second);
  index.erase(it);
}

void ConfigFile::addComment(const std::string& text) {
  entities.push_back(std::make_shared<Comment>(text));
}

void ConfigFile::removeComment(const std::string& line) {
  for (auto it = entities.begin(); it != entities.end(); ++it) {
    // The match is on the whole written line, '#' included, and only the first match is erased.
    if ((*it)->getType() == CommentType && (*it)->get() == line) {
      entities.erase(it);
      return;
    }
  }
}

bool ConfigFile::commentExists(const std::string& line) {
  for (const auto& entity : entities)
    if (entity->getType() == CommentType && entity->get() == line) return true;
  return false;
}

bool ConfigFile::variableExists(const std::string& name) const {
  return index.count(name) != 0;
}

void ConfigFile::clear() {
  index.clear();
  entities.clear();
  path.clear();
}

std::ostream& operator<<(std::ostream& out, ConfigEntity& entity) {
  return out << entity.get() << std::endl;
}

}  // namespace qv_config
