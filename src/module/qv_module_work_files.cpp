// Names of the work files of a backup, and the packing and unpacking of the
// incremental state (the state directory as a gzip-compressed tar file).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/qv_held_folder.h"
#include "common/qv_input_file.h"
#include "common/qv_logger.h"
#include "common/qv_open_files.h"
#include "common/qv_outside_text.h"
#include "common/qv_paths.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "common/qv_remove_tree.h"
#include "common/qv_trust.h"
#include "module/module_resource_path.h"
#include "module/qv_module_archiver.h"
#include "module/qv_module_universal.h"

namespace fs = boost::filesystem;

namespace {
constexpr char kUnpackSignature[] =
    "int QvModuleUniversal::unpack_snapshot_file(const string&)";
constexpr char kPackSignature[] =
    "int QvModuleUniversal::pack_snapshot_file() const";
constexpr char kReferenceSignature[] =
    "std::__cxx11::string "
    "QvModuleUniversal::reference_snapshot_directory_path() const";
constexpr char kRemoveReferenceSignature[] =
    "void QvModuleUniversal::remove_reference_snapshot_directory()";
using quarvel::path::kTar;
constexpr int kStateFileFailed = 12;
// The state file holds what the archiver knows of the resource.
constexpr mode_t kStateFileMode = 0600;

// The kind of a member, as StateListing names it, whose name leads out of
// the folder it is unpacked in ("../x", "/etc/x"), whatever its type.
constexpr char kLeadsOut = '.';

// What a state file holds, as tar lists it.
struct StateListing {
  bool listed = false;  // tar could list it
  // When it could not: the status of tar's run, errno right after it and
  // what tar printed.
  int status = 0;
  int error = 0;
  std::string output;
  // The names of the plain files at its top ("./N.meta" is "N.meta").  A
  // name tar would have to escape is not listed as it is and so matches no
  // file.
  std::set<std::string> top_files;
  // The first member the module never packs (anything but a plain file or
  // a folder: a link, a hard link, a device, a FIFO; or a name that leads
  // out of the folder), as tar names it.
  std::string foreign;
  char foreign_kind = 0;  // its type letter in tar's listing
};

StateListing list_state_file(int fd) {
  std::string output;
  const std::string cmd = std::string(kTar) + " --numeric-owner -tvzf " +
                          quarvel::descriptor_path(fd);
  StateListing listing;
  listing.status = qv_utils_common::execute_command(cmd, output);
  if (listing.status != 0) {
    listing.error = errno;
    listing.output = std::move(output);
    return listing;
  }
  listing.listed = true;
  std::istringstream lines(output);
  std::string line;
  // tar's own words ("Removing leading `../' from member names") come in
  // the same output, under its name; a member's line starts with its mode.
  const std::string from_tar = std::string(kTar) + ": ";
  while (std::getline(lines, line)) {
    if (line.empty() || line.compare(0, from_tar.size(), from_tar) == 0 ||
        line.compare(0, 5, "tar: ") == 0)
      continue;
    // The name follows the mode, the owners, the size, the date and the
    // time; a name holding a line break is listed escaped, on one line.
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5; ++i) fields >> field;
    std::string name;
    std::getline(fields >> std::ws, name);
    const char kind = line[0];
    // A link is listed with what it leads to.
    const char* const to = kind == 'l'   ? " -> "
                           : kind == 'h' ? " link to "
                                         : "";
    if (*to != 0 && name.find(to) != std::string::npos)
      name.erase(name.find(to));
    // A name that leads out of the state's folder (tar would only strip
    // what leads out, with a warning) is no name the module packs.
    const bool leads_out =
        name.compare(0, 1, "/") == 0 || name == ".." ||
        name.compare(0, 3, "../") == 0 ||
        name.find("/../") != std::string::npos ||
        (name.size() >= 3 && name.compare(name.size() - 3, 3, "/..") == 0);
    if ((kind != '-' && kind != 'd') || leads_out) {
      if (listing.foreign.empty()) {
        listing.foreign = name.empty() ? line : name;
        listing.foreign_kind = leads_out ? kLeadsOut : kind;
      }
      continue;
    }
    if (kind != '-') continue;
    if (name.compare(0, 2, "./") == 0) name.erase(0, 2);
    if (!name.empty() && name.find('/') == std::string::npos)
      listing.top_files.insert(name);
  }
  return listing;
}

// Words for a type letter of tar's listing (or kLeadsOut).
std::string member_kind(char kind) {
  switch (kind) {
    case kLeadsOut:
      return "a member whose name leads out of its folder";
    case 'l':
      return "a symbolic link";
    case 'h':
      return "a hard link";
    case 'c':
      return "a character device";
    case 'b':
      return "a block device";
    case 'p':
      return "a FIFO";
    case 's':
      return "a socket";
    default:
      return "neither a plain file nor a folder";
  }
}

// What tar made in the folder open at `fd` (`relative` its path in the
// state), checked and made the module's: only folders and plain files with
// one link, each without a set-user-ID, set-group-ID or sticky bit and
// writable by its owner alone.  Empty when it holds nothing else; else the
// path of the first entry that is something else, and `kind` says what.
std::string tidy_unpacked(int fd, const std::string& relative, int depth,
                          std::string& kind) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* stream = copy < 0 ? nullptr : ::fdopendir(copy);
  if (stream == nullptr) {
    if (copy >= 0) ::close(copy);
    kind = "a folder that can't be read";
    return relative.empty() ? "." : relative;
  }
  std::string bad;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = relative.empty() ? name : relative + "/" + name;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      kind = "an entry that can't be seen";
      bad = path;
      break;
    }
    const mode_t narrowed = st.st_mode & 0755;
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
      if ((st.st_mode & 07777) != narrowed &&
          ::fchmodat(fd, name.c_str(), narrowed, 0) != 0) {
        kind = "a file whose mode can't be set";
        bad = path;
        break;
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode) || depth > 32) {
      kind = S_ISDIR(st.st_mode)   ? "a folder too deep"
             : S_ISREG(st.st_mode) ? "a file with another hard link"
             : S_ISLNK(st.st_mode) ? "a symbolic link"
                                   : "neither a plain file nor a folder";
      bad = path;
      break;
    }
    const quarvel::Fd inner(::openat(
        fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner.ok() || ::fchmod(inner.get(), narrowed | S_IXUSR) != 0) {
      kind = "a folder that can't be opened";
      bad = path;
      break;
    }
    bad = tidy_unpacked(inner.get(), path, depth + 1, kind);
    if (!bad.empty()) break;
  }
  ::closedir(stream);
  return bad;
}

// What a folder left at the reference directory's place may hold to count
// as the module's own: what `own` accepts, or a plain file of the state
// file being unpacked (by name, at the top) that belongs to this process's
// user and that no other user can write: the unpacking of an earlier run
// of it, whatever name the client gave the state file, that ended before
// it could remove it.
quarvel::KnownEntry left_over_files(quarvel::KnownEntry own,
                                    const quarvel::HeldFolder& folder,
                                    std::set<std::string> members) {
  const int fd = folder.fd();
  return [own = std::move(own), fd, members = std::move(members)](
             const std::string& relative, quarvel::EntryKind kind) {
    if (own(relative, kind)) return true;
    if (kind != quarvel::EntryKind::kFile || members.count(relative) == 0)
      return false;
    struct stat st {};
    return fd >= 0 &&
           ::fstatat(fd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode) && st.st_nlink == 1 &&
           quarvel::trust::may_adopt(st);
  };
}

// Why a tar run failed, from the status execute_command returned for it and
// errno right after: what the output alone may not tell (tar that could not
// be started, a signal, a stop) in words.
// The system's words for `error`, or the descriptor limit with its number.
std::string cause_of(int error) {
  return quarvel::is_too_many_open_files(error)
             ? quarvel::too_many_open_files_text(error)
             : std::string(std::strerror(error));
}

std::string tar_failure(int status, int error) {
  if (status == qv_utils_common::kCommandNotStarted)
    return "tar could not be started (" + cause_of(error) + ")";
  if (status == qv_utils_common::kCommandStopped)
    return "tar stopped without the module asking for it and was ended";
  if (status == qv_utils_common::kCommandOutputTooLong)
    return "tar printed more than " +
           std::to_string(qv_utils_common::kCommandOutputLimit) + " bytes";
  if (status < 0) return "the end of tar could not be learnt";
  if (status > 128)
    return "tar was ended by signal " + std::to_string(status - 128);
  return "tar ended with exit status " + std::to_string(status);
}

// The name of the first entry of the folder open at `fd` whose extension is
// ".meta", in the order the listing yields them; empty when there is none.
std::string first_meta_file(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* stream = copy < 0 ? nullptr : ::fdopendir(copy);
  if (stream == nullptr) {
    if (copy >= 0) ::close(copy);
    return {};
  }
  ::rewinddir(stream);
  std::string found;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (fs::path(name).extension() == ".meta") {
      found = name;
      break;
    }
  }
  ::closedir(stream);
  return found;
}
}  // namespace

std::string QvModuleUniversal::archive_filename() const {
  std::string name =
      options_.tmp_operation_directory + "/" + options_.archive_name;
  if (options_.autonomous) name += ".qvfd";
  return name;
}

std::string QvModuleUniversal::meta_filename() const {
  return snapshot_directory_path() + "/" + options_.archive_name + ".meta";
}

std::string QvModuleUniversal::snapshot_filename() const {
  return options_.tmp_operation_directory + "/" + options_.archive_name +
         ".snap";
}

std::string QvModuleUniversal::snapshot_directory_path() const {
  return options_.tmp_operation_directory + "/" + options_.archive_name +
         ".snap_dir";
}

std::string QvModuleUniversal::leveldb_directory_path() const {
  return snapshot_directory_path() + "/leveldb";
}

std::string QvModuleUniversal::reference_snapshot_directory_path() const {
  QvLogStream(QvLogLvl::Debug) << kReferenceSignature << " : "
                               << reference_snapshot_directory << std::endl;
  return reference_snapshot_directory;
}

std::string QvModuleUniversal::archive_sign_filename() {
  return archive_filename() + ".signature";
}

// D is held as the caller named it (a link to a folder is followed), reached
// one step at a time so that no step another user laid leads the run into
// a folder of someone else's, and made with its missing parents (mode
// kOperationDirectoryMode, whatever the umask) when it is missing.  The
// archiver writes into D by name (the archive, its signature, its
// temporaries, a restored tree), which the run can't make safe against
// whoever may change D: so D must be a folder only the run's user or root
// can change, whether this run made it or found it.
bool QvModuleUniversal::hold_operation_directory(const std::string& prefix,
                                                 bool make) {
  const std::string& directory = options_.tmp_operation_directory;
  if (!held_operation_directory.ok()) {
    std::string error;
    bool made = false;
    quarvel::HeldFolder held = quarvel::HeldFolder::open_walking(
        directory, make, kOperationDirectoryMode, made, error);
    if (held.missing() && !make) return true;
    // A folder that can't be made on the way is a file-system error of the
    // run, as it has always been; a refused step is the run's own Error.
    const int why = errno;
    if (!held.ok() && make &&
        (error.rfind("can't be made (", 0) == 0 ||
         error.rfind("can't be reached (", 0) == 0))
      throw fs::filesystem_error(
          error, directory,
          boost::system::error_code(why != 0 ? why : ENOTDIR,
                                    boost::system::generic_category()));
    if (!held.ok()) {
      QvLogStream(QvLogLvl::Error)
          << prefix << "the operation directory "
          << quarvel::as_quoted(directory) << " "
          << (error.empty() ? "can't be made" : error)
          << quarvel::module::unsafe_folder_advice(error) << std::endl;
      return false;
    }
    held_operation_directory = std::move(held);
    operation_directory_made = made;
  }
  struct stat st {};
  const quarvel::trust::Verdict writable =
      ::fstat(held_operation_directory.fd(), &st) == 0
          ? quarvel::trust::may_take_writes_by_name(st)
          : quarvel::trust::Verdict{std::string("can't be seen (") +
                                    std::strerror(errno) + ")"};
  if (writable) return true;
  QvLogStream(QvLogLvl::Error)
      << prefix << "the operation directory " << quarvel::as_quoted(directory)
      << " " << writable.why << quarvel::module::kSafeFolderAdvice << std::endl;
  held_operation_directory.reset();
  operation_directory_made = false;
  return false;
}

// The state directory is checked once, where it is held; what the archiver
// fills is that folder, and the completion packs and removes it through
// the same descriptor.
bool QvModuleUniversal::hold_state_directory(bool make,
                                             const std::string& prefix) {
  if (!hold_operation_directory(prefix, make)) return false;
  if (!held_operation_directory.ok()) return true;  // nothing there to check
  if (!held_state_directory.ok()) {
    const std::string name = options_.archive_name + ".snap_dir";
    std::string error;
    bool made = false;
    quarvel::HeldFolder state =
        make ? quarvel::HeldFolder::make_in(held_operation_directory, name,
                                            made, error)
             : quarvel::HeldFolder::open_in(held_operation_directory, name,
                                            error);
    if (!made &&
        !quarvel::module::folder_is_the_modules(
            state, error, "state directory", resources_to_back_up(),
            quarvel::module::state_folder_files(
                options_.archive_name, !options_.remote_backup_host.empty()),
            prefix))
      return false;
    if (!state.ok()) {
      if (!make) return true;
      QvLogStream(QvLogLvl::Error)
          << prefix << "the state directory "
          << quarvel::as_quoted(state.path()) << " " << error << std::endl;
      return false;
    }
    held_state_directory = std::move(state);
  }
  if (make && ::mkdirat(held_state_directory.fd(), "leveldb", 0700) != 0 &&
      errno != EEXIST) {
    QvLogStream(QvLogLvl::Error)
        << prefix << "the folder "
        << quarvel::as_quoted(leveldb_directory_path()) << " can't be made ("
        << std::strerror(errno) << ")" << std::endl;
    return false;
  }
  return true;
}

// A ".meta" file is used as it is.  A ".snap" file is unpacked into
// D/<stem>.snap_dir, which must be missing or the module's own left-over
// (never a mount point, a folder of the user's or of a resource), and which
// belongs to this run only once it made it.
int QvModuleUniversal::unpack_snapshot_file(const std::string& snapshot_file) {
  if (fs::path(snapshot_file).extension() == ".snap" &&
      !hold_operation_directory(std::string(kUnpackSignature) + ": "))
    return kStateFileFailed;
  return unpack_snapshot_file_into(snapshot_file, held_operation_directory,
                                   options_.autonomous);
}

// The client's state file stays as it is until the run has succeeded
// (remove_obsolete_state_file), so a failed or interrupted run can be tried
// again with it.  tar is handed the state file and the reference directory
// this run opened and checked (through /proc), so a FIFO never holds it and
// nothing swapped in meanwhile is written; its command line is logged as
// the paths spell it.  File-system errors of the directory handling reach
// the caller.
int QvModuleUniversal::unpack_snapshot_file_into(
    const std::string& snapshot_file, const quarvel::HeldFolder& parent,
    bool keep_state_file) {
  QvLogStream(QvLogLvl::Debug) << kUnpackSignature << " : "
                               << "unpacking: " << snapshot_file << std::endl;
  const fs::path file(snapshot_file);
  const std::string extension = file.extension().string();

  if (extension != ".meta" && extension != ".snap") {
    QvLogStream(QvLogLvl::Error)
        << "Invalid snapshot file extension: "
        << quarvel::as_quoted(snapshot_file) << std::endl;
    return kStateFileFailed;
  }
  // What the client names decides what is restored and what the next
  // backup builds on: it is taken only as the run's own, and everything
  // after reads the file opened here.
  std::string error;
  struct stat opened {};
  quarvel::Fd state;
  const quarvel::OwnInput got =
      quarvel::open_own_input(snapshot_file, state, opened, error);
  const bool meta_given = extension == ".meta";
  if (got == quarvel::OwnInput::refused) {
    QvLogStream(QvLogLvl::Error)
        << kUnpackSignature << ": the " << (meta_given ? "meta" : "state")
        << " file " << quarvel::as_quoted(snapshot_file) << " " << error
        << "; it is not used" << std::endl;
    return kStateFileFailed;
  }
  if (got == quarvel::OwnInput::failed ||
      (got == quarvel::OwnInput::missing && !meta_given)) {
    const bool other = S_ISREG(opened.st_mode) || opened.st_mode == 0;
    QvLogStream(QvLogLvl::Error)
        << kUnpackSignature << ": Can't read "
        << quarvel_common::single_quoted(snapshot_file) << ": "
        << (got == quarvel::OwnInput::missing
                ? std::string(std::strerror(ENOENT))
            : other ? error
                    : "not a regular file (" + error + ")")
        << std::endl;
    return kStateFileFailed;
  }
  held_input_state_file = std::move(state);

  if (meta_given) {
    options_.unpacked_meta_file = snapshot_file;
    // The archiver reads the meta file and the state beside it by their
    // names in the folder held here: taken only where no other user could
    // put their own file at those names, and confirmed after the archiver
    // ran.  A missing one is handed over below its nearest folder (the
    // archiver's run then fails).
    if (!hand_checked("meta file", snapshot_file,
                      held_input_state_file.ok() ? &opened : nullptr,
                      handed_meta_file, std::string(kUnpackSignature) + ": "))
      return kStateFileFailed;
    unpacked_meta_reach = handed_meta_file.reach();
    return 0;
  }
  const quarvel::Fd& state_file = held_input_state_file;
  // Only what the module itself packs is unpacked: a state file that holds
  // anything else is not the module's, and nothing of it is made.  A state
  // file tar can't list (tar or its gzip failed, stopped or answered more
  // than the bound) has not been checked, so nothing of it is made either.
  const StateListing listing = list_state_file(state_file.get());
  if (!listing.listed) {
    QvLogStream(QvLogLvl::Error)
        << kUnpackSignature << ": command: '" << kTar
        << " --numeric-owner -tvzf " << quarvel::shell_quoted(snapshot_file)
        << "' returned code: " << listing.status
        << " result: " << quarvel::outside_tail(listing.output)
        << (listing.output.empty() ? "" : "; ")
        << tar_failure(listing.status, listing.error)
        << "; the state file can't be listed, nothing of it is unpacked"
        << std::endl;
    return kStateFileFailed;
  }
  if (!listing.foreign.empty()) {
    QvLogStream(QvLogLvl::Error)
        << kUnpackSignature << ": the state file "
        << quarvel::as_quoted(snapshot_file) << " holds "
        << quarvel::as_quoted(listing.foreign) << ", "
        << member_kind(listing.foreign_kind)
        << ", which the module never packs; nothing of it is unpacked"
        << std::endl;
    return kStateFileFailed;
  }

  const std::string stem = file.stem().string();
  const std::string name = stem + ".snap_dir";
  const std::string prefix = std::string(kUnpackSignature) + ": ";
  {
    const quarvel::HeldFolder existing =
        quarvel::HeldFolder::open_in(parent, name, error);
    if (existing.ok() || !error.empty()) {
      const bool backup = options_.operation == OP_BACKUP ||
                          options_.operation == OP_BACKUP_LIST ||
                          options_.operation == OP_CREATE_REPLICA;
      const quarvel::KnownEntry known =
          left_over_files(quarvel::module::state_folder_files(
                              stem, !options_.remote_backup_host.empty()),
                          existing, listing.top_files);
      if (!quarvel::module::folder_is_the_modules(
              existing, error, "reference directory",
              backup ? resources_to_back_up() : std::vector<std::string>{},
              known, prefix))
        return kStateFileFailed;
      QvLogStream(QvLogLvl::Warning)
          << kUnpackSignature << ": Removing already existing directory "
          << existing.path() << std::endl;
      if (!quarvel::remove_tree(existing, quarvel::TreeOwner::kKnownFilesOnly,
                                known))
        return kStateFileFailed;
    }
  }
  bool made = false;
  quarvel::HeldFolder directory =
      quarvel::HeldFolder::make_in(parent, name, made, error);
  if (made && !directory.ok())
    ::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR);
  if (!made || !directory.ok()) {
    QvLogStream(QvLogLvl::Error)
        << prefix << "the reference directory "
        << quarvel::as_quoted(directory.path()) << " "
        << (error.empty() ? "appeared while it was made" : error)
        << "; nothing was removed" << std::endl;
    return kStateFileFailed;
  }
  held_reference_directory = std::move(directory);
  reference_snapshot_directory = held_reference_directory.path();

  std::string shielded = reference_snapshot_directory;
  shield_string_for_command(shielded);
  const std::string cmd = std::string(kTar) + " xzf " +
                          quarvel::shell_quoted(snapshot_file) + " -C " +
                          shielded;
  // tar takes no owner and no mode from the archive: what it makes is the
  // run's user's, under the run's own umask.  The logged line is the one
  // the client has always been shown.
  const std::string held_cmd = std::string(kTar) + " xzf " +
                               quarvel::descriptor_path(state_file.get()) +
                               " -C " + held_reference_directory.reach() +
                               " --no-same-owner --no-same-permissions";
  std::string output;
  const int status = qv_utils_common::execute_command(held_cmd, output);
  if (status != 0) {
    const int failed = errno;
    QvLogStream(QvLogLvl::Error) << kUnpackSignature << ": command: '" << cmd
                                 << "' returned code: " << status
                                 << " result: " << quarvel::outside_tail(output)
                                 << (output.empty() ? "" : "; ")
                                 << tar_failure(status, failed) << std::endl;
    remove_reference_snapshot_directory();
    return kStateFileFailed;
  }
  // Whatever tar was given, the reference directory stays the run's alone
  // and holds only plain files and folders.
  std::string kind;
  const std::string odd =
      ::fchmod(held_reference_directory.fd(), 0700) != 0
          ? std::string(".")
          : tidy_unpacked(held_reference_directory.fd(), "", 0, kind);
  if (!odd.empty()) {
    QvLogStream(QvLogLvl::Error)
        << kUnpackSignature << ": the state file "
        << quarvel::as_quoted(snapshot_file) << " holds "
        << quarvel::as_quoted(odd) << ", "
        << (kind.empty() ? std::string("a folder whose mode can't be set")
                         : kind)
        << ", which the module never packs; nothing of it is used" << std::endl;
    remove_reference_snapshot_directory();
    return kStateFileFailed;
  }

  const std::string meta = first_meta_file(held_reference_directory.fd());
  if (meta.empty()) {
    QvLogStream(QvLogLvl::Debug)
        << kUnpackSignature << ": command: '" << cmd
        << "' returned code: " << status
        << " result: " << quarvel::outside_tail(output) << std::endl;
    QvLogStream(QvLogLvl::Error)
        << kUnpackSignature << "Snapshot doesn't contain any metafile!"
        << std::endl;
    remove_reference_snapshot_directory();
    return kStateFileFailed;
  }

  if (!keep_state_file) {
    obsolete_state_file = snapshot_file;
    obsolete_state_file_dev = opened.st_dev;
    obsolete_state_file_ino = opened.st_ino;
  }
  options_.unpacked_meta_file = reference_snapshot_directory + "/" + meta;
  unpacked_meta_reach = held_reference_directory.reach(meta);
  return 0;
}

bool QvModuleUniversal::hand_checked(const std::string& what,
                                     const std::string& path,
                                     const struct stat* checked,
                                     quarvel::module::HandedFile& handed,
                                     const std::string& prefix) {
  const std::string refused = handed.take_path(path, checked);
  if (refused.empty()) return true;
  QvLogStream(QvLogLvl::Error)
      << prefix << "the " << what << " " << quarvel::as_quoted(path) << " "
      << refused << "; it is not used: keep it in a folder only root can change"
      << std::endl;
  return false;
}

bool QvModuleUniversal::hand_input(const std::string& what,
                                   const std::string& path,
                                   quarvel::module::HandedFile& handed,
                                   const std::string& prefix) {
  quarvel::Fd fd;
  struct stat info {};
  std::string cause;
  switch (quarvel::open_own_input(path, fd, info, cause)) {
    case quarvel::OwnInput::opened:
      return hand_checked(what, path, &info, handed, prefix);
    case quarvel::OwnInput::missing:
      return hand_checked(what, path, nullptr, handed, prefix);
    case quarvel::OwnInput::failed:
      QvLogStream(QvLogLvl::Error)
          << prefix << "the " << what << " " << quarvel::as_quoted(path)
          << " can't be read: " << cause << std::endl;
      return false;
    case quarvel::OwnInput::refused:
      break;
  }
  QvLogStream(QvLogLvl::Error)
      << prefix << "the " << what << " " << quarvel::as_quoted(path) << " "
      << cause << "; it is not used" << std::endl;
  return false;
}

bool QvModuleUniversal::handed_files_are_as_checked(
    const std::string& prefix) const {
  const std::pair<const char*, const quarvel::module::HandedFile*> handed[] = {
      {"meta file", &handed_meta_file},
      {"archive file", &handed_archive_file},
      {"file list", &handed_granular_list},
      {"task secret file", &handed_task_secret},
      {"signing key", &handed_signing_key},
      {"passphrase file", &handed_passphrase_file}};
  for (const auto& [what, file] : handed) {
    const std::string changed = file->changed();
    if (changed.empty()) continue;
    QvLogStream(QvLogLvl::Error)
        << prefix << "the " << what << " " << quarvel::as_quoted(file->path())
        << " is no longer the file the run checked: " << changed
        << "; the archiver's run is not taken" << std::endl;
    return false;
  }
  return true;
}

std::string QvModuleUniversal::reach_or(const quarvel::HeldFolder& folder,
                                        const std::string& name,
                                        const std::string& spelled) {
  return folder.ok() ? folder.reach(name) : spelled;
}

std::string QvModuleUniversal::in_operation_directory(
    const std::string& spelled) const {
  if (!held_operation_directory.ok()) return spelled;
  const std::string& d = options_.tmp_operation_directory;
  if (spelled == d) return held_operation_directory.reach();
  if (d.empty() || spelled.compare(0, d.size() + 1, d + "/") != 0)
    return spelled;
  return held_operation_directory.reach(spelled.substr(d.size() + 1));
}

quarvel::module::ConsumedStateFile QvModuleUniversal::consume_state_file() {
  if (obsolete_state_file.empty()) return {};
  const std::string file = obsolete_state_file;
  obsolete_state_file.clear();
  QvLogStream(QvLogLvl::Info)
      << "Removing obsolete snapshot file: " << file << std::endl;
  // The name goes from the folder that holds it, once it is confirmed to
  // lead (as the client named it, links followed) to the file the run read.
  return {file, obsolete_state_file_dev, obsolete_state_file_ino};
}

void QvModuleUniversal::remove_obsolete_state_file() {
  consume_state_file().remove();
}

// Packs the state directory's contents (".") into D/N.snap through the held
// folders: tar starts in the state directory this run checked and writes
// into the D it holds, and a state directory that holds a file with a
// second hard link (someone else's file) is not packed.  The command line
// is logged as the paths spell it.  A failed run leaves no partial state
// file behind for the parent process to collect.
int QvModuleUniversal::pack_snapshot_file() const {
  const std::string state_file = snapshot_filename();
  const std::string cmd =
      "cd " + quarvel::shell_quoted(snapshot_directory_path()) + " && " + kTar +
      " czf " + quarvel::shell_quoted(state_file) + " .";
  const std::string prefix = "Unable to pack snapshot file: ";
  pack_failure = quarvel::as_quoted(state_file) + ": see the Error before";
  if (!held_state_directory.ok() || !held_operation_directory.ok()) {
    QvLogStream(QvLogLvl::Error)
        << prefix << "the state directory "
        << quarvel::as_quoted(snapshot_directory_path())
        << " is not one this run checked" << std::endl;
    return kStateFileFailed;
  }
  if (!quarvel::module::folder_is_where_it_was(held_operation_directory,
                                               "operation directory", prefix) ||
      !quarvel::module::folder_is_where_it_was(held_state_directory,
                                               "state directory", prefix))
    return kStateFileFailed;
  const std::string linked = quarvel::tree_refusal(
      held_state_directory, quarvel::TreeOwner::kKnownFilesOnly,
      [](const std::string&, quarvel::EntryKind kind) {
        return kind != quarvel::EntryKind::kLinkedFile;
      });
  if (!linked.empty()) {
    QvLogStream(QvLogLvl::Error)
        << prefix << "the state directory "
        << quarvel::as_quoted(held_state_directory.path()) << " " << linked
        << " (a file with a second hard link is someone else's too)"
        << std::endl;
    return kStateFileFailed;
  }
  // The state file is made here by the run, never opened where something
  // already stood: an earlier state file of the run's user (a plain file
  // with one link) goes first, anything else at its name is refused.  tar
  // writes into that very file, readable by root alone.
  const std::string name = options_.archive_name + ".snap";
  const std::string refusal =
      quarvel::module::clear_own_file(held_operation_directory.fd(), name);
  quarvel::Fd out;
  if (refusal.empty())
    out.reset(::openat(held_operation_directory.fd(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       kStateFileMode));
  struct stat st {};
  if (!out.ok() || ::fstat(out.get(), &st) != 0) {
    const std::string reason =
        !refusal.empty() ? refusal : "can't be made (" + cause_of(errno) + ")";
    pack_failure = quarvel::as_quoted(state_file) + ": " + reason;
    QvLogStream(QvLogLvl::Error)
        << prefix << "the state file " << quarvel::as_quoted(state_file) << " "
        << reason << "; nothing was packed" << std::endl;
    return kStateFileFailed;
  }
  const std::string held_cmd = "cd " + held_state_directory.reach() + " && " +
                               kTar + " czf " +
                               quarvel::descriptor_path(out.get()) + " .";
  std::string output;
  const int status = qv_utils_common::execute_command(held_cmd, output);
  if (status == 0) return 0;
  const int failed = errno;

  QvLogStream(QvLogLvl::Debug)
      << kPackSignature << ": command: '" << cmd
      << "' returned code: " << status
      << " result: " << quarvel::outside_tail(output) << std::endl;
  // tar's own words first, as they always stood; then the file and what
  // they may not tell.
  pack_failure =
      quarvel::as_quoted(state_file) + ": " + tar_failure(status, failed);
  while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
    output.pop_back();
  QvLogStream(QvLogLvl::Error)
      << "Unable to pack snapshot file: " << quarvel::outside_tail(output)
      << (output.empty() ? "" : "; ") << pack_failure << std::endl;
  // Only the file tar wrote into goes: another one put at its name
  // meanwhile is not the run's.
  struct stat there {};
  if (::fstatat(held_operation_directory.fd(), name.c_str(), &there,
                AT_SYMLINK_NOFOLLOW) == 0 &&
      there.st_dev == st.st_dev && there.st_ino == st.st_ino)
    ::unlinkat(held_operation_directory.fd(), name.c_str(), 0);
  return kStateFileFailed;
}

// Only the directory this run made is removed, through the descriptor held
// since, and never across a mount.
void QvModuleUniversal::remove_reference_snapshot_directory() {
  try {
    const std::string directory = reference_snapshot_directory_path();
    if (held_reference_directory.ok()) {
      QvLogStream(QvLogLvl::Info)
          << "Remove obsolete snapshot directory: " << directory << std::endl;
      quarvel::remove_tree(held_reference_directory,
                           quarvel::TreeOwner::kThisRun);
      held_reference_directory.reset();
    }
    remove_private_directory();
  } catch (const std::exception& e) {
    QvLogStream(QvLogLvl::Error) << kRemoveReferenceSignature
                                 << ": exception: " << e.what() << std::endl;
  }
}

void QvModuleUniversal::remove_private_directory() {
  if (!held_private_directory.ok()) return;
  quarvel::remove_tree(held_private_directory, quarvel::TreeOwner::kThisRun);
  held_private_directory.reset();
}
