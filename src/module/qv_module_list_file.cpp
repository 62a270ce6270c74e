// The local restriction list (paths this host must not back up) and the
// archiver's list file (what to back up), plus the unused "--add" backup of
// extra list entries.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/qv_fd.h"
#include "common/qv_held_folder.h"
#include "common/qv_input_file.h"
#include "common/qv_logger.h"
#include "common/qv_open_files.h"
#include "common/qv_outside_text.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "common/qv_trust.h"
#include "module/module_resource_path.h"
#include "module/qv_module_backup.h"
#include "module/qv_module_constants.h"
#include "module/qv_module_universal.h"

namespace {
constexpr char kReadRestrictionsSignature[] =
    "std::vector<std::__cxx11::basic_string<char> > "
    "QvModuleUniversal::read_local_restrictions() const";
constexpr char kListFileSignature[] =
    "bool QvModuleUniversal::add_to_qvfd_list_file(const string&, const "
    "std::map<std::__cxx11::basic_string<char>, "
    "std::__cxx11::basic_string<char> >&, bool)";
constexpr char kAppendSpecialSignature[] =
    "bool QvModuleUniversal::append_some_special()";
constexpr char kListHeader[] = "QVFD file list:";
// The largest restriction list read: 16 MiB, some 400,000 lines of 40
// bytes.
constexpr std::size_t kMaxRestrictionListBytes = std::size_t{16} << 20;
constexpr char kTooLarge[] = "larger than 16777216 bytes";
constexpr char kListRecord[] = "Adding record to qvfd file list: ";

bool has_line_break(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}
// The names file the backup leaves in its state: one entry name per line.
constexpr char kEntryNamesExtension[] = ".qv-names";
// A list of names, a few kilobytes even for thousands of resources.
constexpr off_t kEntryNamesLimit = 16 << 20;

// Reads the first "*.qv-names" plain file of the folder open at `fd` (one
// the run made and holds).  False when there is none or it can't be read.
bool read_entry_names_in(int fd, std::set<std::string>& names) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* stream = copy < 0 ? nullptr : ::fdopendir(copy);
  if (stream == nullptr) {
    if (copy >= 0) ::close(copy);
    return false;
  }
  ::rewinddir(stream);
  std::string found;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (boost::filesystem::path(name).extension() == kEntryNamesExtension) {
      found = name;
      break;
    }
  }
  ::closedir(stream);
  if (found.empty()) return false;
  const quarvel::Fd in(
      ::openat(fd, found.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!in.ok() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > kEntryNamesLimit)
    return false;
  std::string text;
  std::string cause;
  if (!quarvel::read_input_descriptor(in.get(), text, cause)) return false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) names.insert(line);
  return true;
}
}  // namespace

// A list written on another system may end its lines with CR LF; the CR is
// not part of the path.  The list keeps resources from leaving the host, so
// it is read only as the run's own input (root's or the run's user's, one
// name, no link at its name, nobody else may write it or a folder on its
// way): one another user could have emptied restricts nothing.  Only a
// regular file is read: a FIFO or a device at the list's place is
// unreadable at once, never waited on.
bool QvModuleUniversal::read_local_restrictions(
    std::vector<std::string>& lines) const {
  lines.clear();
  const std::string& location = options_.restriction_list_location;
  std::string text;
  std::string cause;
  quarvel::Fd fd;
  struct stat info {};
  switch (quarvel::open_own_input(location, fd, info, cause)) {
    case quarvel::OwnInput::missing:
      // Only no entry at all is no list: a link on the way that names
      // nothing is a list that can't be read.
      if (quarvel::nothing_at(location)) return true;
      if (quarvel::read_regular_input(location, text, info, cause) ==
          quarvel::InputRead::read)
        cause = "it can't be reached as the run's own";
      break;
    case quarvel::OwnInput::refused:
      cause = "the list " + cause;
      break;
    case quarvel::OwnInput::failed:
      break;
    case quarvel::OwnInput::opened:
      if (static_cast<unsigned long long>(info.st_size) >
          kMaxRestrictionListBytes)
        cause = kTooLarge;
      else if (quarvel::read_input_descriptor(fd.get(), text, cause) &&
               text.size() > kMaxRestrictionListBytes)
        cause = kTooLarge;
      break;
  }
  if (!cause.empty()) {
    QvLogStream(QvLogLvl::Error)
        << kReadRestrictionsSignature << ": unable to open " << location << ": "
        << cause << "; no backup is made while the list can't be read"
        << std::endl;
    return false;
  }
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return true;
}

std::vector<std::string> QvModuleUniversal::read_local_restrictions() const {
  std::vector<std::string> lines;
  read_local_restrictions(lines);
  return lines;
}

bool QvModuleUniversal::check_local_restrictions() const {
  std::vector<std::string> restrictions;
  return read_local_restrictions(restrictions) &&
         check_local_restrictions(restrictions);
}

// Both sides in their one spelling: "/mnt/x//" or "/mnt/x/./" is the
// restricted "/mnt/x"; and by what they name: a link to "/mnt/x" or a bind
// mount of it is the restricted resource too.
bool QvModuleUniversal::check_local_restrictions(
    const std::vector<std::string>& restrictions) const {
  using quarvel::module::identity_key;
  using quarvel::module::normal_resource_path;
  const std::string resource = normal_resource_path(options_.resource);
  const std::string identity = identity_key(options_.resource);
  for (const std::string& line : restrictions) {
    if (normal_resource_path(line) == resource) return false;
    if (!identity.empty() && identity_key(line) == identity) return false;
  }
  return true;
}

// One entry per line, "key : value": a key or value holding a line break
// would add entries the module never meant to back up, and one holding
// " : " could be read back as another path (a sibling "p : q : p" for the
// subvolume "p : q"), so both are refused before the file is touched.
bool QvModuleUniversal::add_to_qvfd_list_file(
    const std::string& list_file,
    const std::map<std::string, std::string>& entries, bool append) {
  for (const auto& entry : entries) {
    if (quarvel::module::fits_list_file_entry(entry.first, entry.second))
      continue;
    QvLogStream(QvLogLvl::Error)
        << kListFileSignature << ": "
        << (has_line_break(entry.first) || has_line_break(entry.second)
                ? "line break in qvfd list entry: "
                : "\" : \" in qvfd list entry, which can't be read back: ")
        << quarvel::as_quoted(entry.first) << " : "
        << quarvel::as_quoted(entry.second) << std::endl;
    return false;
  }

  // The file may be handed over as the descriptor the run holds
  // ("/proc/<pid>/fd/<n>..."): the records name it as the client knows it.
  const std::string shown = list_file.compare(0, 6, "/proc/") == 0 &&
                                    !options_.resource_list_file.empty()
                                ? options_.resource_list_file
                                : list_file;
  auto reason = [](int error) {
    return quarvel::is_too_many_open_files(error)
               ? quarvel::too_many_open_files_text(error)
               : std::string(std::strerror(error));
  };
  const quarvel::Fd out(::open(
      list_file.c_str(),
      O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666));
  if (!out.ok()) {
    const int error = errno;
    QvLogStream(QvLogLvl::Error) << kListFileSignature << ": "
                                 << "can't create qvfd list file " << shown
                                 << ": " << reason(error) << std::endl;
    return false;
  }
  std::string text;
  if (!append) {
    QvLogStream(QvLogLvl::Info) << kListRecord << kListHeader << std::endl;
    text += std::string(kListHeader) + '\n';
  }
  for (const auto& entry : entries) {
    QvLogStream(QvLogLvl::Info)
        << kListRecord << entry.first << " : " << entry.second << std::endl;
    text += "   " + entry.first + " : " + entry.second + '\n';
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n =
        ::write(out.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      QvLogStream(QvLogLvl::Error) << kListFileSignature << ": "
                                   << "can't write qvfd list file " << shown
                                   << ": " << reason(error) << std::endl;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  for (const auto& entry : entries) listed_entry_names.insert(entry.second);
  return true;
}

bool QvModuleUniversal::write_entry_names(const std::string& prefix) {
  if (!held_state_directory.ok()) return true;
  // A chain restores the entries of every backup in it: those of the
  // reference this one builds on count too.
  std::set<std::string> names = listed_entry_names;
  if (held_reference_directory.ok()) {
    std::set<std::string> earlier;
    if (read_entry_names_in(held_reference_directory.fd(), earlier))
      names.insert(earlier.begin(), earlier.end());
  }
  std::string text;
  for (const std::string& name : names) text += name + '\n';
  const std::string file = options_.archive_name + kEntryNamesExtension;
  ::unlinkat(held_state_directory.fd(), file.c_str(), 0);
  const quarvel::Fd out(
      ::openat(held_state_directory.fd(), file.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  std::size_t written = 0;
  int error = out.ok() ? 0 : errno;
  while (error == 0 && written < text.size()) {
    const ssize_t n =
        ::write(out.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      error = n < 0 ? errno : EIO;
    else
      written += static_cast<std::size_t>(n);
  }
  if (error == 0) return true;
  QvLogStream(QvLogLvl::Error)
      << prefix << "can't write "
      << quarvel::as_quoted(snapshot_directory_path() + "/" + file) << ": "
      << std::strerror(error) << std::endl;
  return false;
}

void QvModuleUniversal::read_restored_entry_names() {
  restored_entry_names.clear();
  restored_entry_names_known =
      held_reference_directory.ok() &&
      read_entry_names_in(held_reference_directory.fd(), restored_entry_names);
}

bool QvModuleUniversal::append_some_special() {
  namespace path = quarvel::module::path;
  using quarvel::shell_quoted;
  if (special_entries.empty()) return true;
  const std::string& list_file = options_.resource_list_file;
  if (list_file.empty()) {
    QvLogStream(QvLogLvl::Debug)
        << kAppendSpecialSignature << ": options_.resource_list_file is empty"
        << std::endl;
    return false;
  }
  if (!add_to_qvfd_list_file(list_file, special_entries, false)) return false;

  const std::string archive = archive_filename();
  if (!options_.autonomous &&
      !hold_task_secret(std::string(kAppendSpecialSignature) + ": "))
    return false;
  // The archiver reads the task secret and the key the run opened and
  // checked; the line logged names them as spelled.
  const auto build = [&](std::string& cmd, bool for_child) {
    // The list file the run wrote, through the folder it holds.
    const std::string list = for_child && !resource_list_reach.empty()
                                 ? resource_list_reach
                                 : list_file;
    const std::string folder =
        boost::filesystem::path(archive).parent_path().string();
    cmd = "cd '" +
          quarvel::escape_for_single_quotes(
              for_child ? in_operation_directory(folder) : folder) +
          "' && " + path::kQvfd + " -a " + shell_quoted(hash_algorithm) +
          (hash_length == 256 ? " -2 " : " -5 ") + " -b " +
          std::to_string(static_cast<unsigned>(block_size));
    if (options_.autonomous) {
      cmd +=
          " -u " +
          shell_quoted(for_child ? in_operation_directory(archive) : archive) +
          " --add " + shell_quoted(list);
    } else {
      cmd += " -U " + shell_quoted(options_.archive_name) + " --add " +
             shell_quoted(list) + " -M " + shell_quoted(options_.media_server) +
             " -T " + shell_quoted(options_.task_id) + " -s " +
             shell_quoted(task_secret_reach(for_child)) + " -m " +
             shell_quoted(for_child ? reach_or(held_state_directory,
                                               options_.archive_name + ".meta",
                                               meta_filename())
                                    : meta_filename());
    }
    if (options_.make_signature && !for_child)
      cmd += quarvel::module::signature_options(archive_sign_filename());
    else if (options_.make_signature &&
             !held_signing_options(cmd,
                                   std::string(kAppendSpecialSignature) + ": "))
      return false;
    if (options_.parallelism != 1)
      cmd += " -p " + std::to_string(options_.parallelism);
    if (!quarvel::module::add_crypto_options(options_, cmd, held_key_file,
                                             for_child))
      return false;
    if (options_.compress != 0)
      cmd += " -z " + shell_quoted(compress_mode_str(options_.compress));
    if (options_.memory_threshold != 0)
      cmd += " --memory-threshold " + std::to_string(options_.memory_threshold);
    return true;
  };
  std::string cmd;
  std::string held_cmd;
  if (!build(cmd, false) || !build(held_cmd, true)) return false;

  QvLogStream(QvLogLvl::Info) << kAppendSpecialSignature << ": "
                              << "Execute command:" << cmd << std::endl;
  std::string output;
  if (qv_utils_common::execute_command(held_cmd, output) == 0) return true;
  QvLogStream(QvLogLvl::Error) << "base_backup command: " << cmd << std::endl;
  QvLogStream(QvLogLvl::Error)
      << "base_backup command result: " << quarvel::outside_tail(output)
      << std::endl;
  return false;
}
