// The deletion of the consumed state file and the process's end after it.
#include "module/module_last_acts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <boost/filesystem/path.hpp>

#include "common/qv_log_destination.h"
#include "common/qv_logger.h"
#include "common/qv_quoting.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace quarvel::module {

namespace {
constexpr char kRemoveStateSignature[] =
    "void QvModuleUniversal::remove_obsolete_state_file()";

void flush_output() {
  qv_unicout().flush();
  qv_unicerr().flush();
  std::cout.flush();
  std::cerr.flush();
  static_cast<void>(std::fflush(nullptr));
}

// Closes the descriptors from `first` to `last` (both included).
void close_range(unsigned first, unsigned last) {
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  // A kernel without close_range: the usual range of descriptors.
  const long limit = ::sysconf(_SC_OPEN_MAX);
  const unsigned end = limit > 0 && static_cast<unsigned long>(limit) - 1 < last
                           ? static_cast<unsigned>(limit - 1)
                           : last;
  for (unsigned fd = first; fd <= end; ++fd) ::close(static_cast<int>(fd));
}
}  // namespace

ConsumedStateFile::ConsumedStateFile(const std::string& path, dev_t device,
                                     ino_t inode)
    : path_(path), device_(device), inode_(inode) {
  const boost::filesystem::path file(path);
  const std::string folder =
      file.has_parent_path() ? file.parent_path().string() : ".";
  name_ = file.filename().string();
  folder_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_.ok()) open_error_ = errno;
}

bool ConsumedStateFile::remove() {
  if (path_.empty()) return true;
  const std::string file = path_;
  path_.clear();
  // The folder stays open until this object goes: the process's end after
  // the deletion closes it with everything else.
  const quarvel::Fd& folder = folder_;
  int error = open_error_;
  struct stat now {};
  if (error == 0 && ::fstatat(folder.get(), name_.c_str(), &now, 0) != 0)
    error = errno;
  if (error == 0 && (now.st_dev != device_ || now.st_ino != inode_)) {
    QvLogStream(QvLogLvl::Error)
        << kRemoveStateSignature << ": " << quarvel::as_quoted(file)
        << " is no longer the state file the run read; it was kept"
        << std::endl;
    return false;
  }
  if (error == 0 && ::unlinkat(folder.get(), name_.c_str(), 0) != 0)
    error = errno;
  if (error == 0 || error == ENOENT) return true;
  QvLogStream(QvLogLvl::Error)
      << kRemoveStateSignature << ": filesystem error: " << std::strerror(error)
      << ": " << file << std::endl;
  return false;
}

void end_process(int code, ConsumedStateFile& consumed) {
  // Nothing may end the process between the deletion and the exit but
  // SIGKILL: no handler is left to act on a signal, and a default
  // disposition would end (or stop) it with the state file gone.
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, nullptr);
  flush_output();
#if defined(__SANITIZE_ADDRESS__)
  // The exit below skips the leak check the sanitizer runs at exit.
  __lsan_do_leak_check();
#endif
  if (!consumed.empty()) {
    // The folder's descriptor stays for the deletion; it closes with the
    // process.
    const int folder = consumed.folder_descriptor();
    if (folder > STDERR_FILENO) {
      close_range(STDERR_FILENO + 1, static_cast<unsigned>(folder) - 1);
      close_range(static_cast<unsigned>(folder) + 1, ~0U);
    } else {
      close_range(STDERR_FILENO + 1, ~0U);
    }
    if (!consumed.remove()) flush_output();  // its Error record
  } else {
    close_range(STDERR_FILENO + 1, ~0U);
  }
  ::_exit(code);
}

}  // namespace quarvel::module
