// Scratch directories and whole-file reads and writes for the tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>

namespace qv_test {

// A fresh directory below `parent`, named from `pattern` (a unique part is
// added), removed with its contents at the end of the scope.
class TempDir {
 public:
  explicit TempDir(const std::string& parent = "/tmp",
                   const std::string& pattern = "qv-backup-%%%%-%%%%") {
    path_ = (boost::filesystem::path(parent) /
             boost::filesystem::unique_path(pattern))
                .string();
    boost::filesystem::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    boost::system::error_code ec;
    boost::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// True when something exists at `path` (a dangling link does not count).
inline bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The names of the entries of the folder `dir` (without "." and "..").
inline std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file holding a secret, as a host keeps one: readable by its owner alone.
inline void write_private_file(const std::string& path,
                               const std::string& content) {
  write_file(path, content);
  if (::chmod(path.c_str(), 0600) != 0)
    throw std::runtime_error("cannot chmod " + path);
}

}  // namespace qv_test
