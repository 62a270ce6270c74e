// The BTRFS module's preparation of a resource for the archiver and its
// release afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include <boost/filesystem.hpp>

#include "btrfs/qv_module_btrfs.h"
#include "common/qv_logger.h"
#include "common/qv_paths.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "module/module_resource_path.h"

namespace fs = boost::filesystem;
using quarvel::as_quoted;

namespace {

constexpr char kPrepareSignature[] =
    "virtual bool QvModuleBTRFS::prepare_resource_before_backup(const bool&)";
constexpr char kListFileName[] = "qvfd.list";
// Only the run and the archiver it starts read the list.
constexpr mode_t kListFileMode = 0600;

// The name the archiver gives an entry: the last component of its path in
// its normal form.  The root directory has none; "." makes the archiver put
// its contents straight into the restore target, so the list file names "/"
// with the entry "   / : .".
std::string entry_name(const std::string& resource) {
  if (resource == "/") return ".";
  return fs::path(resource).filename().string();
}

// The list file in the work directory is replaced before each backup, so
// the work directory must be the module's own: not the resource and not
// above it (by identity, whatever path reaches it), no mount point, and
// holding nothing but the list file an earlier run of the module left there.
// A work directory inside the resource is fine: the backup command leaves it
// out.
bool work_directory_is_ours(const quarvel::HeldFolder& work,
                            const std::string& error,
                            const std::vector<std::string>& resources,
                            bool remote_run) {
  return quarvel::module::folder_is_the_modules(
      work, error, "work directory", resources,
      quarvel::module::work_directory_files(remote_run),
      std::string(kPrepareSignature) + ": ");
}

}  // namespace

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
    QvLogStream(QvLogLvl::Error) << "Resource list " << options_.resource
                                 << " names no resource" << std::endl;
    return false;
  }
  bool all = true;
  for (const std::string& r : resources) {
    if (fs::exists(r)) continue;
    QvLogStream(QvLogLvl::Error)
        << "Resource doesn't exist: " << r << std::endl;
    all = false;
  }
  return all;
}

// The archiver reads each resource by the path in the list file (it keeps
// that path, and its exclusions and the restriction list name paths below
// it), so no descriptor can stand in for it: the way to it must be one no
// other user could change, checked here, before the archiver starts.
bool QvModuleBTRFS::resources_reached_safely() {
  checked_resources.clear();
  for (const std::string& resource : resources_to_back_up()) {
    std::string error;
    bool made = false;
    const quarvel::HeldFolder held =
        quarvel::HeldFolder::open_walking(resource, false, 0, made, error);
    struct stat st {};
    if (held.ok()) {
      checked_resources.push_back({resource, held.dev(), held.ino()});
      continue;
    }
    // A resource that is no folder: every step was judged, its own too.
    if (error == "is not a directory" && ::stat(resource.c_str(), &st) == 0) {
      checked_resources.push_back({resource, st.st_dev, st.st_ino});
      continue;
    }
    if (held.missing()) error = "can't be reached (nothing is there)";
    QvLogStream(QvLogLvl::Error)
        << kPrepareSignature << ": the resource " << as_quoted(resource) << " "
        << error
        << "; give a path through folders that only root can change: mount "
           "the subvolume at such a path (under /mnt or /srv, say), or move "
           "it below a folder of root's that no other user may write"
        << std::endl;
    return false;
  }
  return true;
}

bool QvModuleBTRFS::resources_are_what_was_checked() const {
  bool same = true;
  for (const CheckedResource& r : checked_resources) {
    struct stat st {};
    if (::stat(r.path.c_str(), &st) == 0 && st.st_dev == r.dev &&
        st.st_ino == r.ino)
      continue;
    QvLogStream(QvLogLvl::Error)
        << "virtual bool QvModuleBTRFS::release_resource_after_backup()"
        << ": the resource " << as_quoted(r.path)
        << " is no longer what the run checked: "
        << quarvel::what_stands_at(r.path) << "; the backup is not used"
        << std::endl;
    same = false;
  }
  return same;
}

bool QvModuleBTRFS::prepare_resource_before_backup(const bool&) {
  options_.resource = quarvel::module::normal_resource_path(options_.resource);
  if (!resources_reached_safely()) return false;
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
    // D/N is checked where it is held (D as the caller named it, D/N never
    // through a link); the list file is written into that folder.
    const std::vector<std::string> resources = resources_to_back_up();
    if (!hold_operation_directory(std::string(kPrepareSignature) + ": ", false))
      return false;
    if (held_operation_directory.ok()) {
      std::string error;
      held_work_directory =
          quarvel::HeldFolder::open_in(held_operation_directory, name, error);
      if (!work_directory_is_ours(held_work_directory, error, resources,
                                  !options_.remote_backup_host.empty()))
        return false;
    }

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

  const std::string list_file = work + "/" + kListFileName;
  try {
    const std::string prefix = std::string(kPrepareSignature) + ": ";
    if (!hold_operation_directory(prefix)) return false;
    if (!held_work_directory.ok()) {
      std::string error;
      bool made = false;
      held_work_directory = quarvel::HeldFolder::make_in(
          held_operation_directory, name, made, error);
      if (!made && !work_directory_is_ours(
                       held_work_directory, error, resources_to_back_up(),
                       !options_.remote_backup_host.empty()))
        return false;
      if (!held_work_directory.ok()) {
        QvLogStream(QvLogLvl::Error)
            << prefix << "the work directory " << as_quoted(work) << " "
            << error << std::endl;
        return false;
      }
    }
    // The list is made anew by the run in the folder it holds (an earlier
    // run's list goes first) and written through that very file; the
    // archiver reads it through the held folder too.
    const std::string refusal = quarvel::module::clear_own_file(
        held_work_directory.fd(), kListFileName);
    quarvel::Fd list;
    if (refusal.empty())
      list.reset(::openat(held_work_directory.fd(), kListFileName,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          kListFileMode));
    if (!list.ok()) {
      QvLogStream(QvLogLvl::Error)
          << prefix << "the list file " << as_quoted(list_file) << " "
          << (!refusal.empty()
                  ? refusal
                  : std::string("can't be made (") + std::strerror(errno) + ")")
          << std::endl;
      return false;
    }
    options_.resource_list_file = list_file;
    resource_list_reach = held_work_directory.reach(kListFileName);
    return add_to_qvfd_list_file(quarvel::descriptor_path(list.get()), entries,
                                 false);
  } catch (const std::exception& e) {
    // The work directory holds at most the list file: the module's.
    ::unlinkat(held_work_directory.fd(), kListFileName, 0);
    QvLogStream(QvLogLvl::Error)
        << kPrepareSignature << ": " << e.what() << std::endl;
    return false;
  }
}

bool QvModuleBTRFS::release_resource_after_backup() {
  // The module reads the live subvolume: there is a snapshot to delete only
  // when one was taken.
  if (!snapshot_name.empty()) remove_snapshot(snapshot_name);
  // What the archiver read by path must be what was checked.
  return resources_are_what_was_checked();
}

bool QvModuleBTRFS::create_snapshot(std::string source, std::string snapshot) {
  static const char kSignature[] =
      "bool QvModuleBTRFS::create_snapshot(std::__cxx11::string, "
      "std::__cxx11::string)";
  try {
    const std::string command =
        std::string(quarvel::path::kBtrfs) + " subvolume snapshot -r '" +
        quarvel::escape_for_single_quotes(source) + "' '" +
        quarvel::escape_for_single_quotes(snapshot) + "'";
    std::string output;
    if (qv_utils_common::execute_command(command, output) == 0) {
      QvLogStream(QvLogLvl::Info) << "Snapshot " << snapshot
                                  << " was created as read only" << std::endl;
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
  const std::string command = std::string(quarvel::path::kBtrfs) +
                              " subvolume delete '" +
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
