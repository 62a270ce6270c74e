// Normal form, absolute form and identity of resource and work paths.
#include "module/module_resource_path.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <set>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/qv_logger.h"
#include "common/qv_quoting.h"
#include "module/qv_module_options.h"

namespace fs = boost::filesystem;

namespace quarvel::module {

std::string normal_resource_path(const std::string& path) {
  if (path.empty()) return path;
  std::string out;
  if (path.front() == '/') out = "/";
  std::string::size_type pos = 0;
  while (pos < path.size()) {
    std::string::size_type end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  // Nothing but "." components: the working directory itself.
  if (out.empty()) return ".";
  return out;
}

std::string absolute_path(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  return normal_resource_path(fs::current_path().string() + "/" + path);
}

namespace {

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
};

bool identity_of(const std::string& path, Identity& id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  return true;
}

bool walks_up_to(const fs::path& start, const Identity& target) {
  for (fs::path p = start; !p.empty(); p = p.parent_path()) {
    Identity id;
    if (identity_of(p.string(), id) && id.dev == target.dev &&
        id.ino == target.ino)
      return true;
    if (p == p.root_path()) break;
  }
  return false;
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
  Identity ia, ib;
  return identity_of(a, ia) && identity_of(b, ib) && ia.dev == ib.dev &&
         ia.ino == ib.ino;
}

bool is_or_holds(const std::string& directory, const std::string& path) {
  Identity target;
  if (directory.empty() || path.empty() || !identity_of(directory, target))
    return false;
  const fs::path spelled(normal_resource_path(absolute_path(path)));
  if (walks_up_to(spelled, target)) return true;
  boost::system::error_code error;
  const fs::path real = fs::weakly_canonical(spelled, error);
  return !error && walks_up_to(real, target);
}

std::string lock_key(const std::string& resource) {
  const std::string normal = normal_resource_path(resource);
  if (normal.empty()) return normal;
  boost::system::error_code error;
  const fs::path real = fs::weakly_canonical(fs::path(normal), error);
  if (error || real.empty()) return normal;
  return normal_resource_path(real.string());
}

namespace {

// Every directory above `path` (not `path` itself), up to its root.
std::vector<std::string> directories_above(const std::string& path) {
  std::vector<std::string> above;
  for (fs::path p = fs::path(path).parent_path(); !p.empty();
       p = p.parent_path()) {
    above.push_back(p.string());
    if (p == p.root_path()) break;
  }
  return above;
}

// A path as spelled and as it really is (links resolved).
std::vector<std::string> spellings(const std::string& path) {
  std::vector<std::string> forms = {normal_resource_path(path)};
  const std::string real = lock_key(path);
  if (real != forms.front()) forms.push_back(real);
  return forms;
}

}  // namespace

std::vector<std::string> restrictions_touching(
    const std::vector<std::string>& restrictions,
    const std::vector<std::string>& resources) {
  // The resources and the directories above them, by spelling and by
  // identity: sets, so a list of thousands is met line by line.
  std::set<std::string> named, above;
  std::set<std::pair<dev_t, ino_t>> named_ids, above_ids;
  for (const std::string& resource : resources) {
    Identity id;
    if (identity_of(resource, id)) named_ids.emplace(id.dev, id.ino);
    for (const std::string& form : spellings(resource)) {
      named.insert(form);
      for (const std::string& dir : directories_above(form)) {
        above.insert(dir);
        if (identity_of(dir, id)) above_ids.emplace(id.dev, id.ino);
      }
    }
  }
  std::vector<std::string> kept;
  for (const std::string& line : restrictions) {
    if (line.empty()) continue;
    bool touches = false;
    Identity id;
    if (identity_of(line, id))
      touches = named_ids.count({id.dev, id.ino}) > 0 ||
                above_ids.count({id.dev, id.ino}) > 0;
    for (const std::string& form : spellings(line)) {
      if (touches) break;
      touches = named.count(form) > 0 || above.count(form) > 0;
      for (const std::string& dir : directories_above(form)) {
        if (touches) break;
        touches = named.count(dir) > 0 ||
                  (identity_of(dir, id) && named_ids.count({id.dev, id.ino}));
      }
    }
    if (touches) kept.push_back(line);
  }
  return kept;
}

std::string identity_key(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return "identity " + std::to_string(major(st.st_dev)) + ":" +
         std::to_string(minor(st.st_dev)) + " inode " +
         std::to_string(st.st_ino);
}

namespace {

bool starts_with(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

}  // namespace

quarvel::KnownEntry state_folder_files(const std::string& folder) {
  const fs::path top(folder);
  std::vector<std::string> prefixes = {top.stem().string() + "."};
  boost::system::error_code error;
  for (fs::directory_iterator it(top, error), end; !error && it != end;
       it.increment(error)) {
    const fs::path& entry = it->path();
    if (entry.extension() == ".meta" &&
        fs::is_regular_file(fs::symlink_status(entry, error)))
      prefixes.push_back(entry.stem().string() + ".");
  }
  return [prefixes](const std::string& relative, quarvel::EntryKind kind) {
    const std::string::size_type slash = relative.find('/');
    if (slash != std::string::npos)
      return relative.compare(0, slash, "leveldb") == 0 &&
             relative.find('/', slash + 1) == std::string::npos &&
             kind == quarvel::EntryKind::kFile;
    if (relative == "leveldb") return kind == quarvel::EntryKind::kDirectory;
    if (kind != quarvel::EntryKind::kFile) return false;
    for (const std::string& prefix : prefixes)
      if (starts_with(relative, prefix) && relative.size() > prefix.size())
        return true;
    return false;
  };
}

quarvel::KnownEntry work_directory_files() {
  return [](const std::string& relative, quarvel::EntryKind kind) {
    return relative == "qvfd.list" && kind == quarvel::EntryKind::kFile;
  };
}

bool folder_is_the_modules(const std::string& folder, const std::string& what,
                           const std::vector<std::string>& resources,
                           const quarvel::KnownEntry& known,
                           const std::string& prefix) {
  std::string why;
  try {
    for (const std::string& resource : resources) {
      if (!is_or_holds(folder, resource)) continue;
      why = "is or holds the resource " + quarvel::as_quoted(resource);
      break;
    }
    if (why.empty())
      why = quarvel::tree_refusal(folder, quarvel::TreeOwner::kKnownFilesOnly,
                                  known);
  } catch (const std::exception& e) {
    why = std::string("can't be checked (") + e.what() + ")";
  }
  if (why.empty()) return true;
  QvLogStream(QvLogLvl::Error)
      << prefix << "the " << what << " " << quarvel::as_quoted(folder) << " "
      << why << "; nothing was removed" << std::endl;
  return false;
}

}  // namespace quarvel::module

void ResourceList::make_absolute() {
  for (std::string& resource : resources_)
    resource = quarvel::module::normal_resource_path(
        quarvel::module::absolute_path(resource));
}
