// Operating-system snapshots of the block device under a resource: taking
// one (or one per device), mounting it read-only, unmounting and removing.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/qv_logger.h"
#include "common/qv_outside_text.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "module/module_mount_table.h"
#include "module/module_os_snapshot.h"
#include "module/module_os_snapshot_json.h"
#include "module/qv_module_universal.h"

namespace fs = boost::filesystem;
using quarvel::module::made_directory;
using quarvel::module::mount_entry;
using quarvel::module::OsSnapshot;
using quarvel::module::Snapshot;
using quarvel::module::SnapshotMount;

namespace {

// Each of these texts opens the log messages of one public snapshot function; it is passed down as
// `signature` so that a helper's error names the function that called it.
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
constexpr char kRemoveSignature[] =
    "bool QvModuleUniversal::remove_OS_snapshot()";
constexpr char kRemoveAllSignature[] =
    "bool QvModuleUniversal::remove_all_OS_snapshots()";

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
  // With tmp_operation_directory "/var/tmp/qv" and task id "42" the directory is "/var/tmp/qv/42";
  // whether it exists is not checked here.
  dir = options.tmp_operation_directory + "/" + task;
  return true;
}

// A directory that is, or stands for, "/" is never mounted on.  `dir` is
// absolute.
bool is_root_directory(const char* signature, const std::string& dir) {
  boost::system::error_code ec;
  // Resolves links, "." and ".." in the part of the path that exists, so "/tmp/.." or a link to
  // "/" is caught; when resolution fails, `resolved` is not used and only the text tests decide.
  const fs::path resolved = fs::weakly_canonical(fs::path(dir), "/", ec);
  // Three refusals: an empty path, a path that resolves to "/", and a path made only of slashes
  // such as "//", which also catches root when resolution failed.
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
  // Splitting on whitespace also collapses runs of blanks, so "-o  ro" yields the two words "-o"
  // and "ro"; empty options give an empty string.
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
  // The command is "mount", the options, the marker from operand_marker, the quoted device and
  // then the quoted directory as the mount target.
  return "mount " + quoted_words(options) + " " +
         quarvel::module::operand_marker(device) +
         quarvel::shell_quoted(device) + " " + quarvel::shell_quoted(dir);
}

// `path` with its symbolic links resolved, as the mount table writes it;
// `path` itself when it can't be resolved.
std::string resolved_path(const std::string& path) {
  // realpath with a null buffer allocates the result; the unique_ptr frees it on every way out,
  // including when the std::string copy throws.
  const std::unique_ptr<char, decltype(&std::free)> real(
      ::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : path;
}

bool is_device(const mount_entry& entry, dev_t device) {
  // An entry belongs to `device` only when both its major and minor numbers match, so another
  // device mounted at the same directory is told apart.
  return entry.major == major(device) && entry.minor == minor(device);
}

// Runs `step`; an exception it lets out is logged and answered with false,
// so none leaves a snapshot function.
template <typename Step>
bool without_exceptions(const char* signature, Step&& step) {
  try {
    // The step's own true or false passes through unchanged; false is also what any caught
    // exception turns into.
    return step();
  } catch (const std::exception& error) {
    QvLogStream(QvLogLvl::Error)
        << signature << ": " << error.what() << std::endl;
  } catch (...) {
    QvLogStream(QvLogLvl::Error)
        << signature << ": unknown exception" << std::endl;
  }
  return false;
}

}  // namespace

bool QvModuleUniversal::mounted_from_top(const char* signature,
                                         const std::string& mountpoint,
                                         const std::string& device) const {
  // Returns false when the table can't be read, true when no mount shows the path or the mount
  // shows its file system's top.
  std::vector<mount_entry> table;
  std::string error;
  if (!quarvel::module::read_mount_table(table, error)) {
    QvLogStream(QvLogLvl::Error) << signature << ": " << error << std::endl;
    return false;
  }
  // The mount point is resolved first because the table lists resolved paths; a symbolic link to
  // the mount point would otherwise match nothing.
  const mount_entry* mount =
      quarvel::module::visible_mount(table, resolved_path(mountpoint));
  if (mount && mount->root != "/") {
    // A bind of a folder (or a subvolume mount): a snapshot of the device
    // shows the file system's top, where the resource's path is another
    // folder or none.
    QvLogStream(QvLogLvl::Error)
        << signature << ": " << quarvel::as_quoted(mountpoint)
        << " shows the folder " << quarvel::as_quoted(mount->root) << " of "
        << device << ", not its top: a snapshot of the device would not "
        << "hold the resource at its path" << std::endl;
    return false;
  }
  return true;
}

bool QvModuleUniversal::take_OS_snapshot(
    const char* signature, const std::string& resource, std::string& device,
    bool mount, bool multiple, std::string& mount_dir, std::string& mountpoint,
    std::unique_ptr<Snapshot>& provider, std::string& origin) {
  // With snapshots off, this returns false without setting `defect`, so the caller's state stays
  // as it was.
  if (!use_os_snapshot) {
    QvLogStream(QvLogLvl::Info) << "Snapshots are not used " << std::endl;
    return false;
  }
  // `defect` stays true on every failure below; only the callers clear it, and only after a full
  // success.
  defect = true;
  // A device given by the caller is used with the mount point as passed; only an empty device
  // makes the resource's own mount point and block device be looked up.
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
  // The top check needs a mount point; without one, as when only a device was given, the check is
  // skipped.
  if (!resource_mountpoint.empty() &&
      !mounted_from_top(signature, resource_mountpoint, block_device))
    return false;

  block_device_info info;
  if (!get_block_device_info(block_device, info)) {
    QvLogStream(QvLogLvl::Error)
        << "Can't get block device info: " << block_device << std::endl;
    return false;
  }
  std::uint64_t size = 0;
  // The share is os_snapshot_size percent of the device size, computed in 64 bits; `size_held` is
  // false when the result does not fit.
  const bool size_held =
      quarvel::module::snapshot_share(info.size, os_snapshot_size, size);
  QvLogStream(QvLogLvl::Info)
      << "Block device " << block_device << ", name: " << info.name
      << ", size: " << info.size << " bytes" << std::endl;
  if (!size_held) {
    QvLogStream(QvLogLvl::Error)
        << signature << ": a snapshot of " << os_snapshot_size << " percent of "
        << info.size << " bytes can't be held in 64 bits" << std::endl;
    return false;
  }
  QvLogStream(QvLogLvl::Info)
      << "Expected OS snapshot size: " << size << " bytes" << std::endl;
  QvLogStream(QvLogLvl::Info)
      << "Try to use snapshot to make a backup: " << os_snapshot_type
      << std::endl;
  // A zero share is refused before any provider is made or any script runs.
  if (size == 0) {
    QvLogStream(QvLogLvl::Error)
        << signature << ": unable to create a snapshot with a size of zero"
        << std::endl;
    return false;
  }

  // The provider is picked by the device's type and the configured snapshot type; when none fits
  // or its check of the device fails, `provider` is left empty so no caller keeps it.
  provider = quarvel::module::SnapshotFactory().createSnapshot(
      info.type, os_snapshot_type);
  if (!provider || !provider->check(block_device)) {
    provider.reset();
    return false;
  }
  if (!script_before_snapshot_.empty()) {
    QvLogStream(QvLogLvl::Info) << "Run script '" << script_before_snapshot_
                                << "' before snapshot creation" << std::endl;
    // A failing before-script ends the call before anything is created; the after-script and the
    // error script do not run then.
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
      // The error script's result is not looked at; the call fails in any case.
      run_script(script_error_snapshot_, "error");
    }
    return false;
  }
  // From here on the caller learns both sides: `origin` is the device that was snapshotted, and
  // `device` is replaced by the snapshot device.
  origin = block_device;
  device = snapshot_device;

  if (mount) {
    std::string options = "-o ro,norecovery";
    // The snapshot is mounted read-only and without journal recovery, since it must not be
    // written; XFS refuses a second mount with the same UUID as its origin unless nouuid is given.
    if (info.fstype == "xfs") options += ",nouuid";
    const bool mounted =
        multiple
            ? mount_OS_snapshot_multiple(snapshot_device, mount_dir, options)
            : mount_OS_snapshot(snapshot_device, mount_dir, options);
    // The snapshot stays made and the provider stays set, so the caller can still remove it.
    if (!mounted) {
      if (multiple) mount_dir.clear();  // nothing to unmount later
      return false;
    }
  }
  if (!script_after_snapshot_.empty()) {
    QvLogStream(QvLogLvl::Info) << "Run script '" << script_after_snapshot_
                                << "' after snapshot creation" << std::endl;
    // A failing after-script fails the call even though the snapshot exists and may be mounted;
    // the provider keeps it for removal.
    if (!run_script(script_after_snapshot_, "after")) return false;
  }
  // The mount point goes back to the caller only on full success.
  mountpoint = resource_mountpoint;
  return true;
}

bool QvModuleUniversal::create_OS_snapshot(std::string& device, bool mount,
                                           std::string& mount_dir,
                                           std::string& mountpoint) {
  // A snapshot still held would be lost from sight when its provider is
  // replaced.  The refusal is a failed creation like any other.
  if (use_os_snapshot && os_snapshot && os_snapshot->made()) {
    defect = true;
    QvLogStream(QvLogLvl::Error)
        << kCreateSignature << ": the snapshot of " << os_snapshot_device
        << " is still there; remove it first" << std::endl;
    return false;
  }
  // Filled by take_OS_snapshot once a snapshot is taken, even when a later step fails.
  std::string origin;
  const bool ok = without_exceptions(kCreateSignature, [&] {
    return take_OS_snapshot(kCreateSignature, options_.resource, device, mount,
                            false, mount_dir, mountpoint, os_snapshot, origin);
  });
  // Whenever a provider is kept, its origin device is recorded so remove_OS_snapshot removes the
  // snapshot from that device.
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
  // A working copy: the caller's mount_dir is replaced only when a mount succeeded, and a failed
  // mount clears only the copy.
  std::string dir = mount_dir;
  const bool ok = without_exceptions(kCreateMultipleSignature, [&] {
    return take_OS_snapshot(kCreateMultipleSignature, resource, device, mount,
                            true, dir, mountpoint, provider, origin);
  });
  // Whatever failed after the snapshot was made, the entry keeps it, so
  // remove_all_OS_snapshots() takes it away.
  if (provider && provider->made()) {
    OsSnapshot entry;
    entry.snapshot = std::move(provider);
    // A failed mount clears `dir`, so the entry then has no directory and remove_all_OS_snapshots
    // skips the unmount.
    entry.mount_dir = mount ? dir : std::string();
    entry.block_device = origin;
    os_snapshots.push_back(std::move(entry));
  }
  if (mount && !dir.empty()) mount_dir = dir;
  if (ok) defect = false;
  return ok;
}

bool QvModuleUniversal::mount_snapshot(const char* signature, bool several,
                                       const std::string& device,
                                       const std::string& dir,
                                       const std::string& options,
                                       std::string& mounted_at) const {
  std::string absolute;
  std::string error;
  // The directory is made absolute first, so the checks, the mount and the record all use one
  // spelling.
  if (!quarvel::module::absolute_path(dir, absolute, error)) {
    QvLogStream(QvLogLvl::Error)
        << signature << ": Create directory failed: " << dir << ": " << error
        << std::endl;
    return false;
  }
  if (is_root_directory(signature, absolute)) return false;
  // What the unmount compares the mount with later.
  struct stat node {};
  // Only a block device is mounted; its st_rdev is kept as the device number that the mount table
  // entry must show.
  if (::stat(device.c_str(), &node) != 0 || !S_ISBLK(node.st_mode)) {
    QvLogStream(QvLogLvl::Error)
        << signature << ": " << quarvel::as_quoted(device)
        << " is not a block device" << std::endl;
    return false;
  }
  std::vector<made_directory> made;
  bool existed = false;
  // In the several form, a directory that already existed is refused, so each snapshot gets a
  // fresh directory of its own; the directories made so far are removed again on any failure.
  if (!quarvel::module::make_directories(absolute, several, made, existed,
                                         error) ||
      (several && existed)) {
    QvLogStream(QvLogLvl::Error)
        << signature << ": Create directory failed: " << dir
        << (error.empty() ? std::string() : ": " + error) << std::endl;
    quarvel::module::remove_made_directories(made);
    return false;
  }
  const std::string command = mount_command(options, device, absolute);
  std::string output;
  // Any nonzero status counts as failure; the directories made for this mount are removed.
  if (qv_utils_common::execute_command(command, output) != 0) {
    if (several)
      QvLogStream(QvLogLvl::Error)
          << signature << ": command: " << command
          << "; result: " << quarvel::outside_tail(output) << std::endl;
    else
      quarvel::module::log_failed_command(signature, command, output);
    quarvel::module::remove_made_directories(made);
    return false;
  }
  // The mount as the table shows it: the unmount takes this one only.
  SnapshotMount record;
  record.several = several;
  record.given = absolute;
  record.dir = resolved_path(absolute);
  record.device = device;
  record.device_number = node.st_rdev;
  // The directory counts as made for this mount only when it did not exist before and something
  // was made.
  record.dir_made = !existed && !made.empty();
  record.made = std::move(made);
  std::vector<mount_entry> table;
  const mount_entry* mount = nullptr;
  // When the table can't be read, `mount` stays null and the mount is treated as missing from the
  // table.
  if (quarvel::module::read_mount_table(table, error))
    mount = quarvel::module::visible_mount(table, record.dir);
  // A mount missing from the table, or showing another device, gets no record, so no unmount of
  // this object ever touches it.
  if (!mount || !is_device(*mount, record.device_number)) {
    QvLogStream(QvLogLvl::Error)
        << signature << ": the mount of " << device << " on " << absolute
        << " is not in the mount table: it is left as it is" << std::endl;
    return false;
  }
  // The table's mount id lets the unmount pick this exact entry even when the same directory is
  // mounted again later.
  record.mount_id = mount->id;
  snapshot_mounts_.push_back(std::move(record));
  mounted_at = absolute;
  return true;
}

bool QvModuleUniversal::mount_OS_snapshot(const std::string& device,
                                          std::string& mount_dir,
                                          const std::string& options) const {
  return without_exceptions(kMountSignature, [&] {
    std::string dir;
    // The single form always mounts on the default directory; the caller's mount_dir is
    // overwritten, and it is written before the mount so the caller has it even when the mount
    // fails.
    if (!default_mount_dir(kMountSignature, options_, dir)) return false;
    mount_dir = dir;
    std::string mounted_at;
    if (!mount_snapshot(kMountSignature, false, device, dir, options,
                        mounted_at))
      return false;
    QvLogStream(QvLogLvl::Info)
        << "Mount: " << mount_dir << ", block device: " << device << std::endl;
    return true;
  });
}

bool QvModuleUniversal::mount_OS_snapshot_multiple(
    const std::string& device, std::string& mount_dir,
    const std::string& options) const {
  return without_exceptions(kMountMultipleSignature, [&] {
    // The default directory is used only when the caller gave none.
    if (mount_dir.empty() &&
        !default_mount_dir(kMountMultipleSignature, options_, mount_dir))
      return false;
    std::string mounted_at;
    if (!mount_snapshot(kMountMultipleSignature, true, device, mount_dir,
                        options, mounted_at))
      return false;
    // Absolute, so the unmount finds it from any working directory.
    mount_dir = mounted_at;
    QvLogStream(QvLogLvl::Info)
        << "Mount: " << mount_dir << ", block device: " << device << std::endl;
    return true;
  });
}

bool QvModuleUniversal::umount_snapshot_directory(
    const char* signature, bool several, const std::string& dir) const {
  // Single and several mounts are kept apart: an unmount of one form never takes a record of the
  // other.
  const auto of_this_form = [several](const SnapshotMount& record) {
    return record.several == several;
  };
  // Nothing mounted by this object: nothing to unmount, whatever is there.
  if (std::none_of(snapshot_mounts_.begin(), snapshot_mounts_.end(),
                   of_this_form))
    return true;
  std::string absolute;
  std::string error;
  if (!quarvel::module::absolute_path(dir, absolute, error)) {
    QvLogStream(QvLogLvl::Error)
        << signature << ": " << dir << ": " << error << std::endl;
    return false;
  }
  const std::string resolved = resolved_path(absolute);
  // The newest matching record wins; a directory matches by its resolved path or by the absolute
  // spelling it was mounted under.
  auto record = std::find_if(
      snapshot_mounts_.rbegin(), snapshot_mounts_.rend(),
      [&](const SnapshotMount& r) {
        return of_this_form(r) && (r.dir == resolved || r.given == absolute);
      });
  // A directory with no record of this object is left alone, and this counts as success.
  if (record == snapshot_mounts_.rend()) return true;

  std::vector<mount_entry> table;
  if (!quarvel::module::read_mount_table(table, error)) {
    QvLogStream(QvLogLvl::Error) << signature << ": " << error << std::endl;
    return false;
  }
  // The entry must have both the recorded mount id and the recorded device; when there is none,
  // the mount is already gone and only the clean-up below runs.
  const auto mine =
      std::find_if(table.begin(), table.end(), [&](const mount_entry& entry) {
        return entry.id == record->mount_id &&
               is_device(entry, record->device_number);
      });
  if (mine != table.end()) {
    // Another mount on top of it or inside it would go with a lazy unmount.
    const bool covered = std::any_of(
        table.begin(), table.end(),
        [&](const mount_entry& entry) { return entry.parent_id == mine->id; });
    if (covered) {
      QvLogStream(QvLogLvl::Error)
          << signature << ": something else is mounted on or inside "
          << mine->mount_point << ": the snapshot " << record->device
          << " stays mounted there" << std::endl;
      return false;
    }
    // The unmount is lazy and forced, done on the path the table shows rather than on the given
    // spelling.
    const std::string command =
        "umount -lf " + quarvel::shell_quoted(mine->mount_point);
    std::string output;
    if (qv_utils_common::execute_command(command, output) != 0) {
      QvLogStream(QvLogLvl::Error)
          << signature << ": command: " << command
          << "; result: " << quarvel::outside_tail(output) << std::endl;
      return false;
    }
  }
  // Only the directories made for the mount go, each while empty.
  const std::string own_dir =
      record->dir_made ? record->made.back().path : std::string();
  quarvel::module::remove_made_directories(record->made);
  // remove_made_directories leaves in `made` the directories it could not remove, so the mount
  // directory is gone exactly when it is no longer listed.
  const bool dir_removed =
      !own_dir.empty() &&
      std::none_of(record->made.begin(), record->made.end(),
                   [&](const made_directory& d) { return d.path == own_dir; });
  QvLogStream(QvLogLvl::Info)
      << (mine != table.end() ? "Unmount successful: "
                              : "Snapshot no longer mounted: ")
      << dir << ", block device: " << record->device
      << (dir_removed ? "; remove obsoleted: " : "; directory kept: ") << dir
      << std::endl;
  // std::next(record).base() is the forward iterator to the same element that the reverse iterator
  // `record` points to.
  snapshot_mounts_.erase(std::next(record).base());
  return true;
}

bool QvModuleUniversal::umount_OS_snapshot() const {
  return without_exceptions(kUmountSignature, [&] {
    // Without a single-form record there is nothing to unmount, so no default directory is needed
    // and this returns true.
    if (std::none_of(
            snapshot_mounts_.begin(), snapshot_mounts_.end(),
            [](const SnapshotMount& record) { return !record.several; }))
      return true;
    std::string dir;
    if (!default_mount_dir(kUmountSignature, options_, dir)) return false;
    return umount_snapshot_directory(kUmountSignature, false, dir);
  });
}

bool QvModuleUniversal::umount_OS_snapshot_multiple(
    const std::string& mount_dir) const {
  return without_exceptions(kUmountMultipleSignature, [&] {
    return umount_snapshot_directory(kUmountMultipleSignature, true, mount_dir);
  });
}

bool QvModuleUniversal::remove_OS_snapshot() {
  return without_exceptions(kRemoveSignature, [&] {
    // A snapshot still mounted is not taken away under its mount.
    if (!umount_OS_snapshot()) return false;
    // With no provider there is no snapshot to remove, which counts as success.
    if (!os_snapshot) return true;
    // The device the snapshot was taken of, not whatever the resource's
    // mount point shows now.
    return os_snapshot->remove(os_snapshot_device);
  });
}

bool QvModuleUniversal::remove_all_OS_snapshots() {
  // The single snapshot is removed first; a failure there or for any entry does not stop the
  // others, it only makes the result false.
  bool ok = remove_OS_snapshot();
  for (OsSnapshot& entry : os_snapshots) {
    const bool removed = without_exceptions(kRemoveAllSignature, [&] {
      // Each entry is unmounted before its snapshot is removed; a failed unmount leaves that
      // snapshot in place.
      if (!entry.mount_dir.empty() &&
          !umount_OS_snapshot_multiple(entry.mount_dir))
        return false;
      return entry.snapshot->remove(entry.block_device);
    });
    if (!removed) ok = false;
  }
  return ok;
}
