// The logger configuration read by the first log record of the process.
#include "common/qv_logger_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <iostream>

#include <boost/algorithm/string/trim_all.hpp>

#include "common/config_file.h"
#include "common/qv_fd.h"
#include "common/qv_file_replace.h"
#include "common/qv_own_modes.h"
#include "common/qv_paths.h"

namespace qv_logger_config {
namespace {

struct Setting {
  const char* comment;
  const char* name;
};

// The settings in file order, each behind its comment.
constexpr Setting kSettings[] = {
    {"Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, "
     "Debug4",
     "log_level"},
    {"Maximum size of log file in Mb", "log_file_max_size"},
    {"Number of stored log file rotations, log file itself is not included",
     "log_file_max_rotate"},
};
constexpr std::size_t kSettingCount = sizeof(kSettings) / sizeof(kSettings[0]);

constexpr QvLogLvl::Level kDefaultLevel = QvLogLvl::Info;
constexpr unsigned long kDefaultSizeMib = 1;
constexpr unsigned long kDefaultRotate = 10;

struct Values {
  std::string text[kSettingCount];
};

Values values_of(QvLogLvl::Level level, unsigned long size_mib,
                 unsigned long rotate_count) {
  return {{QvLogLvl::to_string(level), std::to_string(size_mib),
           std::to_string(rotate_count)}};
}

void apply(const Values& values) {
  QvLogLvl::Level level = QvLogLvl::Info;
  std::string name = values.text[0];
  boost::algorithm::trim_all(name);
  QvLogLvl::from_string(name, level);  // an unknown name leaves Info
  QvLogStream::global_log_level_ = QvLogLvl::get_mask(level);
  // Not trimmed: the conversion skips leading blanks and stops at the first
  // character that is not a digit; no digits give 0.
  QvDestination::FileLogger::set_max_size(
      std::strtoumax(values.text[1].c_str(), nullptr, 10));
  QvDestination::FileLogger::set_max_rotate(
      std::strtoumax(values.text[2].c_str(), nullptr, 10));
}

// The file is written only where a regular file of its own or nothing
// stands: a symbolic link at its path (dangling, or to someone's file) is
// refused, so no run creates or rewrites a file elsewhere.  That refusal, or
// anything else standing there, is a warning on standard error like the
// other warnings of the logger configuration (they arise while the first log
// record is being built); a missing or read-only directory is not reported.
// Every module reads the file and root's next run obeys it: readable by all,
// writable by its owner alone.  A file the save made gets that mode whatever
// the umask; one of the run's user's that others may write is narrowed (a
// link at the path is left alone, as is another user's file).
constexpr mode_t kConfigMode = 0644;
void keep_config_mode(const std::string& path, bool made) {
  const quarvel::Fd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (made && st.st_uid == ::geteuid())
    ::fchmod(fd.get(), kConfigMode);
  else
    quarvel::keep_own(fd.get(), kConfigMode);
}

void save(const qv_config::ConfigFile& file, const std::string& path) {
  std::string error;
  quarvel::ReplaceOptions how;
  how.link = quarvel::LinkAtDestination::refuse;
  struct stat before {};
  const bool existed = ::lstat(path.c_str(), &before) == 0;
  if (file.saveReplacing(path, error, how)) {
    keep_config_mode(path, !existed);
    return;
  }
  struct stat there {};
  if (::lstat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode))
    std::cerr << "Warning: QvLogStream config file is not saved: " << error
              << std::endl;
}

}  // namespace

bool load(const std::string& path) {
  keep_config_mode(path, false);
  qv_config::ConfigFile file;
  try {
    file.load(path);
  } catch (const qv_config::WrongConfigException& e) {
    std::cerr << "Warning: QvLogStream config file is absent: " << e.what()
              << std::endl;
    return false;
  }

  const Values defaults =
      values_of(kDefaultLevel, kDefaultSizeMib, kDefaultRotate);
  Values values;
  bool completed = false;
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    const Setting& setting = kSettings[i];
    if (file.variableExists(setting.name)) {
      values.text[i] = file[setting.name];
      continue;
    }
    std::cerr << "Warning: QvLogStream config variable is absent: "
              << setting.name << std::endl;
    // Only the missing setting is added; what the file holds stays.
    const std::string comment =
        std::string(1, qv_config::commentSign) + setting.comment;
    if (!file.commentExists(comment)) file.addComment(setting.comment);
    file.addVariable(setting.name, defaults.text[i]);
    values.text[i] = defaults.text[i];
    completed = true;
  }
  apply(values);
  if (completed) save(file, path);
  return true;
}

void apply_and_write(QvLogLvl::Level level, unsigned long size_mib,
                     unsigned long rotate_count, const std::string& path) {
  QvLogStream::global_log_level_ = QvLogLvl::get_mask(level);
  QvDestination::FileLogger::set_max_size(size_mib);
  QvDestination::FileLogger::set_max_rotate(rotate_count);
  const Values values = values_of(level, size_mib, rotate_count);
  qv_config::ConfigFile file;
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    file.addComment(kSettings[i].comment);
    file.addVariable(kSettings[i].name, values.text[i]);
  }
  save(file, path);
}

}  // namespace qv_logger_config

bool QvLogStream::load_properties() {
  return qv_logger_config::load(quarvel::path::kLoggerConfig);
}

void QvLogStream::set_properties(QvLogLvl::Level level, unsigned long size_mib,
                                 unsigned long rotate_count) {
  qv_logger_config::apply_and_write(level, size_mib, rotate_count,
                                    quarvel::path::kLoggerConfig);
}
