// Log destinations: the console streams and the log file.
#include "common/qv_log_destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <set>
#include <sstream>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>

#include "common/qv_fd.h"
#include "common/qv_foreign_entry.h"
#include "common/qv_own_modes.h"
#include "common/qv_size_literals.h"

std::ostream& qv_unicout() { return std::cout; }
std::ostream& qv_unicerr() { return std::cerr; }

namespace QvDestination {

int QvLogger::write_log(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream out;
  if (print_time) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    out << "[" << std::put_time(&local, "%Y-%m-%d %X") << "] ";
  }
  out << line;
  return write_log_impl(out.str());
}

int StdoutLogger::write_log_impl(const std::string& line) {
  qv_unicout() << line;
  return 0;
}

int StderrLogger::write_log_impl(const std::string& line) {
  qv_unicerr() << line;
  return 0;
}

unsigned long FileLogger::max_size_ = 1_MB;
unsigned long FileLogger::max_rotate_ = 10;

void FileLogger::set_max_size(unsigned long mebibytes) {
  max_size_ = mebibytes * 1_MB;
}

void FileLogger::set_max_rotate(unsigned long count) { max_rotate_ = count; }

bool FileLogger::is_file_max_size_reached() const {
  boost::system::error_code ec;
  auto size = boost::filesystem::file_size(file_path, ec);
  return ec || size > max_size_;
}

namespace {

// Renames without replacing an existing file: -1 with errno EEXIST when `to`
// is taken.
int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a hard link fails on a taken name too.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  return ::unlink(from.c_str());
}

constexpr mode_t kLogFileMode = 0600;
constexpr mode_t kLogFolderMode = 0755;

// The file at `path` as a log file of the run's, opened without following a
// link (and without blocking on a FIFO) with `flags`: a regular file with
// one name that the run's user owns, narrowed to 0600.  Not ok() otherwise.
quarvel::Fd open_own_log_file(const std::string& path, int flags) {
  quarvel::Fd fd(::open(
      path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLogFileMode));
  struct stat st {};
  if (fd.ok() &&
      (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
       st.st_nlink != 1 || !quarvel::keep_own(fd.get(), kLogFileMode).empty()))
    fd.reset();
  return fd;
}

// What stands at `st` that a log is never written through, in words with
// its owner ("a file of user 65534", "a symbolic link to \"/etc/x\" of user
// 0"); empty for a file of the run's user's with one name.
std::string foreign_log_entry(const struct stat& st, const std::string& path) {
  std::string what = quarvel::foreign_entry_kind(AT_FDCWD, path, st);
  if (what.empty() && !S_ISREG(st.st_mode))
    what = S_ISDIR(st.st_mode) ? "a folder" : "a special file";
  if (what.empty()) return "";
  return what + " of user " + std::to_string(st.st_uid);
}

// Each log file's loss is said once in a process, whichever of its
// destinations meets it first.
std::set<std::string>& logs_said_lost() {
  static std::set<std::string> said;
  return said;
}

// Standard error only: the parent process reads standard output.
void say_on_stderr(const std::string& text) {
  qv_unicerr() << text << std::endl;
}

std::string rotation_suffix(const std::tm& t) {
  std::ostringstream out;
  out << "." << t.tm_year + 1900 << "-" << t.tm_mon + 1 << "-" << t.tm_mday
      << "H" << t.tm_hour << "-" << t.tm_min << "-" << t.tm_sec;
  return out.str();
}

}  // namespace

std::string rotated_file_pattern(const std::string& file_name) {
  std::string pattern;
  for (char c : file_name) {
    // Every ASCII punctuation character is escaped so that the name matches
    // only itself; other bytes are never special.
    if (std::ispunct(static_cast<unsigned char>(c)) && c != '_')
      pattern += '\\';
    pattern += c;
  }
  return pattern +
         R"(\.[0-9]+\-[0-9]+\-[0-9]+H[0-9]+\-[0-9]+\-[0-9]+(\.[0-9]+)?)";
}

int FileLogger::log_rotate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string rotated = file_path + rotation_suffix(local);

  std::string target = rotated;
  for (unsigned counter = 1; rename_no_replace(file_path, target) != 0;
       ++counter) {
    if (errno != EEXIST) return errno;
    target = rotated + "." + std::to_string(counter);
  }
  remove_old_rotations();
  return 0;
}

void FileLogger::remove_old_rotations() const {
  const boost::filesystem::path log(file_path);
  std::multimap<std::time_t, boost::filesystem::path> files;
  try {
    files = get_files_by_mask(log.parent_path().empty()
                                  ? boost::filesystem::path(".")
                                  : log.parent_path(),
                              rotated_file_pattern(log.filename().string()));
  } catch (const std::exception&) {
    return;  // the log has rotated; the clean-up waits for the next rotation
  }
  if (files.size() <= max_rotate_) return;
  unsigned long kept = 0;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (kept < max_rotate_) {
      ++kept;
      continue;
    }
    boost::system::error_code ignored;
    boost::filesystem::remove(it->second, ignored);
  }
}

std::multimap<std::time_t, boost::filesystem::path>
FileLogger::get_files_by_mask(const boost::filesystem::path& directory,
                              const std::string& pattern) {
  namespace fs = boost::filesystem;
  std::multimap<std::time_t, fs::path> files;
  if (!fs::is_directory(directory)) return files;
  const boost::regex expression(pattern);
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    boost::system::error_code ec;
    if (!fs::is_regular_file(entry.path(), ec)) continue;
    if (!boost::regex_match(entry.path().filename().string(), expression))
      continue;
    const std::time_t written = fs::last_write_time(entry.path(), ec);
    if (ec) continue;
    files.emplace(written, entry.path());
  }
  return files;
}

void FileLogger::keep_own_files() {
  if (kept_) return;
  kept_ = true;
  const boost::filesystem::path log(file_path);
  const boost::filesystem::path folder = log.parent_path().empty()
                                             ? boost::filesystem::path(".")
                                             : log.parent_path();
  // A folder another user owns is theirs to keep: the log file's own checks
  // hold there.
  quarvel::keep_own_folder(folder.c_str(), kLogFolderMode);
  try {
    for (const auto& copy : get_files_by_mask(
             folder, rotated_file_pattern(log.filename().string())))
      open_own_log_file(copy.second.string(), O_RDONLY);
  } catch (const std::exception&) {
    // Not listed now: the copies are narrowed by a later run.
  }
}

// Another user's entry at the log's name (a file, a link, a FIFO) was put
// there while the folder was open to others, or is in a sticky one: in a
// folder of the run's user's it is removed, while it is still what was
// seen, with a Warning on standard error naming it; elsewhere it stays,
// and the log is not written (say_log_lost).
void FileLogger::clear_foreign_entry() const {
  struct stat st {};
  if (::lstat(file_path.c_str(), &st) != 0) return;
  const std::string what = foreign_log_entry(st, file_path);
  // The run's own link or second name is an admin's doing, and a folder
  // can't go from here (its removal would log): both stay, not written.
  if (what.empty() || S_ISDIR(st.st_mode) || st.st_uid == ::geteuid()) return;
  const boost::filesystem::path log(file_path);
  const std::string folder_path =
      log.parent_path().empty() ? "." : log.parent_path().string();
  const quarvel::Fd folder(::open(
      folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat in {};
  struct stat now {};
  const std::string name = log.filename().string();
  if (!folder.ok() || ::fstat(folder.get(), &in) != 0 ||
      in.st_uid != ::geteuid() ||
      ::fstatat(folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      now.st_dev != st.st_dev || now.st_ino != st.st_ino ||
      ::unlinkat(folder.get(), name.c_str(), 0) != 0)
    return;
  say_on_stderr("Warning: log file \"" + file_path + "\": " + what +
                " stood at its name; it was removed and the log file is "
                "made anew");
}

// A log that can't be written loses every record sent to it: that is said
// once, with what stands at its name and its owner, on standard error.
void FileLogger::say_log_lost(int error) const {
  if (!logs_said_lost().insert(file_path).second) return;
  struct stat st {};
  std::string cause;
  if (::lstat(file_path.c_str(), &st) == 0) {
    cause = foreign_log_entry(st, file_path);
    if (cause.empty())
      cause = std::string(std::strerror(error)) + " (owner uid " +
              std::to_string(st.st_uid) + ", mode " +
              quarvel::mode_text(st.st_mode & 07777) + ")";
    else
      cause += " stands at its name, which the log is never written through";
  } else {
    // Nothing stands there: the folder is what keeps the log out.
    const boost::filesystem::path folder =
        boost::filesystem::path(file_path).parent_path();
    const std::string shown = folder.empty() ? "." : folder.string();
    cause = std::strerror(error);
    if (::stat(shown.c_str(), &st) == 0)
      cause += " (in \"" + shown + "\", owner uid " +
               std::to_string(st.st_uid) + ", mode " +
               quarvel::mode_text(st.st_mode & 07777) + ")";
  }
  say_on_stderr("Warning: log file \"" + file_path + "\" can't be written: " +
                cause + "; its records are not kept there");
}

int FileLogger::write_log_impl(const std::string& line) {
  keep_own_files();
  clear_foreign_entry();
  boost::system::error_code ec;
  bool is_new = !boost::filesystem::exists(file_path, ec);
  int rotate_error = 0;
  if (!is_new && is_file_max_size_reached()) {
    // A failed rotation keeps the line in the current file; the next line
    // tries again since the file is still too large.
    rotate_error = log_rotate();
    is_new = rotate_error == 0;
  }
  quarvel::Fd file =
      open_own_log_file(file_path, O_WRONLY | O_APPEND | O_CREAT);
  if (!file.ok()) {
    say_log_lost(errno);
    return 1;
  }
  bool written = true;
  for (std::size_t at = 0; at < line.size();) {
    const ssize_t got = ::write(file.get(), line.data() + at, line.size() - at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      written = false;
      break;
    }
    at += static_cast<std::size_t>(got);
  }
  const int write_error = errno;
  written = file.close() && written;
  if (is_new) change_file_access_mod();
  if (!written) {
    say_log_lost(write_error);
    return 1;
  }
  return rotate_error;
}

std::unique_ptr<QvLogger> Stdout() { return std::make_unique<StdoutLogger>(); }
std::unique_ptr<QvLogger> Stderr() { return std::make_unique<StderrLogger>(); }
std::unique_ptr<QvLogger> File(const std::string& path) {
  return std::make_unique<FileLogger>(path);
}

}  // namespace QvDestination
