// Operation 2: the merge of an old, a new and an update configuration file.
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/config_file.h"
#include "common/qv_file_replace.h"
#include "common/qv_input_file.h"
#include "common/qv_logger.h"
#include "common/qv_quoting.h"
#include "module/qv_module_universal.h"

namespace {

// Pieces between the colons; empty pieces count, an empty text has none.
std::vector<std::string> split_at_colons(const std::string& text) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  std::string::size_type start = 0;
  for (;;) {
    const auto colon = text.find(':', start);
    pieces.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) return pieces;
    start = colon + 1;
  }
}

// Configuration files are a few kilobytes; a larger input is no
// configuration file (or a device, a sparse file), and reading it whole would
// take the run's memory.  The bound is what a merge serves in about a second:
// it costs a few hundred bytes of memory and a log record per variable.  The
// README states the bound.
constexpr std::size_t kConfigFileLimit = 1u << 20;

// Loads `path`, read without following a symbolic link that another user
// could have placed (a root-only file's values would land in the merged
// file).  Only nothing at the path is a missing file: it is reported with
// `missing` at the level given and true, leaving `file` empty.  Anything
// else that can't be read (a folder, a FIFO, a device, a refused link, a
// read error, a file over the bound) is an Error naming the file and the
// cause, and false: the merge ends with nothing written.
bool load_or_report(qv_config::ConfigFile& file, const std::string& path,
                    const char* role, QvLogLvl::Level level,
                    const std::string& missing) {
  quarvel::FileReading reading;
  std::string why;
  quarvel::ReadOptions how;
  how.others_links_refused = true;
  how.max_size = kConfigFileLimit;
  if (quarvel::read_whole_file(path, reading, why, how)) {
    file.addLines(reading.content);
    return true;
  }
  if (!quarvel::nothing_at(path)) {
    QvLogStream(QvLogLvl::Error)
        << role << " configuration file " << path << " can't be merged: " << why
        << "; nothing is written" << std::endl;
    return false;
  }
  QvLogStream(level) << "Can't open file "
                     << quarvel_common::single_quoted(path) << std::endl;
  QvLogStream(level) << missing << std::endl;
  return true;
}

// The two headings and the blank comment a merge writes around the
// description section.
constexpr char kDescriptionHeading[] = " Description variables";
constexpr char kValuesHeading[] = " Variables value";

bool is_comment(const qv_config::ConfigFile::const_iterator& it,
                const char* text) {
  return (*it)->getType() == qv_config::CommentType &&
         static_cast<const qv_config::Comment&>(**it).getPure() == text;
}

// Where the descriptions of a file an earlier merge wrote end: at the blank
// comment before the values' heading, with nothing but comments before it
// under the descriptions' heading and nothing but variables after it.
// end() for any other file.
qv_config::ConfigFile::const_iterator end_of_merged_descriptions(
    const qv_config::ConfigFile& file) {
  auto it = file.begin();
  if (it == file.end() || !is_comment(it, kDescriptionHeading))
    return file.end();
  for (++it; it != file.end(); ++it) {
    if ((*it)->getType() != qv_config::CommentType) return file.end();
    const auto next = std::next(it);
    if (is_comment(it, "") && next != file.end() &&
        is_comment(next, kValuesHeading)) {
      for (auto value = std::next(next); value != file.end(); ++value)
        if ((*value)->getType() != qv_config::VariableType) return file.end();
      return it;
    }
  }
  return file.end();
}

}  // namespace

bool QvModuleUniversal::upgrade_config() {
  QvLogStream(QvLogLvl::Info)
      << "UpgradeConfig options.configs_list: " << options_.configs_list
      << std::endl;
  const std::vector<std::string> paths = split_at_colons(options_.configs_list);
  if (paths.size() != 3) {
    QvLogStream(QvLogLvl::Error)
        << "Incorrect configuration file format" << std::endl;
    return false;
  }
  const std::string& old_path = paths[0];
  const std::string& new_path = paths[1];
  const std::string& update_path = paths[2];

  qv_config::ConfigFile old_config;
  if (!load_or_report(
          old_config, old_path, "Old", QvLogLvl::Warning,
          "Old configuration file " + old_path +
              " doesn't exists. Will use only new configuration file."))
    return false;
  // The new file is read, merged and replaced under its lock, and replaced
  // only while it is as it was read: a save of another process in between
  // is never overwritten.  A locked read that fails for any other reason
  // than a missing file ends the merge: nothing is written.
  quarvel::FileReading held;
  std::string unread;
  quarvel::ReadOptions locked;
  locked.lock = quarvel::ReadLock::exclusive;
  // The merge writes where the new file's name leads: never into a file
  // another user's link points at.
  locked.others_links_refused = true;
  locked.max_size = kConfigFileLimit;
  if (!quarvel::read_whole_file(new_path, held, unread, locked)) {
    if (quarvel::nothing_at(new_path)) {
      QvLogStream(QvLogLvl::Error)
          << "Can't open file " << quarvel_common::single_quoted(new_path)
          << std::endl;
      QvLogStream(QvLogLvl::Error)
          << "New configuration file " << new_path
          << " doesn't exists. Merge configuration files impossible."
          << std::endl;
    } else {
      QvLogStream(QvLogLvl::Error) << "New configuration file " << new_path
                                   << " can't be merged: " << unread
                                   << "; nothing is written" << std::endl;
    }
    return false;
  }
  // What the lock holds is what is merged: the file is read once.
  qv_config::ConfigFile new_config;
  new_config.addLines(held.content);
  qv_config::ConfigFile update_config;
  if (!load_or_report(
          update_config, update_path, "Update", QvLogLvl::Warning,
          "Update configuration file " + update_path + " doesn't exists"))
    return false;

  const qv_config::ConfigFile merged =
      get_merged_config(old_config, new_config, update_config);
  // The merged file replaces the new one only after it was written whole, so
  // a full disk or a read-only file leaves the new file as it was.
  std::string error;
  quarvel::ReplaceOptions how;
  how.expected = &held;
  if (!merged.saveReplacing(new_path, error, how)) {
    QvLogStream(QvLogLvl::Error)
        << "Can't save " << quarvel::as_quoted_single(new_path) << std::endl;
    QvLogStream(QvLogLvl::Error) << error << std::endl;
    return false;
  }
  QvLogStream(QvLogLvl::Info) << "The module is installed" << std::endl;
  return true;
}

qv_config::ConfigFile QvModuleUniversal::get_merged_config(
    const qv_config::ConfigFile& old_config,
    const qv_config::ConfigFile& new_config,
    const qv_config::ConfigFile& update_config) {
  qv_config::ConfigFile merged;
  // The new file's descriptions, its default values shown as comments.  A
  // new file that an earlier merge wrote already holds them under its
  // heading: they are taken as they stand, so merging the same files again
  // gives the same file.
  merged.addComment(kDescriptionHeading);
  const auto merged_before = end_of_merged_descriptions(new_config);
  const bool again = merged_before != new_config.end();
  for (auto it = again ? std::next(new_config.begin()) : new_config.begin();
       it != (again ? merged_before : new_config.end()); ++it) {
    const auto& entity = *it;
    if (entity->getType() != qv_config::CommentType) {
      merged.addComment(entity->get());
      continue;
    }
    std::string text = static_cast<qv_config::Comment&>(*entity).getPure();
    // A variable without a value was described as its name and a blank,
    // which reading the line trims away: it gets the blank back.
    if (again && text.find_first_of(" \t") == std::string::npos &&
        new_config.variableExists(text))
      text += ' ';
    merged.addComment(text);
  }
  merged.addComment("");
  merged.addComment(kValuesHeading);

  // The values: forced by the update file, else kept from the old file, else
  // empty for a mandatory option; an optional one without a value is left out.
  for (const auto& entity : new_config) {
    if (entity->getType() != qv_config::VariableType) continue;
    const std::string name =
        static_cast<qv_config::Variable&>(*entity).getName();
    const int presence = get_config_option_presence_type(name);
    if (update_config.variableExists(name)) {
      merged.addVariable(name, update_config[name]);
    } else if (old_config.variableExists(name)) {
      merged.addVariable(
          name, resolve_config_option_merge_conflict(name, old_config[name]));
    } else if (presence == 0) {
      QvLogStream(QvLogLvl::Warning)
          << "Variable " << quarvel::as_quoted_single(name)
          << " is mandatory and has no value. Module cannot be used"
          << std::endl;
      merged.addVariable(name, "");
    }
  }
  return merged;
}
