// The BTRFS module's preparation of a resource for the archiver and its
// release afterwards.
#include <map>
#include <set>
#include <vector>

#include <boost/filesystem.hpp>

#include "btrfs/qv_module_btrfs.h"
#include "common/qv_logger.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "module/module_resource_lock.h"

namespace fs = boost::filesystem;
using quarvel::as_quoted;

namespace {

constexpr char kPrepareSignature[] =
    "virtual bool QvModuleBTRFS::prepare_resource_before_backup(const bool&)";
constexpr char kListFileName[] = "qvfd.list";

// The name the archiver gives an entry: the last component of its path.  The
// root directory has none; "." makes the archiver put its contents straight
// into the restore target.
std::string entry_name(const std::string& resource) {
  if (resource == "/") return ".";
  if (fs::is_directory(resource))
    return fs::path(resource + "/").parent_path().filename().string();
  return fs::path(resource).filename().string();
}

bool is_same_or_below(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The work directory is emptied before each backup: it must never be, hold
// or lie in what is backed up.
bool work_directory_is_safe(const std::string& work,
                            const std::vector<std::string>& resources) {
  const fs::path w = fs::weakly_canonical(fs::absolute(work));
  for (const std::string& resource : resources) {
    const fs::path r = fs::weakly_canonical(fs::absolute(resource));
    if (is_same_or_below(w, r) || is_same_or_below(r, w)) {
      QvLogStream(QvLogLvl::Error)
          << kPrepareSignature << ": the work directory " << as_quoted(work)
          << " is, holds or lies in the resource " << as_quoted(resource)
          << std::endl;
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> QvModuleBTRFS::resources_to_back_up() const {
  std::vector<std::string> resources;
  if (options_.operation == OP_BACKUP_LIST) {
    for (const std::string& r : options_.resource_list.resources())
      resources.push_back(quarvel::module::without_trailing_slash(r));
  } else {
    resources.push_back(options_.resource);
  }
  return resources;
}

bool QvModuleBTRFS::resource_exists() {
  if (options_.operation != OP_BACKUP_LIST) {
    if (fs::exists(options_.resource)) return true;
    QvLogStream(QvLogLvl::Error)
        << "Resource doesn't exist: " << options_.resource << std::endl;
    return false;
  }
  // A list backup backs up what the list names, so each of those must exist.
  const std::vector<std::string> resources = resources_to_back_up();
  if (resources.empty()) {
    QvLogStream(QvLogLvl::Error)
        << "Resource list " << options_.resource << " names no resource"
        << std::endl;
    return false;
  }
  bool all = true;
  for (const std::string& r : resources) {
    if (fs::exists(r)) continue;
    QvLogStream(QvLogLvl::Error) << "Resource doesn't exist: " << r << std::endl;
    all = false;
  }
  return all;
}

bool QvModuleBTRFS::prepare_resource_before_backup(const bool&) {
  options_.resource = quarvel::module::without_trailing_slash(options_.resource);
  const std::string& name = options_.archive_name;
  const std::string work = options_.tmp_operation_directory + "/" + name;
  std::map<std::string, std::string> entries;
  try {
    if (name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string::npos) {
      QvLogStream(QvLogLvl::Error)
          << kPrepareSignature << ": the archive name " << as_quoted(name)
          << " cannot name a work directory" << std::endl;
      return false;
    }
    const std::vector<std::string> resources = resources_to_back_up();
    if (!work_directory_is_safe(work, resources)) return false;

    std::set<std::string> names;
    for (const std::string& r : resources) {
      const std::string entry = entry_name(r);
      // Two entries of one name could not be told apart in the archive.
      if (!names.insert(entry).second) {
        QvLogStream(QvLogLvl::Error)
            << kPrepareSignature << ": two resources are named "
            << as_quoted(entry) << "; the second is " << as_quoted(r)
            << std::endl;
        return false;
      }
      entries[r] = entry;
    }
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error)
        << kPrepareSignature << ": " << e.what() << std::endl;
    return false;
  }

  try {
    if (fs::exists(work)) fs::remove_all(work);
    fs::create_directories(work);
    options_.resource_list_file = work + "/" + kListFileName;
    return add_to_qvfd_list_file(options_.resource_list_file, entries, false);
  } catch (const std::exception& e) {
    boost::system::error_code error;
    fs::remove_all(work, error);
    QvLogStream(QvLogLvl::Error)
        << kPrepareSignature << ": " << e.what()
        << ", error: " << error.to_string() << std::endl;
    return false;
  }
}

bool QvModuleBTRFS::release_resource_after_backup() {
  // The module reads the live subvolume: there is a snapshot to delete only
  // when one was taken.
  if (!snapshot_name.empty()) remove_snapshot(snapshot_name);
  return true;
}

bool QvModuleBTRFS::create_snapshot(std::string source, std::string snapshot) {
  static const char kSignature[] =
      "bool QvModuleBTRFS::create_snapshot(std::__cxx11::string, "
      "std::__cxx11::string)";
  try {
    const std::string command =
        "/bin/btrfs subvolume snapshot -r '" +
        quarvel::escape_for_single_quotes(source) + "' '" +
        quarvel::escape_for_single_quotes(snapshot) + "'";
    std::string output;
    if (qv_utils_common::execute_command(command, output) == 0) {
      QvLogStream(QvLogLvl::Info)
          << "Snapshot " << snapshot << " was created as read only" << std::endl;
      return true;
    }
    QvLogStream(QvLogLvl::Error)
        << kSignature << ": Unable to create snapshot " << snapshot
        << " for resource " << source << std::endl;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error) << kSignature << ": " << e.what() << std::endl;
  }
  return false;
}

bool QvModuleBTRFS::remove_snapshot(std::string snapshot) {
  const std::string command = "/bin/btrfs subvolume delete '" +
                              quarvel::escape_for_single_quotes(snapshot) + "'";
  std::string output;
  if (qv_utils_common::execute_command(command, output) == 0) {
    QvLogStream(QvLogLvl::Info)
        << "Snapshot " << snapshot << " was deleted" << std::endl;
    return true;
  }
  QvLogStream(QvLogLvl::Error)
      << "bool QvModuleBTRFS::remove_snapshot(std::__cxx11::string)"
      << ": Unable to delete snapshot " << snapshot << std::endl;
  return false;
}
