// Normal form, absolute form and identity of resource and work paths.
#include "module/module_resource_path.h"

#include <sys/stat.h>

#include <vector>

#include <boost/filesystem.hpp>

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

}  // namespace quarvel::module

void ResourceList::make_absolute() {
  for (std::string& resource : resources_)
    resource = quarvel::module::normal_resource_path(
        quarvel::module::absolute_path(resource));
}
