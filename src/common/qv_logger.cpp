// Log levels, their names, and the emission of log records.
#include "common/qv_logger.h"

#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>

#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim_all.hpp>

#include "common/qv_interrupt.h"

namespace QvLogLvl {
namespace {

// Pairs the comma-separated words with kValues in order, dropping the commas; for example "Error,"
// becomes "Error" for 0x1. ErrorMask is also 0x1, so emplace keeps "Error" for that value. The
// loop stops at whichever list runs out first.
std::map<unsigned, std::string> build_level_names() {
  static const char kNames[] =
      "Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4, FuncBase, "
      "FuncDetail, FuncCycle, FuncAny, Measure, SqlReq, ErrorMask, "
      "WarningMask, InfoMask, DebugMask, Debug1Mask, Debug2Mask, Debug3Mask, "
      "Debug4Mask, FuncAll";
  static const unsigned kValues[] = {
      0x1,   0x2,   0x4,   0x8,   0x10,    0x20,    0x40, 0x80,
      0x100, 0x200, 0x400, 0x800, 0x10000, 0x20000, 0x1,  0x3,
      0x7,   0xF,   0x1F,  0x3F,  0x7F,    0xFF,    0xF00};
  std::map<unsigned, std::string> names;
  std::istringstream words(kNames);
  std::string word;
  for (unsigned value : kValues) {
    if (!(words >> word)) break;
    word.erase(std::remove(word.begin(), word.end(), ','), word.end());
    names.emplace(value, word);  // the first name of a value wins
  }
  return names;
}

// Ordered from narrowest to widest, so get_mask returns the smallest mask that contains a level.
// As the table pairs them, Debug 0x8 is not in 0x1, 0x3 or 0x7 and so gets DebugMask 0xF.
// FuncDetail 0x200 lies beyond 0xFF and gets FuncAll 0xF00. Measure 0x10000 is in no mask and
// comes back unchanged.
constexpr unsigned kMasks[] = {ErrorMask,  WarningMask, InfoMask,
                               DebugMask,  Debug1Mask,  Debug2Mask,
                               Debug3Mask, Debug4Mask,  FuncAll};

// Only single named levels count; a mask or a combination of bits is returned as it is by
// get_mask.
bool is_level(unsigned value) {
  switch (value) {
    case Error:
    case Warning:
    case Info:
    case Debug:
    case Debug1:
    case Debug2:
    case Debug3:
    case Debug4:
    case FuncBase:
    case FuncDetail:
    case FuncCycle:
    case FuncAny:
    case Measure:
    case SqlReq:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Built once at static initialisation; a value that is not in it, such as 0x5, is shown as
// "Unknown".
const std::map<unsigned, std::string> log_levels_info_ = build_level_names();

std::string to_string(Level level) {
  auto it = log_levels_info_.find(level);
  return it == log_levels_info_.end() ? "Unknown" : it->second;
}

unsigned get_mask(Level level) {
  if (!is_level(level)) return level;
  for (unsigned mask : kMasks)
    if (mask & level) return mask;
  return level;
}

}  // namespace QvLogLvl

// A record whose level shares no bit with this mask is dropped in emit.
unsigned QvLogStream::global_log_level_ = QvLogLvl::InfoMask;
bool QvLogStream::m_logging_enabled = true;
bool QvLogStream::read_config_ = true;
QvLogStream::LoggerList QvLogStream::default_loggers_;
std::map<QvLogLvl::MaskLevel, QvLogStream::LoggerList>
    QvLogStream::log_level_mask_default_loggers_;
std::string QvLogStream::tag_;

// The flag is cleared before loading, so a record written while the configuration loads does not
// start the loading again.
void QvLogStream::start_record() {
  if (read_config_) {
    // The first record of the process reads the configuration, whatever its
    // level and even when it is then filtered out.
    read_config_ = false;
    try {
      // A load that fails or throws leaves the same fallback properties in place.
      if (!load_properties()) set_properties(QvLogLvl::Info, 1, 10);
    } catch (...) {
      set_properties(QvLogLvl::Info, 1, 10);
    }
  }
}

void QvLogStream::write_prefix() {
  // With a tag set, the prefix reads like "tag[1234] Warning: ".
  if (!tag_.empty()) text_ << tag_ << "[" << ::getpid() << "] ";
  text_ << QvLogLvl::to_string(level_) << ": ";
}

void QvLogStream::write_own(const char* text) {
  const std::size_t length = std::char_traits<char>::length(text);
  text_.write(text, static_cast<std::streamsize>(length));
  // line_start_ says whether the text so far ends a line, for record_value's handling of the next
  // value; empty text leaves it unchanged.
  if (length > 0) line_start_ = text[length - 1] == '\n';
}

void QvLogStream::write_value(const std::string& value) {
  const std::string safe = quarvel::record_value(value, line_start_);
  text_.write(safe.data(), static_cast<std::streamsize>(safe.size()));
  if (!safe.empty()) line_start_ = safe.back() == '\n';
}

QvLogStream::~QvLogStream() {
  try {
    emit();
  } catch (...) {
    // A record that cannot be written is lost; the caller goes on.
  }
  // A check point for signals recorded meanwhile: the record is written and
  // no destination's lock is held any more.
  qv_utils_common::process_interrupts();
}

void QvLogStream::emit() {
  if (!(level_ & global_log_level_) || !m_logging_enabled) return;

  // The map is ordered by mask, so this finds the smallest mask sharing a bit with the level.
  auto first_mask = log_level_mask_default_loggers_.end();
  for (auto it = log_level_mask_default_loggers_.begin();
       it != log_level_mask_default_loggers_.end(); ++it) {
    if (it->first & level_) {
      first_mask = it;
      break;
    }
  }
  const bool use_default =
      first_mask == log_level_mask_default_loggers_.end() ||
      first_mask->second.empty();
  // When there is no destination at all, the record goes to standard output through a fallback
  // kept only in this record.
  if (own_loggers_.empty() && default_loggers_.empty() && use_default)
    own_loggers_.push_back(QvDestination::Stdout());

  // The record's own destinations come first, then the defaults, else every non-empty mask list
  // from the first match on that shares a bit; a line can reach several lists.
  std::vector<const LoggerList*> chosen;
  if (!own_loggers_.empty()) {
    chosen.push_back(&own_loggers_);
  } else if (use_default) {
    chosen.push_back(&default_loggers_);
  } else {
    for (auto it = first_mask; it != log_level_mask_default_loggers_.end();
         ++it)
      if ((it->first & level_) && !it->second.empty())
        chosen.push_back(&it->second);
  }

  static const std::map<QvLogLvl::Level, std::string> level_to_color = {
      {QvLogLvl::Error, "\033[1;31m"},
      {QvLogLvl::Warning, "\033[1;33m"},
      {QvLogLvl::Debug, "\033[1;97m"}};

  std::string line = text_.str();
  auto color = level_to_color.find(level_);
  if (color != level_to_color.end()) {
    // trim_all also strips the final line feed. Each inner line feed is wrapped in a reset and the
    // colour again, so every line is coloured on its own, and one line feed is put back after the
    // last reset.
    boost::algorithm::trim_all(line);
    boost::algorithm::replace_all(line, "\n", " \033[0m\n" + color->second);
    line = color->second + line + " \033[0m\n";
  }
  for (const LoggerList* list : chosen)
    for (const LoggerPtr& logger : *list) logger->write_log(line);
}
