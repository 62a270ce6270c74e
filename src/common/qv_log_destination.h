// Log destinations: where the finished lines of log records go (standard
// output, standard error, a log file that rotates by size).
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include <boost/filesystem/path.hpp>

// The streams of the two console destinations.
std::ostream& qv_unicout();
std::ostream& qv_unicerr();

namespace QvDestination {

// One destination.  write_log serialises writers with the destination's own
// mutex and puts "[" + local time "%Y-%m-%d %X" + "] " before the line, which
// already ends with its line feed.
class QvLogger {
 public:
  QvLogger() = default;
  QvLogger(const QvLogger&) = delete;
  QvLogger& operator=(const QvLogger&) = delete;
  virtual ~QvLogger() = default;

  // Returns what write_log_impl returns (0 on success); callers ignore it.
  int write_log(const std::string& line);

 protected:
  virtual int write_log_impl(const std::string& line) = 0;

 private:
  std::mutex mutex_;
  bool print_time = true;
};

// Writes to std::cout as it is, without flushing.
class StdoutLogger : public QvLogger {
 protected:
  int write_log_impl(const std::string& line) override;
};

// Writes to std::cerr.
class StderrLogger : public QvLogger {
 protected:
  int write_log_impl(const std::string& line) override;
};

// Appends to a log file, opened and closed again for every line; its
// directory is never created (write_log returns 1 when the file cannot be
// opened).  Before a line is appended to a file larger than max_size_ bytes
// the file is moved aside to its name + ".Y-M-DHh-m-s" (local time, numbers
// without leading zeros) and the oldest rotated copies beyond max_rotate_ are
// deleted.  A rotated name that is taken already gets a counter ".1", ".2", ...
// so no earlier copy is overwritten.  When the move fails the line still goes
// to the current file and the next line tries again.
//
// Only the run's user reads or writes the log: the file is opened without
// following a link, made 0600, and written only when it is a regular file
// with one name that the run's user owns (else the line is lost, as when it
// can't be opened); a wider mode found on it or on a rotated copy is
// narrowed to 0600, and a folder of the run's user's that others may write
// is narrowed to 0755 (both at the first line a destination writes).  What
// another user left at the log's name in a folder of the run's user's
// (sticky or narrowed) is removed with a Warning naming it and its owner;
// a log that can't be written says so once per process, naming the file and
// what stands there with its owner.  Both go to standard error, never to
// standard output, which the parent process reads.
class FileLogger : public QvLogger {
 public:
  explicit FileLogger(std::string path) : file_path(std::move(path)) {}

  static void set_max_size(unsigned long mebibytes);
  static void set_max_rotate(unsigned long count);
  static unsigned long max_size() { return max_size_; }
  static unsigned long max_rotate() { return max_rotate_; }

  const std::string file_path;

 protected:
  int write_log_impl(const std::string& line) override;

 private:
  bool is_file_max_size_reached() const;
  int log_rotate();
  // The regular files of `directory` (not of its subdirectories) whose whole
  // name matches `pattern`, by last write time.
  static std::multimap<std::time_t, boost::filesystem::path> get_files_by_mask(
      const boost::filesystem::path& directory, const std::string& pattern);
  // Deletes the oldest rotated copies of the log file beyond max_rotate_.
  void remove_old_rotations() const;
  int change_file_access_mod() { return 0; }
  // Narrows the log's folder and its rotated copies, once.
  void keep_own_files();
  // Removes what another user left at the log's name (see above).
  void clear_foreign_entry() const;
  // Says once that the log can't be written, `error` the failed call's.
  void say_log_lost(int error) const;

  bool kept_ = false;

  static unsigned long max_size_;
  static unsigned long max_rotate_;
};

std::unique_ptr<QvLogger> Stdout();
std::unique_ptr<QvLogger> Stderr();
std::unique_ptr<QvLogger> File(const std::string& path);

// The pattern (Perl syntax, whole name) of the rotated copies of a log file
// whose file name is `file_name`: the name taken literally, then
// ".Y-M-DHh-m-s" and an optional counter ".N".
std::string rotated_file_pattern(const std::string& file_name);

}  // namespace QvDestination
