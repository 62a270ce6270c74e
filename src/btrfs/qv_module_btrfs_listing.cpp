// The BTRFS host check and the listings of file systems and subvolumes.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include <boost/filesystem.hpp>

#include "btrfs/btrfs_output_parser.h"
#include "btrfs/qv_module_btrfs.h"
#include "common/qv_logger.h"
#include "common/qv_outside_text.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "common/qv_version.h"
#include "module/qv_module_backup.h"
#include "module/qv_module_constants.h"

namespace ec = quarvel::module::exit_code;
namespace qb = quarvel::btrfs;

namespace {

constexpr char kCheckClientSignature[] =
    "virtual int QvModuleBTRFS::check_client(const bool&)";
constexpr char kListSignature[] =
    "virtual int QvModuleBTRFS::list_all_resources()";
constexpr char kHeader[] = "MountPoint|Type|UUID|Label|Size|Used|Path";

using quarvel::path::kBtrfs;
// lsmod complains on standard error on hosts without /proc/modules; only
// its list matters.
const std::string kLsmodCommand =
    std::string(quarvel::path::kLsmod) + " 2>/dev/null | grep ^btrfs";
constexpr char kProcFilesystems[] = "/proc/filesystems";
constexpr char kMountInfo[] = "/proc/self/mountinfo";

std::string read_whole_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// btrfs built into the kernel is not in lsmod's list but the kernel still
// names the file-system type in /proc/filesystems ("nodev" may stand first).
bool kernel_knows_btrfs() {
  std::string ignored;
  if (qv_utils_common::execute_command(kLsmodCommand, ignored) == 0)
    return true;
  std::istringstream lines(read_whole_file(kProcFilesystems));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string field;
    while (fields >> field)
      if (field == "btrfs") return true;
  }
  return false;
}

// A row field that holds the row's separator or a line break would break
// the row apart for the parent process.
bool writable_in_row(const std::string& value) {
  return value.find_first_of("|\n") == std::string::npos;
}

// What a failed tool said; when it said nothing (the btrfs tool, run by
// anyone but root, lists nothing and ends with 1), its exit status and the
// likely cause, so that no record is left empty.
std::string failure_text(const std::string& output, int status) {
  if (output.find_first_not_of(" \t\r\n") != std::string::npos) return output;
  std::string text = "the command printed nothing and ended with exit status " +
                     std::to_string(status);
  if (::geteuid() != 0) text += "; the program does not run as root";
  return text;
}

}  // namespace

int QvModuleBTRFS::check_client(const bool& verbose) {
  try {
    if (verbose)
      std::cout << "Module version: " << quarvel::version_current_string
                << std::endl;
    if (!boost::filesystem::exists(kBtrfs)) {
      QvLogStream(QvLogLvl::Error)
          << "Can't find installed btrfs on this host" << std::endl;
      return ec::kNotLoaded;
    }
    if (!kernel_knows_btrfs()) {
      QvLogStream(QvLogLvl::Error)
          << "Kernel module btrfs is not loaded" << std::endl;
      return ec::kNotLoaded;
    }
    const std::string command = std::string(kBtrfs) + " --version";
    std::string output;
    const int status = qv_utils_common::execute_command(command, output);
    if (status != 0) {
      QvLogStream(QvLogLvl::Error)
          << kCheckClientSignature << ": Command: " << command << std::endl;
      QvLogStream(QvLogLvl::Error)
          << quarvel::outside_text(failure_text(output, status)) << std::endl;
      return ec::kNotLoaded;
    }
    // The tool's own line end ends the record.
    if (verbose) {
      QvLogStream(QvLogLvl::Info)
          << "Btrfs version: " << quarvel::outside_text(output);
    }
    return ec::kSuccess;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error)
        << kCheckClientSignature << ": " << e.what() << std::endl;
    return ec::kNotLoaded;
  }
}

int QvModuleBTRFS::list_header_labels() {
  std::cout << kHeader << std::endl;
  return ec::kSuccess;
}

int QvModuleBTRFS::list_all_resources_with_header_labels() {
  std::cout << kHeader << std::endl;
  return list_all_resources();
}

int QvModuleBTRFS::list_all_resources() {
  try {
    if (check_client(false) != ec::kSuccess) {
      std::cerr << "Unable to run the module on this client" << std::endl;
      return ec::kNotLoaded;
    }
    const std::string show_command =
        std::string(kBtrfs) + " filesystem show -m";
    std::string show_output;
    const int show_status =
        qv_utils_common::execute_command(show_command, show_output);
    if (show_status != 0) {
      QvLogStream(QvLogLvl::Error)
          << kListSignature << ": Command: " << show_command << std::endl;
      QvLogStream(QvLogLvl::Error)
          << kListSignature << ": "
          << quarvel::outside_text(failure_text(show_output, show_status))
          << std::endl;
      return ec::kNotLoaded;
    }
    const std::vector<qb::mount_info> all_mounts =
        qb::parse_mountinfo(read_whole_file(kMountInfo));

    for (const qb::filesystem_info& fs :
         qb::parse_filesystem_show(show_output)) {
      const std::vector<qb::mount_info> mounts = qb::mounts_of(fs, all_mounts);
      const qb::mount_info* mount = qb::main_mount(mounts);
      const std::string mount_point = mount ? mount->mount_point : "";

      // A label is the user's free text: one the row cannot carry is left
      // out of the row, not the file system and its subvolumes with it.
      std::string label = fs.label;
      if (!writable_in_row(label)) {
        QvLogStream(QvLogLvl::Warning)
            << kListSignature << ": the label of file system "
            << quarvel::outside_text(quarvel::as_quoted(fs.uuid)) << ", "
            << quarvel::outside_text(quarvel::as_quoted(label))
            << ", cannot be written in a row; its label field is left empty"
            << std::endl;
        label.clear();
      }
      const std::string fields[] = {mount_point, fs.uuid, label,
                                    fs.size,     fs.used, fs.path};
      bool writable = true;
      for (const std::string& field : fields) {
        if (writable_in_row(field)) continue;
        QvLogStream(QvLogLvl::Warning)
            << kListSignature << ": file system "
            << quarvel::outside_text(quarvel::as_quoted(fs.uuid))
            << " is left out: "
            << quarvel::outside_text(quarvel::as_quoted(field))
            << " cannot be written in a row" << std::endl;
        writable = false;
        break;
      }
      if (!writable) continue;
      std::cout << mount_point << "|"
                << "filesystem"
                << "|" << fs.uuid << "|" << label << "|" << fs.size << "|"
                << fs.used << "|" << fs.path << std::endl;
      if (!mount) continue;

      const std::string list_command =
          std::string(kBtrfs) + " subvolume list -qtu '" +
          quarvel::escape_for_single_quotes(mount_point) + "'";
      std::string list_output;
      const int list_status =
          qv_utils_common::execute_command(list_command, list_output);
      if (list_status != 0) {
        QvLogStream(QvLogLvl::Warning)
            << kListSignature << ": Command was: " << list_command << std::endl;
        QvLogStream(QvLogLvl::Warning)
            << kListSignature << ": "
            << quarvel::outside_text(failure_text(list_output, list_status))
            << std::endl;
        continue;
      }
      const std::vector<qb::subvolume_info> subvolumes =
          qb::parse_subvolume_list(list_output);
      const std::vector<std::string> inside = qb::paths_from_top_level(
          subvolumes, mount->subvol_id.empty() ? "5" : mount->subvol_id);
      for (std::size_t i = 0; i < subvolumes.size(); ++i) {
        if (subvolumes[i].is_snapshot()) continue;
        const std::string full = qb::reachable_path(inside[i], mount, mounts);
        if (full.empty()) continue;
        if (!writable_in_row(full)) {
          QvLogStream(QvLogLvl::Warning)
              << kListSignature << ": subvolume "
              << quarvel::outside_text(quarvel::as_quoted(full))
              << " is left out: its path cannot be written in a row"
              << std::endl;
          continue;
        }
        // A backup of it would be refused: offering it would only fail.
        if (!quarvel::module::fits_list_file_entry(
                full, boost::filesystem::path(full).filename().string())) {
          QvLogStream(QvLogLvl::Warning)
              << kListSignature << ": subvolume "
              << quarvel::outside_text(quarvel::as_quoted(full))
              << " is left out: its path cannot be written in the archiver's "
                 "list file"
              << std::endl;
          continue;
        }
        boost::system::error_code error;
        if (!boost::filesystem::is_directory(full, error)) continue;
        std::cout << full << "|"
                  << "subvolume"
                  << "|||||" << std::endl;
      }
    }
    return ec::kSuccess;
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error)
        << kListSignature << ": " << e.what() << std::endl;
    return ec::kNotLoaded;
  }
}
