// The mount table of this process and the directories made for a mount.
#include "module/module_mount_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace quarvel::module {

namespace {

// The kernel's per-process table, so the mounts listed are the ones this process's mount namespace
// sees.
constexpr char kMountInfo[] = "/proc/self/mountinfo";

// Only plain decimal digits are accepted, so a sign, a blank or an empty text is refused before
// strtol runs; strtol then sets errno to ERANGE for a value too large for a long, and the call
// fails.
bool to_long(const std::string& text, long& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

// "major:minor" of a mountinfo line.
bool to_device(const std::string& text, unsigned& major, unsigned& minor) {
  // For "8:1" this gives major 8 and minor 1; a missing colon, a non-numeric half or a half above
  // 32 bits is refused, since each half is stored in an unsigned.
  const std::size_t colon = text.find(':');
  long ma = 0;
  long mi = 0;
  if (colon == std::string::npos || !to_long(text.substr(0, colon), ma) ||
      !to_long(text.substr(colon + 1), mi) || ma > 0xFFFFFFFFL ||
      mi > 0xFFFFFFFFL)
    return false;
  major = static_cast<unsigned>(ma);
  minor = static_cast<unsigned>(mi);
  return true;
}

}  // namespace

std::string decoded_mount_field(const std::string& field) {
  const auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // The check that i + 3 is inside the field makes sure three digits follow; a backslash without
    // three octal digits after it is copied unchanged. For example, "\040" gives octal 040, a
    // blank, and i then skips the three digits.
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
        is_octal(field[i + 2]) && is_octal(field[i + 3])) {
      out +=
          static_cast<char>(((field[i + 1] - '0') << 6) |
                            ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

bool read_mount_table(std::vector<mount_entry>& entries, std::string& error) {
  std::ifstream in(kMountInfo);
  if (!in) {
    error =
        std::string("can't open ") + kMountInfo + ": " + std::strerror(errno);
    return false;
  }
  // Cleared only after the file opened, so a failed open leaves the caller's entries as they were.
  entries.clear();
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options ...
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    // Lines with fewer than five fields, or with a non-numeric id, parent or device, are skipped
    // rather than failing the whole read.
    if (!(fields >> id >> parent >> device >> root >> mount_point)) continue;
    mount_entry entry;
    if (!to_long(id, entry.id) || !to_long(parent, entry.parent_id) ||
        !to_device(device, entry.major, entry.minor))
      continue;
    entry.root = decoded_mount_field(root);
    entry.mount_point = decoded_mount_field(mount_point);
    entries.push_back(std::move(entry));
  }
  return true;
}

const mount_entry* visible_mount(const std::vector<mount_entry>& entries,
                                 const std::string& dir) {
  const mount_entry* found = nullptr;
  // The loop runs to the end instead of stopping at the first match, so the match nearest the end
  // of the table wins.
  for (const mount_entry& entry : entries)
    if (entry.mount_point == dir) found = &entry;
  return found;
}

bool absolute_path(const std::string& path, std::string& out,
                   std::string& error) {
  if (!path.empty() && path[0] == '/') {
    out = path;
    return true;
  }
  const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0),
                                                        &std::free);
  if (!cwd) {
    error = std::string("no working directory: ") + std::strerror(errno);
    return false;
  }
  // For example, "a/b" with the working directory "/home/x" gives "/home/x/a/b"; ".." parts are
  // kept as written.
  out = std::string(cwd.get()) + "/" + path;
  return true;
}

bool make_directories(const std::string& dir, bool parents,
                      std::vector<made_directory>& made, bool& existed,
                      std::string& error) {
  existed = false;
  // Each directory on the way, as the path writes it; "a//b" and a
  // trailing "/" name the same directories as "a/b".
  std::vector<std::string> steps;
  std::string prefix;
  std::size_t start = 0;
  // "/a//b/" gives the steps "/a" and "/a/b": empty parts are skipped. Each step starts with "/",
  // so `dir` must already be absolute.
  while (start <= dir.size()) {
    std::size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    const std::string part = dir.substr(start, end - start);
    if (!part.empty()) {
      prefix += "/" + part;
      steps.push_back(prefix);
    }
    start = end + 1;
  }
  if (steps.empty()) {
    error = "no directory to make";
    return false;
  }
  // Without `parents` only the last step is tried, so a missing parent makes mkdir fail.
  const std::size_t first = parents ? 0 : steps.size() - 1;
  for (std::size_t i = first; i < steps.size(); ++i) {
    const std::string& step = steps[i];
    if (::mkdir(step.c_str(), 0777) == 0) {
      struct stat st {};
      if (::lstat(step.c_str(), &st) != 0) {
        error = step + ": " + std::strerror(errno);
        return false;
      }
      // Device and inode are taken right after mkdir, so remove_made_directories can tell later
      // whether the path still names this directory.
      made.push_back({step, st.st_dev, st.st_ino});
      continue;
    }
    const int mkdir_error = errno;
    struct stat st {};
    // stat follows links, so a link to a directory counts as an existing step; a file that is not
    // a directory is reported as ENOTDIR rather than EEXIST.
    if (mkdir_error != EEXIST || ::stat(step.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
      error = step + ": " +
              std::strerror(mkdir_error == EEXIST ? ENOTDIR : mkdir_error);
      return false;
    }
    // Only the last step decides `existed`; parents that were already there do not.
    if (i + 1 == steps.size()) existed = true;
  }
  return true;
}

bool remove_made_directories(std::vector<made_directory>& made) {
  std::vector<made_directory> stayed;
  // Walking from the end removes inner directories before their parents, because rmdir only
  // removes empty ones.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    struct stat st {};
    const bool same = ::lstat(it->path.c_str(), &st) == 0 &&
                      S_ISDIR(st.st_mode) && st.st_dev == it->device &&
                      st.st_ino == it->inode;
    // Gone already, or no longer the directory made: nothing of ours there.
    if (!same) continue;
    if (::rmdir(it->path.c_str()) != 0) stayed.push_back(*it);
  }
  // `stayed` was filled innermost first; assigning it in reverse restores the outermost-first
  // order that make_directories gives.
  made.assign(stayed.rbegin(), stayed.rend());
  return made.empty();
}

}  // namespace quarvel::module
