// Log destinations: the console streams and the log file.
#include "common/qv_log_destination.h"

#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include <boost/filesystem.hpp>

#include "common/qv_version.h"

std::ostream& qv_unicout() { return std::cout; }
std::ostream& qv_unicerr() { return std::cerr; }

namespace QvDestination {

int QvLogger::write_log(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream out;
  if (print_time_) {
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

int FileLogger::log_rotate() { return 0; }

std::multimap<std::time_t, boost::filesystem::path>
FileLogger::get_files_by_mask(const boost::filesystem::path&,
                              const std::string&) {
  return {};
}

int FileLogger::write_log_impl(const std::string& line) {
  std::ofstream file(file_path, std::ios::app | std::ios::binary);
  if (!file) return 1;
  file << line;
  return 0;
}

std::unique_ptr<QvLogger> Stdout() { return std::make_unique<StdoutLogger>(); }
std::unique_ptr<QvLogger> Stderr() { return std::make_unique<StderrLogger>(); }
std::unique_ptr<QvLogger> File(const std::string& path) {
  return std::make_unique<FileLogger>(path);
}

}  // namespace QvDestination
