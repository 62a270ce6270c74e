// Block devices under a resource: its mount point, the device mounted there,
// the device's properties from lsblk, the size of a snapshot of it, and the
// user scripts run around a snapshot.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include "common/qv_logger.h"
#include "common/qv_outside_text.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "module/module_mount_table.h"
#include "module/module_os_snapshot.h"
#include "module/module_os_snapshot_json.h"
#include "module/qv_module_cds.h"
#include "module/qv_module_constants.h"
#include "module/qv_module_universal.h"

namespace fs = boost::filesystem;
using quarvel::module::log_failed_command;
using quarvel::module::operand_marker;

namespace {

// Method signatures that head the error records, so each record names where it came from;
// kDeviceInfoSignature also heads the errors of the lsblk and size helpers below.
constexpr char kMountpointSignature[] =
    "std::__cxx11::string QvModuleUniversal::get_mountpoint(const string&) "
    "const";
constexpr char kBlockDeviceSignature[] =
    "std::__cxx11::string QvModuleUniversal::get_block_device(const string&, "
    "bool) const";
constexpr char kDeviceInfoSignature[] =
    "bool QvModuleUniversal::get_block_device_info(const string&, "
    "QvModuleUniversal::block_device_info&) const";

constexpr char kSizeSignature[] =
    "uint64_t QvModuleUniversal::calculate_OS_snapshot_size(uint64_t) const";

// The kernel's mount table, one mount per line, with the source device first and the mount
// directory second, separated by blanks; blanks inside a field are escaped, which
// decoded_mount_field undoes.
constexpr char kProcMounts[] = "/proc/mounts";

// The one line a tool printed, without its line end (a path may hold line
// feeds of its own).
std::string without_line_end(std::string text) {
  // Only the one line feed the tool added is dropped, so a path that itself ends in a line feed
  // keeps it.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Runs one lsblk pass over `device` and hands back the first element of its
// "blockdevices" (null when the output has no such member).
bool lsblk_first_device(const std::string& flags, const std::string& device,
                        boost::json::value& first) {
  // The device is passed inside single quotes, escaped so that the shell hands it to lsblk as one
  // word whatever characters it holds.
  const std::string command = "lsblk " + flags + " " + operand_marker(device) +
                              "'" + quarvel::escape_for_single_quotes(device) +
                              "'";
  std::string output;
  if (qv_utils_common::execute_command(command, output) != 0) {
    log_failed_command(kDeviceInfoSignature, command, output);
    return false;
  }
  boost::json::object top;
  if (!quarvel::module::parse_json_object(output, kDeviceInfoSignature, top))
    return false;
  // Reset first, so a pass without "blockdevices" leaves null rather than the previous pass's
  // element; get_block_device_info reuses one value for both of its passes.
  first = nullptr;
  const boost::json::value* devices = top.if_contains("blockdevices");
  if (!devices) return true;
  // The checks run in order and the first that fails names the error: "blockdevices": [] gives ":
  // array is empty" and false, while a missing member gives true with null.
  const char* shape_error = nullptr;
  if (!devices->is_array())
    shape_error = ": json value is not an array";
  else if (devices->as_array().empty())
    shape_error = ": array is empty";
  else if (!devices->as_array()[0].is_object())
    shape_error = ": json value is not an object";
  else if (devices->as_array()[0].as_object().empty())
    shape_error = ": json object value is empty";
  if (shape_error) {
    QvLogStream(QvLogLvl::Error)
        << kDeviceInfoSignature << shape_error << std::endl;
    return false;
  }
  first = devices->as_array()[0];
  return true;
}

// On failure the error is logged and value keeps what it held; text such as "null" or an empty
// string fails.
bool convert_size(const std::string& text, std::uint64_t& value) {
  std::uintmax_t number = 0;
  if (!quarvel::module::parse_decimal(text, number)) {
    QvLogStream(QvLogLvl::Error) << kDeviceInfoSignature << ": can't convert "
                                 << text << " to uintmax_t" << std::endl;
    return false;
  }
  value = number;
  return true;
}

}  // namespace

std::string QvModuleUniversal::get_mountpoint(const std::string& path) const {
  // The -- ends stat's options, so a path that begins with '-' is still read as a path; on failure
  // the command and its output are logged and an empty string is returned.
  const std::string command =
      "stat -c %m -- '" + quarvel::escape_for_single_quotes(path) + "'";
  std::string output;
  if (qv_utils_common::execute_command(command, output) != 0) {
    log_failed_command(kMountpointSignature, command, output);
    return "";
  }
  return without_line_end(output);
}

std::string QvModuleUniversal::get_block_device(const std::string& mountpoint,
                                                bool resolve) const {
  std::ifstream mounts(kProcMounts);
  if (!mounts) {
    QvLogStream(QvLogLvl::Error)
        << kBlockDeviceSignature << ": can't open /proc/mounts" << std::endl;
    return "";
  }
  // With mounts stacked on one directory, the last line is the visible one.
  std::string device;
  bool found = false;
  std::string line;
  // For "/dev/sda1 /home ext4 rw 0 0", first_blank is 9 and second_blank is 15, so the directory
  // is substr(10, 5), "/home"; a line with no blank at all is skipped.
  while (std::getline(mounts, line)) {
    const std::size_t first_blank = line.find(' ');
    if (first_blank == std::string::npos) continue;
    const std::size_t second_blank = line.find(' ', first_blank + 1);
    const std::string directory = quarvel::module::decoded_mount_field(
        line.substr(first_blank + 1, second_blank == std::string::npos
                                         ? std::string::npos
                                         : second_blank - first_blank - 1));
    // The comparison is exact after decoding, so a trailing slash or any other spelling of the
    // same directory does not match.
    if (directory != mountpoint) continue;
    device = quarvel::module::decoded_mount_field(line.substr(0, first_blank));
    found = true;
  }
  if (!found) {
    QvLogStream(QvLogLvl::Error) << "Mount point " << mountpoint
                                 << " not found in '/proc/mounts'" << std::endl;
    return "";
  }
  // Without resolve, the source is returned as the table lists it, which may be a link or not a
  // path at all; realpath turns a link into the path it names.
  if (!resolve) return device;
  const std::string command = "realpath " + operand_marker(device) + "'" +
                              quarvel::escape_for_single_quotes(device) + "'";
  std::string output;
  if (qv_utils_common::execute_command(command, output) != 0) {
    log_failed_command(kBlockDeviceSignature, command, output);
    return "";
  }
  return without_line_end(output);
}

// Two lsblk passes with sizes in bytes: -bJ gives name, type, size and ro, and -bfJ adds the file
// system columns. Only members that are present overwrite fields of info, which is never cleared,
// and mountpoints is appended to.
bool QvModuleUniversal::get_block_device_info(const std::string& device,
                                              block_device_info& info) const {
  using quarvel::module::json_text_without_quotes;
  boost::json::value first;
  if (!lsblk_first_device("-bJ", device, first)) return false;
  // A null first (no "blockdevices") skips these fields and goes on to the second pass.
  if (first.is_object()) {
    for (const auto& member : first.as_object()) {
      const std::string text = json_text_without_quotes(member.value());
      if (member.key() == "name") {
        info.name = text;
      } else if (member.key() == "type") {
        info.type = text;
      } else if (member.key() == "size") {
        // A size that is not decimal fails the whole call, leaving the fields already written in
        // place.
        if (!convert_size(text, info.size)) return false;
      } else if (member.key() == "ro") {
        // ro is true only when the value reads exactly true; 1, false or any other text gives
        // false.
        info.ro = text == "true";
      }
    }
  }
  if (!lsblk_first_device("-bfJ", device, first)) return false;
  if (!first.is_object()) return true;
  for (const auto& member : first.as_object()) {
    const boost::json::value& value = member.value();
    if (member.key() == "fstype") {
      info.fstype = json_text_without_quotes(value);
    } else if (member.key() == "fsver") {
      info.fsver = json_text_without_quotes(value);
    } else if (member.key() == "label") {
      info.label = json_text_without_quotes(value);
    } else if (member.key() == "uuid") {
      info.uuid = json_text_without_quotes(value);
    } else if (member.key() == "fsavail") {
      // An unconvertible value (null for a file system not mounted) is
      // reported and leaves the field as it was.
      convert_size(json_text_without_quotes(value), info.fsavail);
    } else if (member.key() == "mountpoints") {
      if (!value.is_array()) {
        QvLogStream(QvLogLvl::Error)
            << kDeviceInfoSignature << ": json value is not an array"
            << std::endl;
        return false;
      }
      for (const boost::json::value& element : value.as_array())
        info.mountpoints.push_back(boost::json::serialize(element));
    }
  }
  return true;
}

std::uint64_t QvModuleUniversal::calculate_OS_snapshot_size(
    std::uint64_t device_size) const {
  std::uint64_t size = 0;
  // snapshot_share takes os_snapshot_size of device_size as percent, as the error words it; when
  // the product can't be held in 64 bits, the error names both numbers and 0 is returned.
  if (!quarvel::module::snapshot_share(device_size, os_snapshot_size, size)) {
    QvLogStream(QvLogLvl::Error)
        << kSizeSignature << ": " << os_snapshot_size << " percent of "
        << device_size << " bytes can't be held in 64 bits" << std::endl;
    return 0;
  }
  return size;
}

bool QvModuleUniversal::run_script(const std::string& script,
                                   const std::string& argument) {
  using quarvel::module::path::kScriptsDirectory;
  std::string path = script;
  const fs::path given(script);
  // Scripts only run from kScriptsDirectory: when the given directory differs by text, only the
  // file name is kept, so "/tmp/x.sh" becomes kScriptsDirectory + "/x.sh".
  if (given.parent_path().string() != kScriptsDirectory) {
    QvLogStream(QvLogLvl::Warning)
        << "Change script path to: " << kScriptsDirectory << std::endl;
    path = std::string(kScriptsDirectory) + "/" + given.filename().string();
  }
  boost::system::error_code ec;
  // status follows links, so a link to a regular file is accepted; the error_code form turns a
  // missing path into a failed exists() check rather than an exception.
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) {
    QvLogStream(QvLogLvl::Error)
        << "Script doesn't exist: " << quarvel::as_quoted(path, '"', '&')
        << std::endl;
    return false;
  }
  if (!fs::is_regular_file(status)) {
    QvLogStream(QvLogLvl::Error) << quarvel::as_quoted(path, '"', '&')
                                 << " is not a regular file" << std::endl;
    return false;
  }
  QvLogStream(QvLogLvl::Info)
      << "Run script. Script name: " << path << " " << argument << std::endl;
  std::string output;
  // Path and argument are each shell-quoted, so each reaches the script as one word; the output
  // and the exit code are logged whatever the code is.
  const int code = qv_utils_common::execute_command(
      quarvel::shell_quoted(path) + " " + quarvel::shell_quoted(argument),
      output);
  QvLogStream(QvLogLvl::Info) << quarvel::outside_tail(output) << std::endl;
  QvLogStream(QvLogLvl::Info) << "Script returned code: " << code << std::endl;
  // Any nonzero exit code, not only a failure to start the script, makes the run count as failed.
  if (code != 0) {
    QvLogStream(QvLogLvl::Warning)
        << "Script returns code is not NULL" << std::endl;
    return false;
  }
  return true;
}
