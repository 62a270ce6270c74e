// The BTRFS host check and the listings of file systems and subvolumes.
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include <boost/filesystem.hpp>

#include "btrfs/btrfs_output_parser.h"
#include "btrfs/qv_module_btrfs.h"
#include "common/qv_fd.h"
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

// What a failed tool said, as a record quotes it (its end when it is long);
// when it said nothing (the btrfs tool, run by anyone but root, lists
// nothing and ends with 1), its exit status and the likely cause, so that no
// record is left empty; when it said more than is kept, that first.
std::string failure_text(const std::string& output, int status) {
  if (status == qv_utils_common::kCommandOutputTooLong)
    return "the command printed more than " +
           std::to_string(qv_utils_common::kCommandOutputLimit) +
           " bytes, so its answer can't be taken whole; the end of what was "
           "kept: " +
           quarvel::outside_tail(output);
  if (output.find_first_not_of(" \t\r\n") != std::string::npos)
    return quarvel::outside_tail(output);
  std::string text = "the command printed nothing and ended with exit status " +
                     std::to_string(status);
  if (::geteuid() != 0) text += "; the program does not run as root";
  return text;
}

// What the file system says of a path offered as a subvolume.
enum class Found { kTheSubvolume, kNothing, kSomethingElse };

// The 16 bytes a file system's uuid text ("4a1b...-...") spells; empty when
// it spells none.
std::string uuid_bytes(const std::string& text) {
  std::string hex;
  for (char c : text)
    if (c != '-') hex.push_back(c);
  if (hex.size() != 2 * BTRFS_FSID_SIZE ||
      hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return {};
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    bytes.push_back(
        static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Whether `rest` below `mount_point` is the root of subvolume `id` of the
// file system with uuid `uuid`: each step taken without following a link
// and never "." or "..", and the folder reached the first inode of a
// subvolume tree (256) of that file system, whose tree id is `id`.  `why`
// says what it is otherwise.
Found subvolume_at(const std::string& mount_point, const std::string& rest,
                   const std::string& uuid, const std::string& id,
                   std::string& why) {
  constexpr ino_t kSubvolumeRootInode = 256;
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
  quarvel::Fd folder(::open(mount_point.c_str(), kFlags));
  if (!folder.ok()) return Found::kNothing;
  std::string::size_type start = rest.empty() ? std::string::npos : 1;
  while (start != std::string::npos) {
    const std::string::size_type slash = rest.find('/', start);
    const std::string step = rest.substr(start, slash - start);
    start = slash == std::string::npos ? slash : slash + 1;
    if (step.empty() || step == "." || step == "..") {
      why = "its path takes a step \"" + step + "\"";
      return Found::kSomethingElse;
    }
    quarvel::Fd next(::openat(folder.get(), step.c_str(), kFlags | O_NOFOLLOW));
    if (!next.ok()) {
      if (errno == ENOENT) return Found::kNothing;
      why = "\"" + step + "\" can't be opened as a folder (" +
            std::strerror(errno) + ")";
      return Found::kSomethingElse;
    }
    folder = std::move(next);
  }
  struct stat info {};
  struct statfs file_system {};
  btrfs_ioctl_fs_info_args fs_info{};
  btrfs_ioctl_ino_lookup_args lookup{};
  lookup.objectid = BTRFS_FIRST_FREE_OBJECTID;
  if (::fstat(folder.get(), &info) != 0 ||
      ::fstatfs(folder.get(), &file_system) != 0 ||
      file_system.f_type != BTRFS_SUPER_MAGIC ||
      ::ioctl(folder.get(), BTRFS_IOC_FS_INFO, &fs_info) != 0 ||
      std::string(reinterpret_cast<const char*>(fs_info.fsid),
                  BTRFS_FSID_SIZE) != uuid_bytes(uuid)) {
    why = "it is not on that file system";
    return Found::kSomethingElse;
  }
  if (info.st_ino != kSubvolumeRootInode ||
      ::ioctl(folder.get(), BTRFS_IOC_INO_LOOKUP, &lookup) != 0) {
    why = "it is no subvolume";
    return Found::kSomethingElse;
  }
  if (std::to_string(lookup.treeid) != id) {
    why = "it is subvolume " + std::to_string(lookup.treeid) + ", not " + id;
    return Found::kSomethingElse;
  }
  return Found::kTheSubvolume;
}

bool holds_control_character(const std::string& text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// A name shown quoted and whole on one line: its control characters written
// as escapes ("\n", "\t", "\r", "\xHH") after the quoting, so a backslash
// of the name itself shows doubled.
std::string escaped_name(const std::string& text) {
  std::string out;
  for (char c : quarvel::as_quoted(text)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      static const char kDigits[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return quarvel::outside_tail(out);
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
      QvLogStream(QvLogLvl::Error) << failure_text(output, status) << std::endl;
      return ec::kNotLoaded;
    }
    // The tool's own line end ends the record.
    if (verbose) {
      QvLogStream(QvLogLvl::Info)
          << "Btrfs version: " << quarvel::outside_tail(output);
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
          << kListSignature << ": " << failure_text(show_output, show_status)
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
      // A file system the tool can't list (not mounted any more, say) is
      // passed over; a list the program ended or cut (a stop nobody asked
      // for, an answer over the bound) would leave the rows short with
      // nothing to tell the parent, so the listing fails.
      const bool cut_short =
          list_status == qv_utils_common::kCommandStopped ||
          list_status == qv_utils_common::kCommandOutputTooLong;
      if (list_status != 0) {
        const QvLogLvl::Level level =
            cut_short ? QvLogLvl::Error : QvLogLvl::Warning;
        QvLogStream(level) << kListSignature
                           << ": Command was: " << list_command << std::endl;
        QvLogStream(level) << kListSignature << ": "
                           << failure_text(list_output, list_status)
                           << std::endl;
        if (cut_short) return ec::kNotLoaded;
        continue;
      }
      // A row is offered only when the file system confirms it: the tool
      // prints names as they are, so a name can hold what reads as rows.
      const std::vector<qb::subvolume_info> parents =
          qb::parse_subvolume_list(list_output);
      const qb::TopLevelPaths inside(
          parents, mount->subvol_id.empty() ? "5" : mount->subvol_id);
      struct Place {
        std::string full, mount_point, rest;
      };
      auto place = [&](const qb::subvolume_info& row, Place& at) {
        const qb::mount_info* through =
            qb::reaching_mount(inside(row), mount, mounts, at.rest);
        if (through == nullptr) return false;
        at.mount_point = through->mount_point;
        at.full = qb::path_through(*through, at.rest);
        return true;
      };
      auto names_it = [&](const qb::subvolume_info& row) {
        Place at;
        std::string why;
        return place(row, at) &&
               subvolume_at(at.mount_point, at.rest, fs.uuid, row.id, why) ==
                   Found::kTheSubvolume;
      };
      std::set<std::string> offered;
      for (const qb::listed_subvolume& listed :
           qb::read_subvolume_list(list_output, names_it)) {
        const qb::subvolume_info& row = listed.row;
        Place at;
        if (row.is_snapshot() || !place(row, at)) continue;
        const std::string& full = at.full;
        if (!listed.confirmed) {
          std::string why;
          // A path that leads nowhere is left out silently, as ever.
          if (subvolume_at(at.mount_point, at.rest, fs.uuid, row.id, why) ==
              Found::kNothing)
            continue;
          QvLogStream(QvLogLvl::Warning)
              << kListSignature << ": subvolume " << row.id << " listed as "
              << escaped_name(full) << " is left out: " << why << std::endl;
          continue;
        }
        if (holds_control_character(full)) {
          QvLogStream(QvLogLvl::Warning)
              << kListSignature << ": subvolume " << escaped_name(full)
              << " is left out: its name holds a line break or another "
                 "control character"
              << std::endl;
          continue;
        }
        if (!offered.insert(row.id).second) continue;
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
