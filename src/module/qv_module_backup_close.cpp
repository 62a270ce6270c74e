// Completion of a successful backup: the state is packed into the state
// file, the parent process is told which files make up the backup, the
// archived files are optionally listed, and the work directories go.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/qv_fd.h"
#include "common/qv_held_folder.h"
#include "common/qv_logger.h"
#include "common/qv_outside_text.h"
#include "common/qv_process.h"
#include "common/qv_quoting.h"
#include "common/qv_remove_tree.h"
#include "module/module_resource_path.h"
#include "module/qv_module_constants.h"
#include "module/qv_module_universal.h"

namespace fs = boost::filesystem;

namespace {
constexpr char kCloseSignature[] =
    "bool QvModuleUniversal::close_backup(const bool&)";

// The storage word of the "CLIENT DEFINED STORAGE:" line; empty for a type
// that has none.
std::string storage_method(int type) {
  switch (type) {
    case 1:
      return "local-directory";
    case 2:
      return "s3";
    case 3:
      return "default";
    default:
      return {};
  }
}

// A file without a name that holds what a command printed until it is
// passed on: in the held folder `near` (readable by the run's user alone,
// gone when closed), or in memory outside any folder where that folder's
// file system makes no such files.
class ListingSpool {
 public:
  explicit ListingSpool(const quarvel::HeldFolder& near) {
    if (near.ok())
      file_.reset(
          ::openat(near.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!file_.ok()) file_.reset(::memfd_create("qv-listing", MFD_CLOEXEC));
    if (!file_.ok()) error_ = errno;
  }

  // Appends; after a failure the rest is dropped and held() is false.
  void write(const char* data, std::size_t size) {
    while (error_ == 0 && size > 0) {
      const ssize_t put = ::write(file_.get(), data, size);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        error_ = put < 0 ? errno : EIO;
        return;
      }
      data += put;
      size -= static_cast<std::size_t>(put);
      size_ += static_cast<std::size_t>(put);
      last_ = data[-1];
    }
  }

  bool held() const { return error_ == 0; }
  int error() const { return error_; }
  std::uint64_t size() const { return size_; }
  char last() const { return last_; }

  // Writes all it holds to `out`, piece by piece; false (error() set) when
  // it can't be read back whole.
  bool pass_on(std::ostream& out) {
    if (::lseek(file_.get(), 0, SEEK_SET) != 0) {
      error_ = errno;
      return false;
    }
    std::vector<char> piece(1 << 16);
    std::uint64_t passed = 0;
    while (passed < size_) {
      const ssize_t got = ::read(file_.get(), piece.data(), piece.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        error_ = got < 0 ? errno : EIO;
        return false;
      }
      out.write(piece.data(), got);
      passed += static_cast<std::uint64_t>(got);
    }
    return true;
  }

 private:
  quarvel::Fd file_;
  int error_ = 0;
  std::uint64_t size_ = 0;
  char last_ = 0;
};

const char* backup_kind(int type) {
  switch (type) {
    case 2:
      return "an incremental";
    case 3:
      return "a differential";
    default:
      return "a full";
  }
}
}  // namespace

bool QvModuleUniversal::close_backup(const bool& replica) {
  namespace line = quarvel::module::line;
  // The state directory was found to be the module's own before the
  // archiver filled it and has been held since: it and the reference this
  // run unpacked are the run's, packed and removed through their held
  // descriptors, without crossing into any mount.  Where a path no longer
  // leads to the folder the run holds, nothing is removed or packed.
  const std::string prefix = std::string(kCloseSignature) + ": ";
  using quarvel::module::folder_is_where_it_was;
  if (!folder_is_where_it_was(held_operation_directory, "operation directory",
                              prefix) ||
      !folder_is_where_it_was(held_work_directory, "work directory", prefix) ||
      !folder_is_where_it_was(held_state_directory, "state directory",
                              prefix) ||
      !folder_is_where_it_was(held_reference_directory, "reference directory",
                              prefix))
    return false;
  if (!quarvel::remove_tree(held_state_directory, "leveldb",
                            quarvel::TreeOwner::kThisRun))
    return false;
  if (pack_snapshot_file() != 0) {
    QvLogStream(QvLogLvl::Error)
        << kCloseSignature
        << ": can't create the main snapshot file: " << pack_failure
        << std::endl;
    return false;
  }

  // Outside autonomous mode the tool wrote no archive file here: the state
  // file is what the parent collects.
  const std::string main_file =
      options_.autonomous ? archive_filename() : snapshot_filename();
  if (options_.autonomous) {
    const std::string method = storage_method(cds_type);
    if (!method.empty())
      std::cout << line::kClientDefinedStorage << method << "@" << cds_id
                << '\n';
  }
  std::cout << line::kMainArchive << main_file << '\n'
            << line::kMainSnapshot << snapshot_filename() << '\n'
            << line::kMainArchiveSign << archive_sign_filename() << '\n'
            << std::flush;

  if (!replica && file_list && fs::exists(main_file)) {
    // The listing reads the meta file in the state directory the run holds;
    // the command is logged as the path spells it.
    const auto listing = [](const std::string& meta) {
      return std::string(quarvel::module::path::kQvfd) + " -l '" +
             quarvel::escape_for_single_quotes(meta) + "' -v 1";
    };
    const std::string cmd = listing(meta_filename());
    // The listing has one line per file backed up, so any length: it is
    // held in a file without a name until the tool has ended, and passed on
    // only when the tool ended well; memory holds the end of it alone, for
    // the Error of a failed listing.
    ListingSpool spool(held_state_directory);
    qv_utils_common::OutputTail tail(quarvel::kQuotedOutputLimit, nullptr);
    const int status = qv_utils_common::stream_command(
        listing(reach_or(held_state_directory, options_.archive_name + ".meta",
                         meta_filename())),
        [&](const char* data, std::size_t size) {
          tail.append(data, size);
          spool.write(data, size);
        });
    if (status != 0) {
      QvLogStream(QvLogLvl::Error)
          << kCloseSignature << ": command produced error: " << cmd
          << std::endl;
      QvLogStream(QvLogLvl::Error)
          << "Command output start: "
             "---------------------------------------------- "
          << std::endl;
      QvLogStream(QvLogLvl::Error)
          << quarvel::outside_tail(tail.kept(), tail.dropped()) << std::endl;
      QvLogStream(QvLogLvl::Error)
          << "Command output end "
             "------------------------------------------------- "
          << std::endl;
      return false;
    }
    if (!spool.held()) {
      QvLogStream(QvLogLvl::Error)
          << kCloseSignature << ": the file listing of " << cmd
          << " can't be held (" << std::strerror(spool.error())
          << "); it is not passed on" << std::endl;
      return false;
    }
    std::cout << line::kFileListingStart << '\n';
    const bool passed = spool.pass_on(std::cout);
    // The end marker must stand on a line of its own for the parent to
    // find it, even after a listing whose last line has no line break.
    if (passed && spool.size() > 0 && spool.last() != '\n') std::cout << '\n';
    if (!passed) {
      std::cout << std::flush;
      QvLogStream(QvLogLvl::Error)
          << kCloseSignature << ": the file listing of " << cmd
          << " can't be read back (" << std::strerror(spool.error())
          << "); it is not passed on whole" << std::endl;
      return false;
    }
    std::cout << line::kFileListingEnd << '\n' << std::flush;
  }

  if (!quarvel::remove_tree(held_state_directory, quarvel::TreeOwner::kThisRun))
    return false;
  held_state_directory.reset();
  try {
    const std::string reference = reference_snapshot_directory_path();
    if (held_reference_directory.ok()) {
      QvLogStream(QvLogLvl::Info)
          << "Remove obsolete file: " << reference << std::endl;
      if (!quarvel::remove_tree(held_reference_directory,
                                quarvel::TreeOwner::kThisRun))
        return false;
      held_reference_directory.reset();
    }
  } catch (const fs::filesystem_error& e) {
    QvLogStream(QvLogLvl::Error)
        << kCloseSignature << ": filesystem error: " << e.what() << std::endl;
    return false;
  }

  if (options_.archiving_supported && options_.archiving) make_archiving();

  QvLogStream(QvLogLvl::Info)
      << "The task to make " << backup_kind(options_.backup_type)
      << " backup of resource '" << options_.resource
      << "' completed successfully" << std::endl;
  return true;
}
