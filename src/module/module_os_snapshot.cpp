// Snapshot providers: LVM snapshot volumes, dattobd snapshot devices, and the
// factory that chooses one for a device.
#include "module/module_os_snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>

#include <boost/json.hpp>

#include "common/qv_logger.h"
#include "common/qv_outside_text.h"
#include "common/qv_paths.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "common/qv_size_literals.h"
#include "module/module_os_snapshot_json.h"
#include "module/qv_module_cds.h"

namespace quarvel::module {

namespace {

constexpr char kLvmCreateSignature[] =
    "virtual bool SnapshotLVM::create(const string&, const string&, const "
    "string&, const string&, uintmax_t, std::__cxx11::string&)";
constexpr char kDattobdCreateSignature[] =
    "virtual bool SnapshotDattobd::create(const string&, const string&, const "
    "string&, const string&, uintmax_t, std::__cxx11::string&)";
constexpr char kDattobdRemoveSignature[] =
    "virtual bool SnapshotDattobd::remove(const string&)";
constexpr char kExistsSignature[] =
    "bool SnapshotDattobd::is_dattobd_snapshot_exists(const string&, bool&, "
    "std::__cxx11::string&) const";
constexpr char kFreeMinorSignature[] =
    "bool SnapshotDattobd::get_dattobd_free_minor(std::__cxx11::string&)";

constexpr char kMapperDirectory[] = "/dev/mapper/";
// Becomes part of the snapshot volume's name between the origin and the task id.
constexpr char kLvmSnapshotInfix[] = "--qv--snap--";
using quarvel::path::kLvCreate;
using quarvel::path::kLvRemove;
constexpr char kDattoInfoCommand[] = "cat /proc/datto-info";
constexpr char kDattoDevicePrefix[] = "/dev/datto";
constexpr char kDattoCowPrefix[] = "/.quarvel_dattobd_";

// device-mapper writes a "-" inside a volume group or volume name as "--",
// so a single "-" can only separate the two.
std::string dm_escaped(const std::string& name) {
  // For example, "t-1" becomes "t--1", the way device-mapper writes it in node names.
  std::string out;
  for (char c : name) {
    out += c;
    if (c == '-') out += '-';
  }
  return out;
}

// The characters LVM allows in a volume name.
bool is_lvm_name_text(const std::string& text) {
  // Any other character, such as "/", a blank or a quote, makes create refuse the task id before
  // any command is built.
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '+' || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Reads and parses the dattobd status text; its "devices" member, when
// there is one, in `devices` (null otherwise).  False after an Error.
bool read_datto_devices(const char* signature, boost::json::value& devices) {
  std::string output;
  // A nonzero exit logs the command and its output; false is returned without parsing.
  if (qv_utils_common::execute_command(kDattoInfoCommand, output) != 0) {
    log_failed_command(signature, kDattoInfoCommand, output);
    return false;
  }
  boost::json::object status;
  if (!parse_json_object(output, signature, status)) return false;
  // Left null when the status has no "devices" member, so callers tell "no snapshots" apart from
  // an array by testing is_array.
  devices = nullptr;
  if (const boost::json::value* found = status.if_contains("devices")) {
    if (!found->is_array()) {
      QvLogStream(QvLogLvl::Error)
          << signature << ": json value is not an array" << std::endl;
      return false;
    }
    devices = *found;
  }
  return true;
}

// One element of "devices": its "block_device" and "minor" as text.
bool read_datto_device(const char* signature, const boost::json::value& entry,
                       std::string& block_device, std::string& minor) {
  if (!entry.is_object()) {
    QvLogStream(QvLogLvl::Error)
        << signature << ": json value is not an object" << std::endl;
    return false;
  }
  if (entry.as_object().empty()) {
    QvLogStream(QvLogLvl::Error)
        << signature << ": json object value is empty" << std::endl;
    return false;
  }
  // A member that is missing leaves its text empty, and other members are ignored; only a
  // non-object entry or an empty object is an error.
  block_device.clear();
  minor.clear();
  for (const auto& member : entry.as_object()) {
    if (member.key() == "block_device")
      block_device = json_text_without_quotes(member.value());
    else if (member.key() == "minor")
      minor = json_text_without_quotes(member.value());
  }
  return true;
}

}  // namespace

// ---- LVM -------------------------------------------------------------------

bool SnapshotLVM::check(const std::string&) { return true; }

bool SnapshotLVM::create(const std::string& block_device,
                         const std::string& device_name, const std::string&,
                         const std::string& task_id, std::uintmax_t size,
                         std::string& snapshot_device) {
  // The volume is addressed through its device-mapper node, built from the name the caller passed.
  const std::string origin = kMapperDirectory + device_name;
  if (!is_lvm_name_text(task_id)) {
    QvLogStream(QvLogLvl::Error)
        << kLvmCreateSignature << ": the task id "
        << quarvel::as_quoted(task_id)
        << " cannot be part of an LVM volume name" << std::endl;
    return false;
  }
  // The node device-mapper makes for the volume named below.
  const std::string path = origin + kLvmSnapshotInfix + dm_escaped(task_id);
  // The size is passed in bytes with the "B" suffix.
  const std::string command =
      std::string(kLvCreate) + " --size=" + std::to_string(size) +
      "B --snapshot --name '" + quarvel::escape_for_single_quotes(path) + "' " +
      quarvel::shell_quoted(origin);
  std::string output;
  if (qv_utils_common::execute_command(command, output) != 0) {
    QvLogStream(QvLogLvl::Error)
        << kLvmCreateSignature << ": Unable create LVM snapshot for " << origin
        << std::endl;
    QvLogStream(QvLogLvl::Error) << "Command: " << command << std::endl;
    QvLogStream(QvLogLvl::Error) << quarvel::outside_tail(output) << std::endl;
    QvLogStream(QvLogLvl::Warning)
        << "LVM snapshot wasn't created" << std::endl;
    return false;
  }
  // The path and the cleared removed_ flag are set only after lvcreate succeeded, so remove() acts
  // only on a volume this object made.
  snapshot_path = path;
  removed_ = false;
  QvLogStream(QvLogLvl::Info)
      << "The snapshot was created: " << snapshot_path << std::endl;
  snapshot_device = snapshot_path;

  // The new node is opened once to confirm it can be read; if it can't be, the volume is removed
  // again so that a failed create leaves nothing behind.
  const int fd = ::open(snapshot_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  const int error = errno;
  QvLogStream(QvLogLvl::Error)
      << kLvmCreateSignature
      << ": Unable to read LVM snapshot: " << snapshot_path
      << ". Error: " << std::strerror(error) << std::endl;
  if (remove(block_device)) {
    QvLogStream(QvLogLvl::Warning)
        << "LVM snapshot has been deleted" << std::endl;
  } else {
    QvLogStream(QvLogLvl::Error)
        << kLvmCreateSignature
        << ": LVM snapshot is left on the host: " << snapshot_path << std::endl;
  }
  return false;
}

bool SnapshotLVM::remove(const std::string&) {
  // Nothing made, or taken away already: nothing of it is left.
  if (snapshot_path.empty() || removed_) return true;
  const std::string command =
      std::string(kLvRemove) + " -y " + quarvel::shell_quoted(snapshot_path);
  std::string output;
  if (qv_utils_common::execute_command(command, output) != 0) {
    QvLogStream(QvLogLvl::Error)
        << "SnapshotLVM: command: " << command << std::endl;
    QvLogStream(QvLogLvl::Error) << quarvel::outside_tail(output) << std::endl;
    return false;
  }
  removed_ = true;
  QvLogStream(QvLogLvl::Info)
      << "LVM snapshot was removed: " << snapshot_path << std::endl;
  return true;
}

// ---- dattobd ---------------------------------------------------------------

bool SnapshotDattobd::is_dattobd_ready() const {
  // grep exits with 0 only when some line of the lsmod output starts with "dattobd", which means
  // the module is loaded.
  std::string output;
  return qv_utils_common::execute_command(
             std::string(quarvel::path::kLsmod) + " | grep ^dattobd", output) ==
         0;
}

bool SnapshotDattobd::is_dattobd_snapshot_exists(
    const std::string& block_device, bool& exists,
    std::string& minor_out) const {
  // A missing "devices" array counts as no snapshot, with true returned; false is returned only
  // when the status can't be read or an entry is malformed. `minor_out` is written only on a
  // match.
  exists = false;
  boost::json::value devices;
  if (!read_datto_devices(kExistsSignature, devices)) return false;
  if (!devices.is_array()) return true;
  for (const boost::json::value& entry : devices.as_array()) {
    std::string device;
    std::string entry_minor;
    if (!read_datto_device(kExistsSignature, entry, device, entry_minor))
      return false;
    if (device == block_device) {
      minor_out = entry_minor;
      exists = true;
      return true;
    }
  }
  return true;
}

bool SnapshotDattobd::get_dattobd_free_minor(std::string& minor_out) {
  boost::json::value devices;
  if (!read_datto_devices(kFreeMinorSignature, devices)) return false;
  // Unlike the existence check, a status without a "devices" array gives no minor.
  if (!devices.is_array()) return false;
  std::set<std::uintmax_t> minors;
  for (const boost::json::value& entry : devices.as_array()) {
    std::string device;
    std::string entry_minor;
    if (!read_datto_device(kFreeMinorSignature, entry, device, entry_minor))
      return false;
    if (entry_minor.empty()) continue;
    std::uintmax_t number = 0;
    // A minor of INT_MAX or above is refused, which keeps the chosen minor plus one inside an int.
    if (!parse_decimal(entry_minor, number) || number >= INT_MAX) {
      QvLogStream(QvLogLvl::Error) << kFreeMinorSignature << ": can't convert "
                                   << entry_minor << " to int" << std::endl;
      return false;
    }
    minors.insert(number);
  }
  // The free minor is one above the highest minor in use, and "0" when none is in use; gaps are
  // not reused. For example, minors 0 and 2 give "3".
  minor_out = minors.empty() ? "0" : std::to_string(*minors.rbegin() + 1);
  return true;
}

// The steps run in this order: the module is loaded, no snapshot of the device exists, then a free
// minor is chosen. The `minor` member first holds any existing snapshot's minor for the warnings,
// then the free one. create() relies on check() having filled it.
bool SnapshotDattobd::check(const std::string& block_device) {
  if (!is_dattobd_ready()) {
    QvLogStream(QvLogLvl::Warning)
        << "Dattobd is not ready or not installed" << std::endl;
    return false;
  }
  bool exists = false;
  if (!is_dattobd_snapshot_exists(block_device, exists, minor)) {
    QvLogStream(QvLogLvl::Error)
        << "SnapshotDattobd::check: can't check weather dattobd snapshot "
           "exists for the device: "
        << block_device << std::endl;
    return false;
  }
  if (exists) {
    QvLogStream(QvLogLvl::Warning)
        << "Can't create dattobd snapshot of the device " << block_device
        << ". The snapshot exists: " << kDattoDevicePrefix << minor
        << std::endl;
    QvLogStream(QvLogLvl::Warning)
        << "You can remove it by hand if you are sure it is obsoleted. "
           "Command to destroy the snapshot: "
        << "dbdctl destroy " << minor << std::endl;
    return false;
  }
  if (!get_dattobd_free_minor(minor)) {
    QvLogStream(QvLogLvl::Error)
        << "Can't get free minor of dattobd to create snapshot" << std::endl;
    return false;
  }
  QvLogStream(QvLogLvl::Info)
      << "Free dattobd minor to create a snapshot: " << minor << std::endl;
  return true;
}

bool SnapshotDattobd::create(const std::string& block_device,
                             const std::string&, const std::string& mountpoint,
                             const std::string& task_id, std::uintmax_t size,
                             std::string& snapshot_device) {
  // The task id becomes part of the copy-on-write file's name, so a "/" in it is refused.
  if (minor.empty() || task_id.find('/') != std::string::npos) {
    QvLogStream(QvLogLvl::Error)
        << kDattobdCreateSignature
        << (minor.empty() ? ": no free minor was chosen"
                          : ": the task id cannot be part of a file name: " +
                                quarvel::as_quoted(task_id))
        << std::endl;
    return false;
  }
  // The tool takes the cache size as an int; a larger one is refused, not
  // cut.
  const std::uintmax_t cache_mib = size / 1_MB;
  // The copy-on-write file sits at the top of the mount point; for example, mount point "/data"
  // with task id "7" gives "/data/.quarvel_dattobd_7".
  const std::string cow = mountpoint + kDattoCowPrefix + task_id;
  if (cache_mib > static_cast<std::uintmax_t>(INT_MAX)) {
    QvLogStream(QvLogLvl::Error)
        << kDattobdCreateSignature << ": a cache of " << cache_mib
        << " MiB can't be held in an int" << std::endl;
    return false;
  }
  // Each operand that begins with "-" is refused, so the tool can't read it as an option.
  for (const std::string* operand : {&block_device, &cow}) {
    if (!operand_marker(*operand).empty()) {
      QvLogStream(QvLogLvl::Error)
          << kDattobdCreateSignature << ": refused an operand that starts "
          << "with \"-\": " << quarvel::as_quoted(*operand) << std::endl;
      return false;
    }
  }
  const std::string command =
      "dbdctl setup-snapshot -f " + std::to_string(cache_mib) + " " +
      quarvel::shell_quoted(block_device) + " " + quarvel::shell_quoted(cow) +
      " " + quarvel::shell_quoted(minor);
  std::string output;
  if (qv_utils_common::execute_command(command, output) != 0) {
    log_failed_command(kDattobdCreateSignature, command, output);
    return false;
  }
  // Recording the origin only after setup succeeded is what lets remove() know a snapshot of this
  // object's making exists.
  origin_ = block_device;
  snapshot_device = kDattoDevicePrefix + minor;
  QvLogStream(QvLogLvl::Info)
      << "Dattobd snapshot was created: " << snapshot_device << std::endl;
  return true;
}

bool SnapshotDattobd::remove(const std::string& block_device) {
  // An empty origin means nothing was made here or it was destroyed already. An empty
  // `block_device` passes the next check for any origin.
  if (origin_.empty()) return true;
  if (!block_device.empty() && block_device != origin_) {
    QvLogStream(QvLogLvl::Error)
        << kDattobdRemoveSignature << ": the snapshot " << kDattoDevicePrefix
        << minor << " was made of " << origin_ << ", not of " << block_device
        << std::endl;
    return false;
  }
  bool exists = false;
  std::string found_minor;
  // The status is read again so that only a snapshot still at this object's minor for this origin
  // is destroyed.
  if (!is_dattobd_snapshot_exists(origin_, exists, found_minor)) {
    QvLogStream(QvLogLvl::Error)
        << kDattobdRemoveSignature << ": can't check whether the snapshot "
        << kDattoDevicePrefix << minor << " of " << origin_ << " exists"
        << std::endl;
    return false;
  }
  if (!exists || found_minor != minor) {
    // Ours is gone; a snapshot of the device with another minor is not ours
    // to destroy.
    if (exists)
      QvLogStream(QvLogLvl::Warning)
          << "Dattobd snapshot of " << origin_ << " is " << kDattoDevicePrefix
          << found_minor << ", not the one made here (" << kDattoDevicePrefix
          << minor << "): left alone" << std::endl;
    // Clearing the origin makes later calls return true without looking again.
    origin_.clear();
    return true;
  }
  const std::string command = "dbdctl destroy " + quarvel::shell_quoted(minor);
  std::string output;
  // On failure the origin stays, so a later remove() tries again.
  if (qv_utils_common::execute_command(command, output) != 0) {
    log_failed_command(kDattobdRemoveSignature, command, output);
    return false;
  }
  origin_.clear();
  QvLogStream(QvLogLvl::Info)
      << "Dattobd snapshot was destroyed: " << kDattoDevicePrefix << minor
      << std::endl;
  return true;
}

// ---- sizes and operands ----------------------------------------------------

bool snapshot_share(std::uint64_t device_size, int percent,
                    std::uint64_t& size) {
  // 2^55 sectors are 2^64 bytes: the first size 64 bits can't hold.
  constexpr double kSectorLimit = 36028797018963968.0;
  // The percent share is rounded to whole bytes, then to the nearest whole 512-byte sector. For
  // example, 1000000 bytes at 10% gives 100000 bytes, 195.3125 sectors, rounded to 195, so the
  // size is 99840.
  const double share =
      std::round(static_cast<double>(device_size) * percent / 100.0);
  const double sectors = std::round(share / 512.0);
  // Zero, a negative percent or a NaN result gives a size of 0 with true.
  if (!(sectors > 0)) {
    size = 0;
    return true;
  }
  if (sectors >= kSectorLimit) return false;
  size = static_cast<std::uint64_t>(sectors) * 512;
  return true;
}

std::string operand_marker(const std::string& value) {
  // For example, "-x" gives "-- " and "/dev/sda" gives "".
  return !value.empty() && value[0] == '-' ? "-- " : "";
}

// ---- factory ---------------------------------------------------------------

std::unique_ptr<Snapshot> SnapshotFactory::createSnapshot(
    const std::string& block_device_type, const std::string& snapshot_type) {
  // An LVM snapshot is made only for a device whose type is "lvm"; dattobd is chosen for any
  // device type; any other snapshot type gives null after an Error.
  if (snapshot_type == "lvm") {
    if (block_device_type == "lvm") return std::make_unique<SnapshotLVM>();
    QvLogStream(QvLogLvl::Warning)
        << "Unable to use LVM snapshot for non-LVM volume: "
        << block_device_type << ", skip" << std::endl;
    QvLogStream(QvLogLvl::Warning)
        << "SnapshotFactory:: it is impossible to determine the snapshot type. "
        << "Block device type: " << block_device_type
        << ", snapshot type: " << snapshot_type << std::endl;
    return nullptr;
  }
  if (snapshot_type == "dattobd") return std::make_unique<SnapshotDattobd>();
  QvLogStream(QvLogLvl::Error)
      << "SnapshotFactory:: wrong value of OS snapshot type: " << snapshot_type
      << std::endl;
  return nullptr;
}

}  // namespace quarvel::module
