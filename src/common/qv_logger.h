// Log levels and log records.  One statement is one record:
//
//   QvLogStream(QvLogLvl::Error) << "text " << value << std::endl;
//
// The record is written when the temporary dies at the end of the statement:
// to its own destinations, else to the default list, else to the lists kept
// per level mask.  Error, Warning and Debug records are coloured and have
// their white space folded; others are written as they were filled.
//
// The program's own text (string literals and other char arrays) goes into
// the record as it stands, line breaks included.  Every other value (a
// std::string, a C string, a path, anything formatted) goes in through
// quarvel::record_value: a line it starts begins with "> " and its control
// characters are escaped, so no value (a name from the environment, a path,
// what a tool printed) makes a line the parent process reads as one of the
// program's own.
#pragma once

#include <ios>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/qv_log_destination.h"
#include "common/qv_outside_text.h"

namespace QvLogLvl {

enum Level : unsigned {
  Error = 0x1,
  Warning = 0x2,
  Info = 0x4,
  Debug = 0x8,
  Debug1 = 0x10,
  Debug2 = 0x20,
  Debug3 = 0x40,
  Debug4 = 0x80,
  FuncBase = 0x100,
  FuncDetail = 0x200,
  FuncCycle = 0x400,
  FuncAny = 0x800,
  Measure = 0x10000,
  SqlReq = 0x20000,
};

enum MaskLevel : unsigned {
  ErrorMask = 0x1,
  WarningMask = 0x3,
  InfoMask = 0x7,
  DebugMask = 0xF,
  Debug1Mask = 0x1F,
  Debug2Mask = 0x3F,
  Debug3Mask = 0x7F,
  Debug4Mask = 0xFF,
  FuncAll = 0xF00,
};

// Value to name; the first name of a value wins (0x1 is "Error").
extern const std::map<unsigned, std::string> log_levels_info_;

// The name of a value, or "Unknown".
std::string to_string(Level level);

// Looks `name` up exactly (case-sensitive); on success stores the value in
// `out` and returns true, otherwise leaves `out` unchanged.
template <typename L>
bool from_string(const std::string& name, L& out) {
  for (const auto& entry : log_levels_info_) {
    if (entry.second == name) {
      out = static_cast<L>(entry.first);
      return true;
    }
  }
  return false;
}

// The cumulative mask a configured level stands for: Info gives 0x7, each
// Func level 0xF00; mask values and Measure/SqlReq pass through unchanged.
unsigned get_mask(Level level);

}  // namespace QvLogLvl

class QvLogStream {
 public:
  using LoggerPtr = std::unique_ptr<QvDestination::QvLogger>;
  using LoggerList = std::vector<LoggerPtr>;

  template <typename... Loggers>
  explicit QvLogStream(QvLogLvl::Level level, Loggers&&... loggers)
      : level_(level) {
    start_record();
    (own_loggers_.push_back(std::forward<Loggers>(loggers)), ...);
    write_prefix();
  }
  QvLogStream(const QvLogStream&) = delete;
  QvLogStream& operator=(const QvLogStream&) = delete;
  // Emits the record; never throws.
  ~QvLogStream();

  template <typename T>
  QvLogStream& operator<<(T&& value) {
    using Plain = std::remove_cv_t<std::remove_reference_t<T>>;
    if constexpr (std::is_array_v<Plain> &&
                  std::is_same_v<std::remove_cv_t<std::remove_extent_t<Plain>>,
                                 char>) {
      write_own(value);
    } else if constexpr (std::is_arithmetic_v<Plain>) {
      text_ << value;
      line_start_ = std::is_same_v<Plain, char> && value == '\n';
    } else if constexpr (std::is_same_v<Plain, std::string>) {
      write_value(value.c_str());  // the text ends at its first NUL
    } else if constexpr (std::is_same_v<Plain, unsigned char*> ||
                         std::is_same_v<Plain, const unsigned char*>) {
      write_value(reinterpret_cast<const char*>(value));
    } else if constexpr (std::is_same_v<Plain, char*> ||
                         std::is_same_v<Plain, const char*>) {
      if (value == nullptr)
        text_ << value;  // fails the stream, as a null C string does
      else
        write_value(value);
    } else {
      std::ostringstream piece;
      piece.copyfmt(text_);
      piece << std::forward<T>(value);
      text_.width(0);
      write_value(piece.str());
    }
    return *this;
  }
  QvLogStream& operator<<(std::ostream& (*manip)(std::ostream&)) {
    manip(text_);
    if (manip == &std::endl<char, std::char_traits<char>>) line_start_ = true;
    return *this;
  }
  QvLogStream& operator<<(std::ios_base& (*manip)(std::ios_base&)) {
    manip(text_);
    return *this;
  }

  template <typename... Loggers>
  static void set_default_loggers(Loggers&&... loggers) {
    default_loggers_.clear();
    (default_loggers_.push_back(std::forward<Loggers>(loggers)), ...);
  }

  template <typename... Loggers>
  static void set_log_level_logger(QvLogLvl::Level level,
                                   Loggers&&... loggers) {
    LoggerList list;
    (list.push_back(std::forward<Loggers>(loggers)), ...);
    log_level_mask_default_loggers_[static_cast<QvLogLvl::MaskLevel>(level)] =
        std::move(list);
  }

  // Reads the logger configuration file and applies it; true when all three
  // settings were found.  Warnings about a missing file or setting go to
  // standard error.
  static bool load_properties();
  // Applies the three settings and writes the configuration file anew.
  static void set_properties(QvLogLvl::Level level, unsigned long size_mib,
                             unsigned long rotate_count);

  static unsigned global_log_level_;
  static bool m_logging_enabled;
  static bool read_config_;
  static LoggerList default_loggers_;
  static std::map<QvLogLvl::MaskLevel, LoggerList>
      log_level_mask_default_loggers_;
  static std::string tag_;

 private:
  void start_record();
  void write_prefix();
  void emit();
  void write_own(const char* text);
  void write_value(const std::string& value);

  std::stringstream text_;
  // The record's text ends with a line feed: a value written next starts a
  // line.
  bool line_start_ = false;
  QvLogLvl::Level level_;
  LoggerList own_loggers_;
  int output_mode = 1;
};
