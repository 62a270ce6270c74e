// Operating-system snapshots of the block device under a resource: taking
// one (or one per device), mounting it read-only, unmounting and removing.
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include <boost/filesystem.hpp>

#include "common/qv_logger.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "module/module_os_snapshot.h"
#include "module/module_os_snapshot_json.h"
#include "module/qv_module_universal.h"

namespace fs = boost::filesystem;
using quarvel::module::OsSnapshot;
using quarvel::module::Snapshot;

namespace {

constexpr char kCreateSignature[] =
    "bool QvModuleUniversal::create_OS_snapshot(std::__cxx11::string&, bool, "
    "std::__cxx11::string&, std::__cxx11::string&)";
constexpr char kCreateMultipleSignature[] =
    "bool QvModuleUniversal::create_OS_snapshot_multiple(const string&, "
    "std::__cxx11::string&, bool, std::__cxx11::string&, "
    "std::__cxx11::string&)";
constexpr char kMountSignature[] =
    "bool QvModuleUniversal::mount_OS_snapshot(const string&, "
    "std::__cxx11::string&, const string&) const";
constexpr char kMountMultipleSignature[] =
    "bool QvModuleUniversal::mount_OS_snapshot_multiple(const string&, "
    "std::__cxx11::string&, const string&) const";
constexpr char kUmountSignature[] =
    "bool QvModuleUniversal::umount_OS_snapshot() const";
constexpr char kUmountMultipleSignature[] =
    "bool QvModuleUniversal::umount_OS_snapshot_multiple(const string&) const";

// The default mount directory: tmp_operation_directory + "/" + task_id.
// Without either part, or with a task id that is no plain name, there is
// none: the directory would be "/" or lie outside the temporary directory.
bool default_mount_dir(const char* signature, const QvModuleOptions& options,
                       std::string& dir) {
  const std::string& task = options.task_id;
  if (options.tmp_operation_directory.empty() || task.empty() || task == "." ||
      task == ".." || task.find('/') != std::string::npos) {
    QvLogStream(QvLogLvl::Error)
        << signature << ": no mount directory for the temporary directory "
        << quarvel::as_quoted(options.tmp_operation_directory)
        << " and the task id " << quarvel::as_quoted(task) << std::endl;
    return false;
  }
  dir = options.tmp_operation_directory + "/" + task;
  return true;
}

// A directory that is, or stands for, "/" is never mounted on, unmounted or
// removed.
bool is_root_directory(const char* signature, const std::string& dir) {
  boost::system::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::path(dir), ec);
  if (dir.empty() || (!ec && resolved == fs::path("/")) ||
      dir.find_first_not_of('/') == std::string::npos) {
    QvLogStream(QvLogLvl::Error)
        << signature << ": refused to use " << quarvel::as_quoted(dir)
        << " as a mount directory" << std::endl;
    return true;
  }
  return false;
}

// The mount options as words of the command line: "-o ro,norecovery" stays
// as it is, a word with anything unusual is quoted.
std::string quoted_words(const std::string& text) {
  std::istringstream words(text);
  std::string word;
  std::string out;
  while (words >> word) {
    if (!out.empty()) out += ' ';
    out += quarvel::shell_quoted(word);
  }
  return out;
}

std::string mount_command(const std::string& options, const std::string& device,
                          const std::string& dir) {
  return "mount " + quoted_words(options) + " " +
         quarvel::shell_quoted(device) + " " + quarvel::shell_quoted(dir);
}

// Removes the directories from `dir` up to, not beyond, `top` (the first
// one this call path created), each only while it is empty.
void remove_created_directories(fs::path dir, const fs::path& top) {
  boost::system::error_code ec;
  while (!dir.empty()) {
    if (!fs::remove(dir, ec) || ec) return;
    if (dir == top) return;
    dir = dir.parent_path();
  }
}

}  // namespace

bool QvModuleUniversal::take_OS_snapshot(
    const char* signature, const std::string& resource, std::string& device,
    bool mount, bool multiple, std::string& mount_dir, std::string& mountpoint,
    std::unique_ptr<Snapshot>& provider, std::string& origin) {
  if (!use_os_snapshot) {
    QvLogStream(QvLogLvl::Info) << "Snapshots are not used " << std::endl;
    return false;
  }
  defect = true;
  std::string resource_mountpoint = mountpoint;
  std::string block_device = device;
  if (block_device.empty()) {
    resource_mountpoint = get_mountpoint(resource);
    if (!resource_mountpoint.empty())
      block_device = get_block_device(resource_mountpoint, true);
  }
  QvLogStream(QvLogLvl::Info)
      << "Resource mountpoint: " << resource_mountpoint << std::endl;
  QvLogStream(QvLogLvl::Info)
      << "Resource is located at the block device: " << block_device
      << std::endl;

  block_device_info info;
  if (!get_block_device_info(block_device, info)) {
    QvLogStream(QvLogLvl::Error)
        << "Can't get block device info: " << block_device << std::endl;
    return false;
  }
  const std::uint64_t size = calculate_OS_snapshot_size(info.size);
  QvLogStream(QvLogLvl::Info)
      << "Block device " << block_device << ", name: " << info.name
      << ", size: " << info.size << " bytes" << std::endl;
  QvLogStream(QvLogLvl::Info)
      << "Expected OS snapshot size: " << size << " bytes" << std::endl;
  QvLogStream(QvLogLvl::Info)
      << "Try to use snapshot to make a backup: " << os_snapshot_type
      << std::endl;
  if (size == 0) {
    QvLogStream(QvLogLvl::Error)
        << signature << ": unable to create a snapshot with a size of zero"
        << std::endl;
    return false;
  }

  provider = quarvel::module::SnapshotFactory().createSnapshot(
      info.type, os_snapshot_type);
  if (!provider || !provider->check(block_device)) {
    provider.reset();
    return false;
  }
  if (!script_before_snapshot_.empty()) {
    QvLogStream(QvLogLvl::Info) << "Run script '" << script_before_snapshot_
                                << "' before snapshot creation" << std::endl;
    if (!run_script(script_before_snapshot_, "before")) return false;
  }

  std::string snapshot_device;
  if (!provider->create(block_device, info.name, resource_mountpoint,
                        options_.task_id, size, snapshot_device)) {
    if (multiple) mount_dir.clear();  // nothing was mounted
    // A snapshot that could not be taken away again stays with its provider.
    if (provider->made())
      origin = block_device;
    else
      provider.reset();
    if (!script_error_snapshot_.empty()) {
      QvLogStream(QvLogLvl::Info)
          << "Run script '" << script_error_snapshot_
          << "' after snapshot creation failed" << std::endl;
      run_script(script_error_snapshot_, "error");
    }
    return false;
  }
  origin = block_device;
  device = snapshot_device;

  if (mount) {
    std::string options = "-o ro,norecovery";
    if (info.fstype == "xfs") options += ",nouuid";
    const bool mounted =
        multiple
            ? mount_OS_snapshot_multiple(snapshot_device, mount_dir, options)
            : mount_OS_snapshot(snapshot_device, mount_dir, options);
    if (!mounted) {
      if (multiple) mount_dir.clear();  // nothing to unmount later
      return false;
    }
  }
  if (!script_after_snapshot_.empty()) {
    QvLogStream(QvLogLvl::Info) << "Run script '" << script_after_snapshot_
                                << "' after snapshot creation" << std::endl;
    if (!run_script(script_after_snapshot_, "after")) return false;
  }
  mountpoint = resource_mountpoint;
  return true;
}

bool QvModuleUniversal::create_OS_snapshot(std::string& device, bool mount,
                                           std::string& mount_dir,
                                           std::string& mountpoint) {
  // A snapshot still held would be lost from sight when its provider is
  // replaced.
  if (use_os_snapshot && os_snapshot && os_snapshot->made()) {
    QvLogStream(QvLogLvl::Error)
        << kCreateSignature << ": the snapshot of " << os_snapshot_device
        << " is still there; remove it first" << std::endl;
    return false;
  }
  std::string origin;
  const bool ok =
      take_OS_snapshot(kCreateSignature, options_.resource, device, mount,
                       false, mount_dir, mountpoint, os_snapshot, origin);
  if (os_snapshot) os_snapshot_device = origin;
  if (ok) defect = false;
  return ok;
}

bool QvModuleUniversal::create_OS_snapshot_multiple(const std::string& resource,
                                                    std::string& device,
                                                    bool mount,
                                                    std::string& mount_dir,
                                                    std::string& mountpoint) {
  std::unique_ptr<Snapshot> provider;
  std::string origin;
  std::string dir = mount_dir;
  const bool ok =
      take_OS_snapshot(kCreateMultipleSignature, resource, device, mount, true,
                       dir, mountpoint, provider, origin);
  // Whatever failed after the snapshot was made, the entry keeps it, so
  // remove_all_OS_snapshots() takes it away.
  if (provider && provider->made()) {
    OsSnapshot entry;
    entry.snapshot = std::move(provider);
    entry.mount_dir = mount ? dir : std::string();
    entry.block_device = origin;
    os_snapshots.push_back(std::move(entry));
  }
  if (mount && !dir.empty()) mount_dir = dir;
  if (ok) defect = false;
  return ok;
}

bool QvModuleUniversal::mount_OS_snapshot(const std::string& device,
                                          std::string& mount_dir,
                                          const std::string& options) const {
  std::string dir;
  if (!default_mount_dir(kMountSignature, options_, dir)) return false;
  mount_dir = dir;
  if (is_root_directory(kMountSignature, dir)) return false;
  boost::system::error_code ec;
  const bool created = fs::create_directory(dir, ec);
  if (ec) {
    QvLogStream(QvLogLvl::Error)
        << kMountSignature << ": Create directory failed: " << dir << ": "
        << ec.message() << std::endl;
    return false;
  }
  const std::string command = mount_command(options, device, dir);
  std::string output;
  if (qv_utils_common::execute_command(command, output) != 0) {
    quarvel::module::log_failed_command(kMountSignature, command, output);
    if (created) remove_created_directories(dir, dir);
    return false;
  }
  QvLogStream(QvLogLvl::Info)
      << "Mount: " << mount_dir << ", block device: " << device << std::endl;
  return true;
}

bool QvModuleUniversal::mount_OS_snapshot_multiple(
    const std::string& device, std::string& mount_dir,
    const std::string& options) const {
  if (mount_dir.empty() &&
      !default_mount_dir(kMountMultipleSignature, options_, mount_dir))
    return false;
  if (is_root_directory(kMountMultipleSignature, mount_dir)) return false;
  // The first missing directory on the way: what a failed mount takes back.
  fs::path top = fs::absolute(mount_dir);
  boost::system::error_code ec;
  while (top.has_parent_path() && !fs::exists(top.parent_path(), ec))
    top = top.parent_path();
  const bool created = fs::create_directories(mount_dir, ec);
  if (ec || !created) {
    QvLogStream(QvLogLvl::Error)
        << kMountMultipleSignature << ": Create directory failed: " << mount_dir
        << (ec ? ": " + ec.message() : std::string()) << std::endl;
    return false;
  }
  const std::string command = mount_command(options, device, mount_dir);
  std::string output;
  if (qv_utils_common::execute_command(command, output) != 0) {
    QvLogStream(QvLogLvl::Error)
        << kMountMultipleSignature << ": command: " << command
        << "; result: " << output << std::endl;
    remove_created_directories(fs::absolute(mount_dir), top);
    return false;
  }
  QvLogStream(QvLogLvl::Info)
      << "Mount: " << mount_dir << ", block device: " << device << std::endl;
  return true;
}

bool QvModuleUniversal::umount_snapshot_directory(
    const char* signature, const std::string& dir) const {
  if (is_root_directory(signature, dir)) return false;
  boost::system::error_code ec;
  if (!fs::exists(dir, ec)) return true;
  // /proc/mounts names the directory in its canonical spelling.
  const fs::path canonical = fs::canonical(dir, ec);
  if (ec) {
    QvLogStream(QvLogLvl::Error)
        << signature << ": " << ec.message() << ": " << dir << std::endl;
    return false;
  }
  const std::string device = get_block_device(canonical.string(), true);
  if (device.empty()) return true;
  // The directory, not the device: the device may be mounted elsewhere too.
  const std::string command =
      "umount -lf " + quarvel::shell_quoted(canonical.string());
  std::string output;
  if (qv_utils_common::execute_command(command, output) != 0) {
    QvLogStream(QvLogLvl::Error) << signature << ": command: " << command
                                 << "; result: " << output << std::endl;
    return false;
  }
  // Only an empty directory goes: what was in it before the mount is kept.
  if (fs::remove(canonical, ec) && !ec) {
    QvLogStream(QvLogLvl::Info)
        << "Unmount successful: " << dir << ", block device: " << device
        << "; remove obsoleted: " << dir << std::endl;
  } else {
    QvLogStream(QvLogLvl::Info)
        << "Unmount successful: " << dir << ", block device: " << device
        << "; directory kept: " << dir
        << (ec ? " (" + ec.message() + ")" : std::string()) << std::endl;
  }
  return true;
}

bool QvModuleUniversal::umount_OS_snapshot() const {
  std::string dir;
  if (!default_mount_dir(kUmountSignature, options_, dir)) return false;
  return umount_snapshot_directory(kUmountSignature, dir);
}

bool QvModuleUniversal::umount_OS_snapshot_multiple(
    const std::string& mount_dir) const {
  return umount_snapshot_directory(kUmountMultipleSignature, mount_dir);
}

bool QvModuleUniversal::remove_OS_snapshot() {
  if (!use_os_snapshot) return true;
  umount_OS_snapshot();
  if (!os_snapshot) return true;
  // The device the snapshot was taken of, not whatever the resource's mount
  // point shows now.
  return os_snapshot->remove(os_snapshot_device);
}

bool QvModuleUniversal::remove_all_OS_snapshots() {
  if (os_snapshot) remove_OS_snapshot();
  if (!use_os_snapshot) return true;
  bool ok = true;
  for (OsSnapshot& entry : os_snapshots) {
    if (!entry.mount_dir.empty() &&
        !umount_OS_snapshot_multiple(entry.mount_dir))
      ok = false;
    if (!entry.snapshot->remove(entry.block_device)) ok = false;
  }
  return ok;
}
