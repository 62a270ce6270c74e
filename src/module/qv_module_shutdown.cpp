// The clean-up of an operation interrupted by a termination signal, and the
// pause and resume of a run.
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>

#include <boost/filesystem.hpp>

#include "common/qv_logger.h"
#include "common/qv_process.h"
#include "common/qv_remove_tree.h"
#include "module/qv_module_esign.h"
#include "module/qv_module_signal_handler.h"
#include "module/qv_module_universal.h"

namespace {
constexpr char kShutdownSignature[] =
    "virtual void QvModuleUniversal::handle_shutdown_signal()";
// The pause loop looks at its flag at least this often.
constexpr int kPausePollMs = 1000;
}  // namespace

void QvModuleUniversal::handle_shutdown_signal() {
  shutdown_requested = true;
  switch (options_.operation) {
    case OP_BACKUP:
    case OP_BACKUP_LIST:
    case OP_CREATE_REPLICA:
      // A run on another host: its tool there and the files copied there.
      end_interrupted_remote_run();
      release_resource_after_backup();
      // The client's state file stays for a rerun, which unpacks it again.
      if (held_reference_directory.ok()) remove_reference_snapshot_directory();
      break;
    case OP_RESTORE:
      // The state unpacked for the restore is the module's own; the
      // destination is removed only when this run created it and the module
      // allows it, never a directory the caller named.
      remove_reference_snapshot_directory();
      if (!remove_tmp_directory_on_close || !restore_directory_created) break;
      try {
        QvLogStream(QvLogLvl::Info)
            << "Remove temporary operation directory: "
            << options_.tmp_operation_directory << std::endl;
        quarvel::remove_tree(held_operation_directory,
                             quarvel::TreeOwner::kThisRun);
      } catch (const std::exception& e) {
        QvLogStream(QvLogLvl::Error)
            << kShutdownSignature << ": " << e.what() << std::endl;
      }
      break;
    case OP_APPLY_REPLICA:
      remove_reference_snapshot_directory();
      break;
    case OP_VERIFY_IN_CDS:
      quarvel::module::remove_esign_files_of_running_check();
      remove_private_directory();
      break;
    case OP_DELETE_FROM_CDS:
      remove_private_directory();
      break;
    default:
      break;
  }
}

// A pause must stop the archiver even where the kernel discards the SIGTSTP
// passed on (the module's process group orphaned under a daemon).
// A tool on another host is paused and continued there; the local ssh child
// only when that can't be done.  The signal goes through the tool's process
// descriptor: once the tool has ended, nothing is signalled, whoever has its
// number now.
void QvModuleUniversal::send_signal_to_qvfd(int sig) {
  if (qvfd_on_remote_host && signal_remote_tool(sig)) return;
  const int pid = qvfd_pid;
  const int pidfd = qvfd_pidfd;
  if (pid <= 0 || pidfd < 0) return;
  if (qv_utils_common::send_signal_through(pidfd, pid, sig) && sig == SIGTSTP)
    qv_utils_common::make_sure_stopped_through(pidfd, pid);
}

// The module is not stopped: it waits here, where it was interrupted, and
// acts on further signals while it waits.  The flag is raised before the
// record is written so that a SIGCONT acted on from that record's check point
// ends this pause instead of preceding it.
void QvModuleUniversal::set_to_pause() {
  paused = true;
  QvLogStream(QvLogLvl::Info)
      << "Module pid: " << ::getpid() << " put on pause" << std::endl;
  // The parent process reads the line while the module waits.
  std::cout.flush();
  while (is_paused()) QvModuleSignalHandler::wait_while_paused(kPausePollMs);
}

bool QvModuleUniversal::is_paused() { return paused != 0; }

void QvModuleUniversal::continue_working() {
  QvLogStream(QvLogLvl::Info)
      << "Module pid: " << ::getpid() << " continue working" << std::endl;
  paused = false;
  // The parent process reads the line now, not with the tool's next output.
  std::cout.flush();
}
