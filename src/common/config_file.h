// Small text configuration files of comment lines and "name value" lines.
//
// One entry per line.  Lines are trimmed and empty lines skipped; a line that
// starts with '#' is a comment (the text after the '#'); any other line is a
// name, then blanks or tabs and the value (empty when there is none; a '#'
// after the name belongs to the value).  A name given twice keeps the position
// of its first line and the value of its last.  Saving writes comments as
// "#" + text and variables as name + " " + value, in their order.
#pragma once

#include <exception>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "common/qv_file_replace.h"

namespace qv_config {

// The first character of a comment line.
inline constexpr char commentSign = '#';

enum ConfigEntityType : int { CommentType = 0, VariableType = 1 };

// One line of a configuration file.
class ConfigEntity {
 public:
  explicit ConfigEntity(ConfigEntityType t) : type(t) {}
  virtual ~ConfigEntity() = default;
  // The line as it is written to a file, without its line break.
  virtual std::string get() = 0;
  ConfigEntityType getType() const { return type; }

 protected:
  ConfigEntityType type;
};

class Comment : public ConfigEntity {
 public:
  // `text` is the comment without its '#'.
  explicit Comment(const std::string& comment_text)
      : ConfigEntity(CommentType), text(comment_text) {}
  std::string get() override { return commentSign + text; }
  std::string getPure() const { return text; }

 private:
  std::string text;
};

class Variable : public ConfigEntity {
 public:
  // `name` points at the key of the variable's entry in the owning file's
  // index; the variable does not own it.
  Variable(const std::string* variable_name, const std::string& variable_value)
      : ConfigEntity(VariableType),
        name(variable_name),
        value(variable_value) {}
  std::string get() override { return getName() + " " + value; }
  std::string getName() const { return name ? *name : std::string(); }
  std::string getValue() const { return value; }

 private:
  friend class ConfigFile;
  const std::string* name;
  std::string value;
};

// A file that cannot be read, or an entity of an unknown kind.
class WrongConfigException : public std::exception {
 public:
  explicit WrongConfigException(std::string text) : message(std::move(text)) {}
  const char* what() const noexcept override { return message.c_str(); }

 private:
  std::string message;
};

// A variable that is not there; what() is its name.
class VariableAbsentException : public std::exception {
 public:
  explicit VariableAbsentException(std::string text)
      : message(std::move(text)) {}
  const char* what() const noexcept override { return message.c_str(); }

 private:
  std::string message;
};

// One configuration file in memory: every line in file order, and an index of
// the variables by name.  Comments are not indexed.
class ConfigFile {
 public:
  using Entities = std::list<std::shared_ptr<ConfigEntity>>;
  using const_iterator = Entities::const_iterator;

  ConfigFile() = default;
  // Reads `path`.  Throws WrongConfigException("Can't open file '<path>'")
  // when it cannot be opened or is not a regular file (a FIFO or a device
  // is refused at once, never waited on or read without end).
  explicit ConfigFile(const std::string& path);
  // The copy holds its own entities and index; its path stays empty.
  ConfigFile(const ConfigFile& other);
  ConfigFile& operator=(const ConfigFile& other);
  virtual ~ConfigFile() = default;

  // Reads the file named by the stored path and appends its lines.  False,
  // with `error` set, when the file cannot be opened or is not a regular
  // file.
  bool loadConfig(std::string& error);
  // Stores `path`, then appends the file's lines.  Throws
  // WrongConfigException when the file cannot be opened; the object then
  // keeps what it held before (and the new path).
  void load(const std::string& path);
  // Appends the lines of `text`, a configuration file's content read
  // already (as loadConfig parses the file's).
  void addLines(const std::string& text);
  // Writes every entity's line to `path`, as saveReplacing does with a link
  // followed.  True only when the whole content reached the file; no
  // message.
  bool save(const std::string& path) const;
  // Replaces the file's content whole or not at all with
  // quarvel::replace_file (common/qv_file_replace.h): a failure (a full
  // disk, a read-only file or file system) leaves the old file as it was;
  // the file keeps its owner, group, mode and other hard links; a symbolic
  // link is followed and its target replaced, or with
  // LinkAtDestination::refuse nothing is written through it; anything but a
  // regular file is refused.  With `how.expected` (a reading of the file
  // taken, with its lock, before it was loaded), the file is replaced only
  // while it is still as read.  False on failure, with `error` set.
  bool saveReplacing(const std::string& path, std::string& error,
                     const quarvel::ReplaceOptions& how = {}) const;

  // A copy of the variable's value.  Throws VariableAbsentException(name).
  std::string operator[](const std::string& name) const;
  // An existing variable gets the new value in place; a new one is appended.
  void addVariable(const std::string& name, const std::string& value);
  // Throws VariableAbsentException(name) when absent.
  void removeVariable(const std::string& name);
  // `text` is the comment without '#'.
  void addComment(const std::string& text);
  // `line` is the whole comment line, '#' included.  Removes the first such
  // comment; nothing happens when there is none.
  void removeComment(const std::string& line);
  bool commentExists(const std::string& line);
  bool variableExists(const std::string& name) const;
  // Empties the file and its path.
  void clear();

  const_iterator begin() const { return entities.begin(); }
  const_iterator end() const { return entities.end(); }

 private:
  void addFrom(const ConfigFile& other);
  // Every line with its line break, as save writes them.
  std::string content() const;

  std::string path;
  Entities entities;
  std::map<std::string, Entities::iterator> index;
};

// The entity's line and std::endl.
std::ostream& operator<<(std::ostream& out, ConfigEntity& entity);

}  // namespace qv_config
