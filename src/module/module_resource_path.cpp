// Normal form, absolute form and identity of resource and work paths.
#include "module/module_resource_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/qv_logger.h"
#include "common/qv_quoting.h"
#include "common/qv_trust.h"
#include "module/module_remote_run.h"
#include "module/qv_module_options.h"

namespace fs = boost::filesystem;

namespace quarvel::module {

// Splits on '/' and drops empty and "." components, but keeps ".." as it stands, so nothing is
// resolved. A leading '/' is kept and a trailing one goes. For example, "/a//./b/" gives "/a/b",
// "/./" gives "/", and an empty path comes back empty.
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
    // The separator is added only when `out` doesn't already end in '/', so the root "/" never
    // becomes "//".
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  // Nothing but "." components: the working directory itself.
  if (out.empty()) return ".";
  return out;
}

// An empty or already absolute path comes back unchanged and is not normalized. A relative one is
// joined to the working directory and then normalized, with ".." still kept.
std::string absolute_path(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  return normal_resource_path(fs::current_path().string() + "/" + path);
}

namespace {

// Device and inode as stat() reports them; because stat() follows links, a link and its target
// share one Identity.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
};

// On failure it returns false and leaves `id` as it was.
bool identity_of(const std::string& path, Identity& id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  return true;
}

// The components of `start` below the first directory on its way up to "/"
// that is `target` ("." when `start` is `target` itself); empty when none is.
std::string inside_from(const fs::path& start, const Identity& target) {
  // The walk is textual, through parent_path(). For start "/a/b/c" with target /a, it checks
  // /a/b/c (below "c"), then /a/b (below "b/c"), then matches /a and returns "b/c".
  std::string below;
  for (fs::path p = start; !p.empty(); p = p.parent_path()) {
    Identity id;
    if (identity_of(p.string(), id) && id.dev == target.dev &&
        id.ino == target.ino)
      return below.empty() ? "." : below;
    // The root has no parent to go on to, so the walk stops here whether or not it matched.
    if (p == p.root_path()) break;
    const std::string name = p.filename().string();
    below = below.empty() ? name : name + "/" + below;
  }
  return {};
}

bool walks_up_to(const fs::path& start, const Identity& target) {
  return !inside_from(start, target).empty();
}

}  // namespace

// Both paths must stat; a file that can't be seen is never the same as anything.
bool same_file(const std::string& a, const std::string& b) {
  Identity ia, ib;
  return identity_of(a, ia) && identity_of(b, ib) && ia.dev == ib.dev &&
         ia.ino == ib.ino;
}

// An empty or unstatable directory holds nothing.
bool is_or_holds(const std::string& directory, const std::string& path) {
  Identity target;
  if (directory.empty() || !identity_of(directory, target)) return false;
  return is_or_holds(target.dev, target.ino, path);
}

bool is_or_holds(dev_t dev, ino_t ino, const std::string& path) {
  const Identity target{dev, ino};
  if (path.empty()) return false;
  // The path is checked first as spelled, which catches a link placed inside the directory. Then
  // it is checked with links and ".." resolved, which catches a path elsewhere that leads in.
  // Either match is enough.
  const fs::path spelled(normal_resource_path(absolute_path(path)));
  if (walks_up_to(spelled, target)) return true;
  boost::system::error_code error;
  const fs::path real = fs::weakly_canonical(spelled, error);
  return !error && walks_up_to(real, target);
}

std::string spelled_through(const std::string& resource,
                            const std::string& path) {
  Identity target;
  if (resource.empty() || path.empty() || !identity_of(resource, target))
    return {};
  const fs::path spelled(normal_resource_path(absolute_path(path)));
  std::string below;
  // With "/../" in the spelling, the components below would carry "..", so only the resolved form
  // is used. For example, with /l a link to resource /r, the path "/l/x" matches at /l and gives
  // "/r/x".
  if (spelled.string().find("/../") == std::string::npos)
    below = inside_from(spelled, target);
  if (below.empty()) {
    boost::system::error_code error;
    const fs::path real = fs::weakly_canonical(spelled, error);
    if (!error) below = inside_from(real, target);
  }
  if (below.empty()) return {};
  return normal_resource_path(resource + "/" + below);
}

std::string lock_key(const std::string& resource) {
  const std::string normal = normal_resource_path(resource);
  if (normal.empty()) return normal;
  boost::system::error_code error;
  const fs::path real = fs::weakly_canonical(fs::path(normal), error);
  // When resolving fails, the key falls back to the normalized spelling, so a path that can't be
  // resolved still gets a key.
  if (error || real.empty()) return normal;
  return normal_resource_path(real.string());
}

namespace {

// Every directory above `path` (not `path` itself), up to its root.
std::vector<std::string> directories_above(const std::string& path) {
  // For "/a/b/c" this gives "/a/b", "/a" and "/"; for the relative "a/b" it gives only "a".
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
  // One form, or two when resolving links changes it; the spelled form is always first.
  std::vector<std::string> forms = {normal_resource_path(path)};
  const std::string real = lock_key(path);
  if (real != forms.front()) forms.push_back(real);
  return forms;
}

}  // namespace

// A restriction line is kept when it is a resource, a directory above one, or lies under one,
// matched by spelling or by device and inode. Lines are kept as written and in their order; empty
// lines are dropped.
std::vector<std::string> restrictions_touching(
    const std::vector<std::string>& restrictions,
    const std::vector<std::string>& resources) {
  // The resources and the directories above them, by spelling and by
  // identity: sets, so a list of thousands is met line by line.
  std::set<std::string> named, above;
  std::set<std::pair<dev_t, ino_t>> named_ids, above_ids;
  for (const std::string& resource : resources) {
    Identity id;
    // A resource that can't be stat'ed adds only its spellings.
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
    // The line itself is matched by identity against the resources and the directories above them.
    if (identity_of(line, id))
      touches = named_ids.count({id.dev, id.ino}) > 0 ||
                above_ids.count({id.dev, id.ino}) > 0;
    for (const std::string& form : spellings(line)) {
      if (touches) break;
      touches = named.count(form) > 0 || above.count(form) > 0;
      // Directories above the line are matched only against the resources, which catches a line
      // that lies inside a resource.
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

// A device with major 8 and minor 1 and inode 42 gives "identity 8:1 inode 42"; the result is
// empty when the path is empty or can't be stat'ed.
std::string identity_key(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return "identity " + std::to_string(major(st.st_dev)) + ":" +
         std::to_string(minor(st.st_dev)) + " inode " +
         std::to_string(st.st_ino);
}

namespace {

// A text shorter than `head` never matches, since compare then sees the whole text.
bool starts_with(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

}  // namespace

namespace {

// A probe file is a run's own only in a remote run, and only when a run of
// this host that no longer runs made it.
bool own_probe_mark(const std::string& name, bool remote_run) {
  return remote_run && remote_run::is_stale_probe_mark(name);
}

}  // namespace

quarvel::KnownEntry state_folder_files(const std::string& stem,
                                       bool remote_run) {
  const std::string prefix = stem + ".";
  return [prefix, remote_run](const std::string& relative,
                              quarvel::EntryKind kind) {
    const std::string::size_type slash = relative.find('/');
    // compare(0, slash, "leveldb") is zero only when the first component is exactly "leveldb", and
    // only files one level inside it are known.
    if (slash != std::string::npos)
      return relative.compare(0, slash, "leveldb") == 0 &&
             relative.find('/', slash + 1) == std::string::npos &&
             kind == quarvel::EntryKind::kFile;
    if (relative == "leveldb") return kind == quarvel::EntryKind::kDirectory;
    if (kind != quarvel::EntryKind::kFile) return false;
    if (own_probe_mark(relative, remote_run)) return true;
    // The check on prefix size needs a non-empty stem, so an empty stem doesn't accept every name
    // starting with ".". With stem "run", "run.log" is known but "run." is not.
    return prefix.size() > 1 && starts_with(relative, prefix) &&
           relative.size() > prefix.size();
  };
}

quarvel::KnownEntry work_directory_files(bool remote_run) {
  return [remote_run](const std::string& relative, quarvel::EntryKind kind) {
    // Only the file "qvfd.list" and, in a remote run, stale probe marks count as known.
    return kind == quarvel::EntryKind::kFile &&
           (relative == "qvfd.list" || own_probe_mark(relative, remote_run));
  };
}

bool folder_is_the_modules(const quarvel::HeldFolder& folder,
                           const std::string& open_error,
                           const std::string& what,
                           const std::vector<std::string>& resources,
                           const quarvel::KnownEntry& known,
                           const std::string& prefix) {
  // Reasons are tried in order and the first one found stands: the open error, then a resource
  // lying in the folder, then ownership, then the folder's contents. The last three are checked
  // only when the folder is held.
  std::string why = open_error;
  try {
    if (why.empty() && folder.ok()) {
      for (const std::string& resource : resources) {
        if (!is_or_holds(folder.dev(), folder.ino(), resource)) continue;
        why = "is or holds the resource " + quarvel::as_quoted(resource);
        break;
      }
      // Another user could otherwise change it while the run fills it:
      // swap the list the archiver reads, or plant a link where the
      // archiver writes.
      struct stat st {};
      if (why.empty() && ::fstat(folder.fd(), &st) == 0)
        why = quarvel::trust::may_adopt(st).why;
      if (why.empty())
        why = quarvel::tree_refusal(folder, quarvel::TreeOwner::kKnownFilesOnly,
                                    known);
    }
  } catch (const std::exception& e) {
    // A check that throws is reported as a reason rather than passed on, so the caller always gets
    // a boolean back.
    why = std::string("can't be checked (") + e.what() + ")";
  }
  if (why.empty()) return true;
  QvLogStream(QvLogLvl::Error)
      << prefix << "the " << what << " " << quarvel::as_quoted(folder.path())
      << " " << why << "; nothing was removed" << std::endl;
  return false;
}

std::string clear_own_file(int folder, const std::string& name) {
  struct stat st {};
  // Not following links, so the checks below see the entry itself. An entry already missing counts
  // as cleared.
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT
               ? std::string()
               : std::string("can't be seen (") + std::strerror(errno) + ")";
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_nlink != 1) return "has another hard link";
  // A file owned by another user is never unlinked here; the result is may_adopt's reason.
  if (st.st_uid != ::geteuid()) return quarvel::trust::may_adopt(st).why;
  // An entry that vanished between the check and the unlink counts as removed.
  if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
    return std::string("can't be removed (") + std::strerror(errno) + ")";
  return {};
}

std::string unsafe_folder_advice(const std::string& walk_error) {
  // rfind(…, 0) == 0 is a prefix test; any other error gets no advice.
  return walk_error.rfind("can't be reached safely", 0) == 0 ? kSafeFolderAdvice
                                                             : "";
}

bool folder_is_where_it_was(const quarvel::HeldFolder& folder,
                            const std::string& what,
                            const std::string& prefix) {
  // A folder that isn't held can't be checked for a move and passes.
  if (!folder.ok()) return true;
  const std::string moved = folder.moved();
  if (moved.empty()) return true;
  QvLogStream(QvLogLvl::Error)
      << prefix << "the " << what << " " << quarvel::as_quoted(folder.path())
      << " is no longer the folder the run checked: " << moved
      << "; nothing was removed and nothing was packed" << std::endl;
  return false;
}

}  // namespace quarvel::module

// Each entry is rewritten in place. For example, "./a//b" with working directory "/w" becomes
// "/w/a/b", and absolute entries are normalized too.
void ResourceList::make_absolute() {
  for (std::string& resource : resources_)
    resource = quarvel::module::normal_resource_path(
        quarvel::module::absolute_path(resource));
}
